// kumcat_jni_storage.cpp - host storages written in Java: the native
// methods that register them and the callbacks a scan makes into them.
//
// Each registered storage has its own context: the global reference to its
// bridge and the texts of its last page, which must stay valid until the
// storage's next call. The library refuses to replace or remove a storage
// while a scan runs, so a context is only freed when no scan can use it;
// after a shutdown made from inside a callback (the scan still holds its
// storage open), the contexts are freed when the outermost call returns.
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kumcat_jni.h"

namespace kj {
namespace {

struct StorageIds {
  jclass listing, cancel_flag;
  jmethodID open, close, list, cancel_init;
  jfieldID status, names, numbers, titles, ids, next_cursor, cancel_address;
} s_ids;

struct StorageCtx {
  std::shared_ptr<JavaPart> part;
  std::vector<std::string> texts;  // names, titles and ids of the last page
  std::string cursor;              // next cursor of the last page
};

// Never destroyed, as the slots of the other parts.
std::mutex& g_storages_mu = *new std::mutex;
std::map<std::string, std::unique_ptr<StorageCtx>>& g_storages = *new std::map<std::string, std::unique_ptr<StorageCtx>>;
// Contexts a shutdown removed, with the thread that removed them: that
// thread frees them when its outermost call into the library has returned.
std::vector<std::pair<std::thread::id, std::unique_ptr<StorageCtx>>>& g_retired =
    *new std::vector<std::pair<std::thread::id, std::unique_ptr<StorageCtx>>>;

constexpr int32_t kStorageFailed = 2;

JNIEnv* storage_env(void* ctx) {
  JNIEnv* env = env_now();
  return static_cast<StorageCtx*>(ctx)->part && env ? env : nullptr;
}

int32_t s_open(void* ctx, const char* config_json) {
  JNIEnv* env = storage_env(ctx);
  if (!env) return kStorageFailed;
  LocalFrame frame(env, 2);
  jbyteArray c = new_bytes(env, config_json, strlen(config_json));
  if (!c) throw_pending(env);
  jboolean ok = env->CallBooleanMethod(static_cast<StorageCtx*>(ctx)->part->ref, s_ids.open, c);
  if (env->ExceptionCheck()) throw_pending(env);
  return ok ? 0 : 1;
}

// The scan closes its storage however it ends, also while it unwinds from a
// callback's exception: an exception of close is kept for the caller
// rather than thrown.
void s_close(void* ctx) {
  JNIEnv* env = storage_env(ctx);
  if (!env) return;
  if (env->PushLocalFrame(2) != 0) {
    env->ExceptionClear();
    return;
  }
  env->CallVoidMethod(static_cast<StorageCtx*>(ctx)->part->ref, s_ids.close);
  if (env->ExceptionCheck()) keep_pending(env);
  env->PopLocalFrame(nullptr);
}

// A text of the page (null stays null), kept in the context until the next call.
const char* keep_text(JNIEnv* env, StorageCtx* c, jobjectArray arr, jsize i) {
  if (!arr) return nullptr;
  auto a = static_cast<jbyteArray>(env->GetObjectArrayElement(arr, i));
  if (!a) return nullptr;
  jsize n = env->GetArrayLength(a);
  c->texts.emplace_back(static_cast<size_t>(n), '\0');
  std::string& t = c->texts.back();
  if (n) env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(&t[0]));
  env->DeleteLocalRef(a);
  // A NUL inside would cut the text short: let the library see it whole
  // up to there, as C would, which its checks then judge.
  return t.c_str();
}

int32_t fill_page(JNIEnv* env, StorageCtx* c, jobject listing, kumcat_storage_page* page) {
  jint status = env->GetIntField(listing, s_ids.status);
  if (status != 0) return status == 1 ? KUMCAT_STORAGE_UNREADABLE : kStorageFailed;
  auto names = static_cast<jobjectArray>(env->GetObjectField(listing, s_ids.names));
  auto numbers = static_cast<jlongArray>(env->GetObjectField(listing, s_ids.numbers));
  auto titles = static_cast<jobjectArray>(env->GetObjectField(listing, s_ids.titles));
  auto ids = static_cast<jobjectArray>(env->GetObjectField(listing, s_ids.ids));
  jsize n = env->GetArrayLength(names);
  if (static_cast<size_t>(n) > page->cap) return kStorageFailed;
  std::vector<jlong> num(4 * static_cast<size_t>(n));
  if (n) env->GetLongArrayRegion(numbers, 0, 4 * n, num.data());
  c->texts.clear();
  c->texts.reserve(3 * static_cast<size_t>(n));  // no reallocation: the pointers stay
  for (jsize i = 0; i < n; i++) {
    kumcat_storage_entry* e = &page->entries[i];
    jlong bits = num[4 * i];
    e->name = keep_text(env, c, names, i);
    e->is_folder = (bits >> 31) & 1;
    e->fields = static_cast<uint32_t>(bits & 0x1f);
    e->size = num[4 * i + 1];
    e->mtime_ms = num[4 * i + 2];
    e->year = static_cast<int32_t>(num[4 * i + 3]);
    e->title = keep_text(env, c, titles, i);
    e->backend_id = keep_text(env, c, ids, i);
  }
  page->count = static_cast<size_t>(n);
  auto next = static_cast<jbyteArray>(env->GetObjectField(listing, s_ids.next_cursor));
  if (next) {
    jsize len = env->GetArrayLength(next);
    c->cursor.assign(static_cast<size_t>(len), '\0');
    if (len) env->GetByteArrayRegion(next, 0, len, reinterpret_cast<jbyte*>(&c->cursor[0]));
    page->more = 1;
    page->next_cursor = c->cursor.c_str();
  }
  return KUMCAT_STORAGE_OK;
}

int32_t s_list(void* ctx, const char* path, kumcat_storage_page* page) {
  auto* c = static_cast<StorageCtx*>(ctx);
  JNIEnv* env = storage_env(ctx);
  if (!env) return kStorageFailed;
  LocalFrame frame(env, 16);
  jbyteArray p = new_bytes(env, path, strlen(path));
  if (!p) throw_pending(env);
  // The cursor is the library's copy of our previous next cursor.
  jbyteArray cur = page->cursor ? new_bytes(env, page->cursor, strlen(page->cursor)) : nullptr;
  if (page->cursor && !cur) throw_pending(env);
  jobject flag = env->NewObject(s_ids.cancel_flag, s_ids.cancel_init);
  if (!flag) throw_pending(env);
  env->SetLongField(flag, s_ids.cancel_address, static_cast<jlong>(reinterpret_cast<intptr_t>(page->cancel)));
  jint cap = page->cap > 65536 ? 65536 : static_cast<jint>(page->cap);
  jobject listing = env->CallObjectMethod(c->part->ref, s_ids.list, p, cur, cap, flag);
  jthrowable ex = env->ExceptionOccurred();
  if (ex) env->ExceptionClear();
  env->SetLongField(flag, s_ids.cancel_address, 0);  // the flag dies with the call
  if (ex) {
    env->Throw(ex);
    throw_pending(env);
  }
  return fill_page(env, c, listing, page);
}

// ---- Native methods -------------------------------------------------------------


void n_set_storage(JNIEnv* env, jclass, jbyteArray id, jobject bridge) {
  guarded(env, [&] {
    Text t(env, id);
    if (t.failed()) return;
    std::unique_ptr<StorageCtx> ctx;
    kumcat_storage rec = {KUMCAT_STORAGE_V1_SIZE, nullptr, s_open, s_list, s_close};
    if (bridge) {
      ctx.reset(new StorageCtx);
      ctx->part = make_part(env, bridge);
      rec.ctx = ctx.get();
    }
    std::lock_guard<std::mutex> g(g_storages_mu);
    if (!check(env, kumcat_set_storage(t.c_str(), bridge ? &rec : nullptr))) return;
    // Replaced or removed outside any scan (the library refuses both during
    // one): nothing can use the earlier context now.
    if (ctx)
      g_storages[t.c_str()] = std::move(ctx);
    else
      g_storages.erase(t.c_str());
  });
}

jboolean n_cancel_requested(JNIEnv*, jclass, jlong address) {
  auto* flag = reinterpret_cast<const int32_t*>(static_cast<intptr_t>(address));
  return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

jlong n_left_out(JNIEnv*, jclass, jint reason) { return kumcat_left_out(reason); }

#define KJ_M(name, sig, fn) {const_cast<char*>(name), const_cast<char*>(sig), reinterpret_cast<void*>(fn)}
const JNINativeMethod kMethods[] = {
    KJ_M("setStorage", "([BLorg/talveros/kumcat/Bridges$StorageBridge;)V", n_set_storage),
    KJ_M("cancelRequested", "(J)Z", n_cancel_requested),
    KJ_M("leftOut", "(I)J", n_left_out),
};

}  // namespace

void retire_storages() {
  std::lock_guard<std::mutex> g(g_storages_mu);
  for (auto& s : g_storages) g_retired.emplace_back(std::this_thread::get_id(), std::move(s.second));
  g_storages.clear();
}

void free_retired_storages() {
  std::vector<std::unique_ptr<StorageCtx>> gone;
  {
    std::lock_guard<std::mutex> g(g_storages_mu);
    auto me = std::this_thread::get_id();
    for (auto it = g_retired.begin(); it != g_retired.end();) {
      if (it->first == me) {
        gone.push_back(std::move(it->second));
        it = g_retired.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their global references go here, outside the lock.
}

bool register_storage(JNIEnv* env) {
  StorageIds& d = s_ids;
  jclass bridge = env->FindClass("org/talveros/kumcat/Bridges$StorageBridge");
  d.listing = global_class(env, "org/talveros/kumcat/Bridges$Listing");
  d.cancel_flag = global_class(env, "org/talveros/kumcat/Bridges$CancelFlag");
  jclass native = env->FindClass("org/talveros/kumcat/Native");
  if (!bridge || !d.listing || !d.cancel_flag || !native) return false;
  d.open = env->GetMethodID(bridge, "open", "([B)Z");
  d.close = env->GetMethodID(bridge, "close", "()V");
  d.list = env->GetMethodID(bridge, "list",
                            "([B[BILorg/talveros/kumcat/Bridges$CancelFlag;)Lorg/talveros/kumcat/Bridges$Listing;");
  d.cancel_init = env->GetMethodID(d.cancel_flag, "<init>", "()V");
  d.status = env->GetFieldID(d.listing, "status", "I");
  d.names = env->GetFieldID(d.listing, "names", "[[B");
  d.numbers = env->GetFieldID(d.listing, "numbers", "[J");
  d.titles = env->GetFieldID(d.listing, "titles", "[[B");
  d.ids = env->GetFieldID(d.listing, "ids", "[[B");
  d.next_cursor = env->GetFieldID(d.listing, "nextCursor", "[B");
  d.cancel_address = env->GetFieldID(d.cancel_flag, "address", "J");
  bool ok = d.open && d.close && d.list && d.cancel_init && d.status && d.names && d.numbers && d.titles &&
            d.ids && d.next_cursor && d.cancel_address &&
            env->RegisterNatives(native, kMethods, sizeof kMethods / sizeof kMethods[0]) == 0;
  env->DeleteLocalRef(bridge);
  env->DeleteLocalRef(native);
  return ok;
}

}  // namespace kj
