// kumcat_jni_core.cpp - the native methods of org.talveros.kumcat.Native
// and the callbacks of the vault, the transport and the logger.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kumcat_jni.h"

// Exports a library may lack (an older build of it): weak, so the binding
// loads with either and tells which it has.
#pragma weak kumcat_result_kind
#pragma weak kumcat_set_episode_reading
#pragma weak kumcat_parse_episode

namespace kj {
namespace {

// Never destroyed: a destructor run as the process exits would reach for a
// JVM that is going away.
Slot& g_vault_slot = *new Slot;
// The library keeps this slot's address as its context pointer, so installing another bridge swaps
// the part inside and leaves the slot where it is.
Slot& g_transport_slot = *new Slot;
Slot& g_logger_slot = *new Slot;

// The callback side of every part: the part of the slot, the thread's env.
// A thread that is not attached has no Java side to call.
struct CallbackCtx {
  // A shared copy taken from the slot: the bridge's global reference outlives the callback even if
  // another thread replaces the part meanwhile. It is declared before env because env's
  // initializer reads it.
  std::shared_ptr<JavaPart> part;
  JNIEnv* env;
  explicit CallbackCtx(void* slot) : part(static_cast<Slot*>(slot)->get()), env(part ? env_now() : nullptr) {}
  bool ok() const { return part && env; }
};

// ---- Vault ---------------------------------------------------------------------

int32_t vault_get(void* ctx, const char* key, char** out_value) {
  // The result codes are 0 for a value, 1 for no value and -1 when no bridge is installed or the
  // thread is not attached. A Java exception leaves as a C++ exception instead of a code.
  CallbackCtx c(ctx);
  if (!c.ok()) return -1;
  // Declared after c, so on return or throw the frame's local references are popped first and the
  // part is let go afterwards.
  LocalFrame frame(c.env, 4);
  jbyteArray k = new_bytes(c.env, key, strlen(key));
  // new_bytes gives null only with an exception pending, and throw_pending does not return, so k
  // is valid below.
  if (!k) throw_pending(c.env);
  auto v = static_cast<jbyteArray>(c.env->CallObjectMethod(c.part->ref, g_ids.vault_get, k));
  // This must come before the result is looked at: after a throw the returned reference means
  // nothing, and few JNI functions may be called with an exception pending.
  if (c.env->ExceptionCheck()) throw_pending(c.env);
  // A null array means there is no value. An empty array is a value and goes on to give an empty
  // string with code 0.
  if (!v) return 1;
  // The copy is malloc'd, so it outlives the frame. A null here comes from malloc without any Java
  // exception, hence bad_alloc directly rather than throw_pending.
  if (!(*out_value = malloc_copy(c.env, v))) throw std::bad_alloc();
  return 0;
}

// Returns 0 when the bridge reports the value stored and 1 when it reports false, which stays
// distinct from -1 for having no bridge to ask.
int32_t vault_set(void* ctx, const char* key, const char* value) {
  CallbackCtx c(ctx);
  if (!c.ok()) return -1;
  LocalFrame frame(c.env, 4);
  jbyteArray k = new_bytes(c.env, key, strlen(key));
  if (!k) throw_pending(c.env);
  jbyteArray v = new_bytes(c.env, value, strlen(value));
  if (!v) throw_pending(c.env);
  jboolean stored = c.env->CallBooleanMethod(c.part->ref, g_ids.vault_set, k, v);
  if (c.env->ExceptionCheck()) throw_pending(c.env);
  return stored ? 0 : 1;
}

// Frees a key array handed out by vault_search when a later step fails.
struct KeyArray {
  // Only the first n entries are owned strings. n is raised after an entry is stored, so the
  // destructor frees exactly what was copied so far.
  char** keys = nullptr;
  size_t n = 0;
  ~KeyArray() {
    for (size_t i = 0; i < n; i++) free(keys[i]);
    free(keys);
  }
};

// Builds the result in a KeyArray and hands it to the caller only once complete; a throw on the
// way frees the partial array and leaves both outputs unwritten.
int32_t vault_search(void* ctx, const char* prefix, char*** out_keys, size_t* out_count) {
  CallbackCtx c(ctx);
  if (!c.ok()) return -1;
  LocalFrame frame(c.env, 4);
  jbyteArray p = new_bytes(c.env, prefix, strlen(prefix));
  if (!p) throw_pending(c.env);
  auto arr = static_cast<jobjectArray>(c.env->CallObjectMethod(c.part->ref, g_ids.vault_search, p));
  if (c.env->ExceptionCheck()) throw_pending(c.env);
  // A null array counts as no match, like an empty one: both return success without touching the
  // outputs.
  jsize n = arr ? c.env->GetArrayLength(arr) : 0;
  if (n == 0) return 0;
  KeyArray out;
  out.keys = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
  if (!out.keys) throw std::bad_alloc();
  for (jsize i = 0; i < n; i++) {
    auto e = static_cast<jbyteArray>(c.env->GetObjectArrayElement(arr, i));
    if (c.env->ExceptionCheck()) throw_pending(c.env);
    // Null elements are skipped and the keys stay packed: for {"a", null, "b"} the loop runs three
    // times, but out.n ends at 2 with "a" and "b" in places 0 and 1.
    if (!e) continue;
    char* key = malloc_copy(c.env, e);
    // Dropping each element here keeps at most three local references alive (prefix, array,
    // element), so the frame of 4 is enough for a result of any length.
    c.env->DeleteLocalRef(e);
    if (!key) throw std::bad_alloc();
    out.keys[out.n++] = key;
  }
  *out_keys = out.keys;
  *out_count = out.n;
  // Ownership has passed to the caller. Without these two resets the destructor would free the
  // keys just handed out.
  out.keys = nullptr;
  out.n = 0;
  return 0;
}

// One record serves every vault bridge: its context is the slot, and vault_get, vault_set and
// vault_search look up the current part at each call.
kumcat_vault g_vault_record = {sizeof(kumcat_vault), &g_vault_slot, vault_get, vault_set, vault_search, nullptr};

// ---- Transport -----------------------------------------------------------------

int32_t transport_get(void* ctx, const char* url, char** out_body, long* http_code, char** out_err) {
  // A reply reaches the library in one of two forms: -1 with an error text, or 0 with a status and
  // perhaps a body. A Java exception takes neither path and is thrown through the library.
  CallbackCtx c(ctx);
  if (!c.ok()) {
    *out_err = strdup("no transport installed");
    return -1;
  }
  LocalFrame frame(c.env, 6);
  jbyteArray u = new_bytes(c.env, url, strlen(url));
  if (!u) throw_pending(c.env);
  jobject reply = c.env->CallObjectMethod(c.part->ref, g_ids.transport_get, u);
  if (c.env->ExceptionCheck()) throw_pending(c.env);
  if (!reply) {
    *out_err = strdup("transport gave no reply");
    return -1;
  }
  auto err = static_cast<jbyteArray>(c.env->GetObjectField(reply, g_ids.reply_error));
  // An error text wins over the rest of the reply: status and body are then not read.
  if (err) {
    if (!(*out_err = malloc_copy(c.env, err))) throw std::bad_alloc();
    return -1;
  }
  *http_code = c.env->GetIntField(reply, g_ids.reply_status);
  // Any reply without an error text returns 0, whatever its status, so a 404 is a completed
  // transfer here and the library learns of it through http_code. A null body leaves out_body as
  // it was.
  auto body = static_cast<jbyteArray>(c.env->GetObjectField(reply, g_ids.reply_body));
  if (body && !(*out_body = malloc_copy(c.env, body))) throw std::bad_alloc();
  return 0;
}

// Plain free matches both sources of the texts transport_get hands out, malloc_copy and strdup.
void transport_free(void*, void* p) { free(p); }

talveros_io g_io_record = {&g_transport_slot, transport_get, nullptr, transport_free};

// ---- Logger --------------------------------------------------------------------

void logger_log(const char* line, void* ud) {
  // ud is the logger slot that n_set_logger passes along with this function.
  CallbackCtx c(ud);
  // With no logger installed, or on a thread the JVM does not know, the line is dropped silently,
  // since there is no code to return.
  if (!c.ok()) return;
  LocalFrame frame(c.env, 2);
  jbyteArray l = new_bytes(c.env, line, strlen(line));
  if (!l) throw_pending(c.env);
  c.env->CallVoidMethod(c.part->ref, g_ids.logger_log, l);
  if (c.env->ExceptionCheck()) throw_pending(c.env);
}

// ---- Native methods: host parts, scan and the calls that run host code -----------


void n_set_vault(JNIEnv* env, jclass, jobject bridge) {
  guarded(env, [&] {
    if (!bridge) {
      check(env, kumcat_set_vault(nullptr));
      return;
    }
    // The slot is filled before the record is registered, so the first callback already finds its
    // part. If make_part throws, the previous part stays in place.
    g_vault_slot.set(make_part(env, bridge));
    check(env, kumcat_set_vault(&g_vault_record));
  });
}

void n_set_transport(JNIEnv* env, jclass, jobject bridge) {
  guarded(env, [&] {
    if (!bridge) {
      // Removal runs in the opposite order to installation: the library lets go of the record
      // first, then the slot is emptied. A callback that still arrives in between finds either the
      // old part or none, and transport_get handles both.
      kumcat_set_io(nullptr);
      g_transport_slot.set(nullptr);
      return;
    }
    g_transport_slot.set(make_part(env, bridge));
    kumcat_set_io(&g_io_record);
  });
}

void n_set_logger(JNIEnv* env, jclass, jobject bridge) {
  guarded(env, [&] {
    if (!bridge) {
      // As for the transport, the function is taken out of the library before its slot is emptied.
      kumcat_set_logger(nullptr, nullptr);
      g_logger_slot.set(nullptr);
      return;
    }
    g_logger_slot.set(make_part(env, bridge));
    kumcat_set_logger(logger_log, &g_logger_slot);
  });
}

// How deep this thread is in library calls that run host code.
thread_local int t_host_depth = 0;

// A library call that may run host code, with its two texts.
template <class Call>
void host_call(JNIEnv* env, jbyteArray a, jbyteArray b, Call call) {
  guarded(env, [&] {
    Text ta(env, a), tb(env, b);
    // The IllegalArgumentException is already pending, so the library is not called and Java sees
    // that exception on return.
    if (ta.failed() || tb.failed()) return;
    // A copy, taken before the call, that finish_host_call compares with the text afterwards to
    // notice a failure that recorded none.
    std::string before = kumcat_last_error();
    // An exception left by earlier work must not be reported as the cause of this call. A nested
    // call skips this, as the one kept may belong to the call around it.
    if (t_host_depth == 0) drop_thrown(env);
    t_host_depth++;
    int32_t rc = call(ta.c_str(), tb.c_str());
    // Contexts retired by a shutdown inside a callback are freed only when the outermost call has
    // returned. For a scan whose callback sets a correction, the depth goes 1, 2, 1, 0, and only
    // the last step frees.
    if (--t_host_depth == 0) free_retired_storages();
    finish_host_call(env, rc, before);
  });
}

void n_scan(JNIEnv* env, jclass, jbyteArray user, jbyteArray cfg) { host_call(env, user, cfg, kumcat_scan); }
void n_set_correction(JNIEnv* env, jclass, jbyteArray key, jbyteArray id) {
  host_call(env, key, id, kumcat_set_correction);
}
void n_notify(JNIEnv* env, jclass, jbyteArray user, jbyteArray cfg) {
  host_call(env, user, cfg, kumcat_notify_scan_complete);
}

void n_cancel(JNIEnv*, jclass) { kumcat_cancel(); }

// Each slot gives up its share only. A callback running on another thread holds its own, so that
// bridge's global reference is deleted when the callback ends.
void release_parts() {
  g_vault_slot.set(nullptr);
  g_transport_slot.set(nullptr);
  g_logger_slot.set(nullptr);
}

void n_shutdown(JNIEnv* env, jclass) {
  guarded(env, [&] {
    kumcat_shutdown();
    // A storage still open is closed by the shutdown: an exception of its
    // close has no call to report it.
    if (t_host_depth == 0) drop_thrown(env);
    // The slots are emptied after kumcat_shutdown has returned, so a callback that it runs still
    // finds its part.
    release_parts();
    // From inside a callback the scan still runs and closes its storage
    // when it returns: its context goes after that.
    retire_storages();
    // At depth 0 this thread has no library call in progress that could use a context. Otherwise
    // the outermost host_call frees them.
    if (t_host_depth == 0) free_retired_storages();
  });
}

// ---- Native methods: configuration ------------------------------------------------

template <class Call>
void text_call(JNIEnv* env, jbyteArray a, Call call) {
  // The shared path of the setters that take one text: a null array is passed on as a null
  // pointer, a text with a NUL stops before the library, and a failed code becomes a
  // KumcatException.
  guarded(env, [&] {
    Text t(env, a);
    if (!t.failed()) check(env, call(t.c_str()));
  });
}

// Both texts must convert before the library is called, so a bad second text does not leave the
// first one applied.
template <class Call>
void text2_call(JNIEnv* env, jbyteArray a, jbyteArray b, Call call) {
  guarded(env, [&] {
    Text ta(env, a), tb(env, b);
    if (!ta.failed() && !tb.failed()) check(env, call(ta.c_str(), tb.c_str()));
  });
}

template <class Call>
void list_call(JNIEnv* env, jobjectArray a, Call call) {
  guarded(env, [&] {
    // The pointers handed to the library point into l, which lives until the call has returned. A
    // null Java array arrives as a null pointer with size 0.
    TextList l(env, a);
    if (!l.failed()) check(env, call(l.data(), l.size()));
  });
}

void n_set_backend(JNIEnv* env, jclass, jbyteArray id, jbyteArray cfg) {
  text2_call(env, id, cfg, kumcat_set_backend);
}
void n_set_matcher_host(JNIEnv* env, jclass, jbyteArray u) { text_call(env, u, kumcat_set_matcher_host); }
void n_set_queue_credential(JNIEnv* env, jclass, jbyteArray s) { text_call(env, s, kumcat_set_queue_credential); }
void n_set_max_depth(JNIEnv* env, jclass, jint d) { check(env, kumcat_set_max_depth(d)); }
void n_set_include(JNIEnv* env, jclass, jobjectArray a) { list_call(env, a, kumcat_set_include_paths); }
void n_set_exclude(JNIEnv* env, jclass, jobjectArray a) { list_call(env, a, kumcat_set_exclude_paths); }
void n_set_exts(JNIEnv* env, jclass, jobjectArray a) { list_call(env, a, kumcat_set_video_extensions); }
void n_set_add_new_only(JNIEnv* env, jclass, jboolean on) { check(env, kumcat_set_add_new_only(on ? 1 : 0)); }
void n_set_correct_mode(JNIEnv* env, jclass, jboolean on) { check(env, kumcat_set_correct_mode(on ? 1 : 0)); }
void n_set_walk_root(JNIEnv* env, jclass, jbyteArray r) { text_call(env, r, kumcat_set_walk_root); }
void n_arm_writes(JNIEnv* env, jclass, jboolean on) { check(env, kumcat_arm_writes(on ? 1 : 0)); }
void n_use_fake(JNIEnv* env, jclass) { check(env, kumcat_use_fake()); }
void n_fake_load_tree(JNIEnv* env, jclass, jbyteArray j) { text_call(env, j, kumcat_fake_load_tree); }

// ---- Native methods: diagnostics, results and keys ---------------------------------

jint n_last_code(JNIEnv*, jclass) { return kumcat_last_code(); }
// new_string turns a null text into an empty one, so Java gets "" rather than null when the
// library has nothing to tell.
jstring n_last_error(JNIEnv* env, jclass) { return new_string(env, kumcat_last_error()); }
jlong n_last_http_code(JNIEnv*, jclass) { return kumcat_last_http_code(); }
jstring n_last_url(JNIEnv* env, jclass) { return new_string(env, kumcat_last_url()); }

jobjectArray n_warnings(JNIEnv* env, jclass) {
  jobjectArray out = nullptr;
  guarded(env, [&] {
    jclass string_class = env->FindClass("java/lang/String");
    if (!string_class) return;
    int32_t n = kumcat_warning_count();
    out = env->NewObjectArray(n, string_class, nullptr);
    env->DeleteLocalRef(string_class);
    // out is null when the array could not be created; the loop is then skipped and the pending
    // exception reaches Java.
    for (int32_t i = 0; out && i < n; i++) {
      jstring s = new_string(env, kumcat_warning(i));
      // Leaving with a partly filled array does no harm: an exception is pending, so Java never
      // receives the return value.
      if (!s) return;
      env->SetObjectArrayElement(out, i, s);
      // Without this, each warning would add a local reference that lives until the native method
      // returns.
      env->DeleteLocalRef(s);
    }
  });
  return out;
}

// Each string is made only if the one before it succeeded, because a failure leaves an exception
// pending and no further object may be created then. Null tells n_results to stop.
jobject new_result(JNIEnv* env, int32_t i) {
  jstring key = new_string(env, kumcat_result_key(i));
  jstring path = key ? new_string(env, kumcat_result_path(i)) : nullptr;
  jstring imdb = path ? new_string(env, kumcat_result_imdb_id(i)) : nullptr;
  // The symbol is weak, so its address is null when the loaded library does not export it; calling
  // it untested would jump to null.
  jint kind = kumcat_result_kind ? kumcat_result_kind(i) : KUMCAT_KIND_UNKNOWN;
  // The arguments must follow the constructor signature looked up in lookup_ids: three strings,
  // then outcome, season, episode and kind as the four ints. The variadic call does not check
  // them.
  jobject r = imdb ? env->NewObject(g_ids.result, g_ids.result_init, key, path, imdb, kumcat_result_outcome(i),
                                    kumcat_result_season(i), kumcat_result_episode(i), kind)
                   : nullptr;
  if (key) env->DeleteLocalRef(key);
  if (path) env->DeleteLocalRef(path);
  if (imdb) env->DeleteLocalRef(imdb);
  return r;
}

jobjectArray n_results(JNIEnv* env, jclass) {
  jobjectArray out = nullptr;
  guarded(env, [&] {
    int32_t n = kumcat_result_count();
    out = env->NewObjectArray(n, g_ids.result, nullptr);
    for (int32_t i = 0; out && i < n; i++) {
      jobject r = new_result(env, i);
      if (!r) return;
      env->SetObjectArrayElement(out, i, r);
      env->DeleteLocalRef(r);
    }
  });
  return out;
}

jlongArray n_stats(JNIEnv* env, jclass) {
  kumcat_stats_t s;
  memset(&s, 0, sizeof s);
  // Set after the memset, which would otherwise clear it, and before the call, so that the library
  // can read which size of struct it is given.
  s.struct_size = sizeof s;
  kumcat_stats(&s);
  // Java gets the figures by position only: index 0 is walked, 2 is matched, 10 is matcher_calls.
  // A new figure has to go at the end, with the three 11s raised together.
  const jlong v[11] = {s.walked,    s.considered, s.matched,   s.unmatched,    s.added,        s.updated,
                       s.unchanged, s.errors,     s.depth_max, s.vault_writes, s.matcher_calls};
  jlongArray out = env->NewLongArray(11);
  if (out) env->SetLongArrayRegion(out, 0, 11, v);
  return out;
}

jstring n_result_json(JNIEnv* env, jclass) {
  // One document for every thread: the copy is made before another reader
  // can free it.
  static std::mutex mu;
  // The lock covers the whole return expression: the Java string is complete before g is
  // destroyed.
  std::lock_guard<std::mutex> g(mu);
  return new_string(env, kumcat_result_json());
}

// Calls a key formatter with a buffer that grows until the key fits.
template <class Call>
jstring key_call(JNIEnv* env, jbyteArray a, size_t first, Call call) {
  jstring out = nullptr;
  guarded(env, [&] {
    Text t(env, a);
    if (t.failed()) return;
    std::string buf(first, '\0');
    int32_t rc;
    // A refusal counts as "too small" only if the formatter filled the buffer to its last byte.
    // With 32 bytes, 31 characters and the NUL give 32, so it grows to 64 and tries again. A
    // refusal that leaves the buffer shorter, or one for a null text, ends the loop and is
    // reported by check.
    while ((rc = call(t.c_str(), &buf[0], buf.size())) == KUMCAT_ERR_INVALID_ARG && t.c_str() &&
           strlen(buf.c_str()) + 1 == buf.size())
      buf.resize(buf.size() * 2);
    if (check(env, rc)) out = new_string(env, buf.c_str());
  });
  return out;
}

jstring n_derive_key(JNIEnv* env, jclass, jbyteArray path, jlong size) {
  // The first size follows the path's length: 100 bytes of path start with a buffer of 124, a null
  // path with 24. Too low a start only costs another round in key_call.
  size_t first = (path ? static_cast<size_t>(env->GetArrayLength(path)) : 0) + 24;
  return key_call(env, path, first, [size](const char* p, char* out, size_t n) {
    return kumcat_derive_key(p, size, out, n);
  });
}
// Starts at 32 bytes whatever the input; a longer key is reached by doubling to 64, 128 and so on.
jstring n_vault_key(JNIEnv* env, jclass, jbyteArray k) { return key_call(env, k, 32, kumcat_vault_key); }
jstring n_correction_key(JNIEnv* env, jclass, jbyteArray k) { return key_call(env, k, 32, kumcat_correction_key); }

// ---- Native methods: the exports a library may lack -----------------------------

jboolean n_tells_kind(JNIEnv*, jclass) { return kumcat_result_kind != nullptr; }
// True only if both exports are present, as the mode setter and the parser are separate weak
// symbols.
jboolean n_reads_episodes(JNIEnv*, jclass) {
  return kumcat_set_episode_reading != nullptr && kumcat_parse_episode != nullptr;
}
void n_set_episode_reading(JNIEnv* env, jclass, jint mode) { check(env, kumcat_set_episode_reading(mode)); }
jint n_parse_episode(JNIEnv* env, jclass, jbyteArray name, jint mode, jintArray out) {
  jint rc = 0;
  guarded(env, [&] {
    Text t(env, name);
    if (t.failed()) return;
    // A number the parser does not write reaches Java as -1.
    int32_t season = -1, episode = -1;
    rc = kumcat_parse_episode(t.c_str(), mode, &season, &episode);
    const jint v[2] = {season, episode};
    env->SetIntArrayRegion(out, 0, 2, v);
  });
  // The parser's code goes back to Java as it is, not through check, so a name it rejects raises
  // no KumcatException here.
  return rc;
}

// ---- Native methods: simulated services --------------------------------------------

void n_fake_reset(JNIEnv*, jclass) { ku_fake_reset(); }
void n_fake_set_matcher(JNIEnv* env, jclass, jbyteArray name, jbyteArray id, jint code) {
  // The lambda carries code along, because text2_call passes only the two texts.
  text2_call(env, name, id, [code](const char* n, const char* i) { return ku_fake_set_matcher(n, i, code); });
}
void n_fake_set_tvshow(JNIEnv* env, jclass, jbyteArray name, jbyteArray id) {
  text2_call(env, name, id, ku_fake_set_tvshow);
}
void n_fake_set_ismovie(JNIEnv* env, jclass, jbyteArray id, jboolean m) {
  text_call(env, id, [m](const char* i) { return ku_fake_set_ismovie(i, m ? 1 : 0); });
}
void n_fake_fail(JNIEnv* env, jclass, jbyteArray f) { text_call(env, f, ku_fake_fail_matcher); }
void n_fake_corrections(JNIEnv* env, jclass, jbyteArray j) { text_call(env, j, ku_fake_set_corrections); }
void n_fake_indexed(JNIEnv* env, jclass, jbyteArray j) { text_call(env, j, ku_fake_set_indexed); }
jint n_fake_matcher_calls(JNIEnv*, jclass) { return ku_fake_matcher_calls(); }
jint n_fake_queue_calls(JNIEnv*, jclass) { return ku_fake_queue_calls(); }

// The reinterpret_cast removes all type checking: signature and function must be matched by hand.
// For example "([BJ)Ljava/lang/String;" needs a function taking jbyteArray and jlong after the env
// and class, and returning jstring.
#define KJ_M(name, sig, fn) {const_cast<char*>(name), const_cast<char*>(sig), reinterpret_cast<void*>(fn)}
const JNINativeMethod kMethods[] = {
    KJ_M("setVault", "(Lorg/talveros/kumcat/Bridges$VaultBridge;)V", n_set_vault),
    KJ_M("setTransport", "(Lorg/talveros/kumcat/Bridges$TransportBridge;)V", n_set_transport),
    KJ_M("setLogger", "(Lorg/talveros/kumcat/Bridges$LoggerBridge;)V", n_set_logger),
    KJ_M("scan", "([B[B)V", n_scan),
    KJ_M("cancel", "()V", n_cancel),
    KJ_M("shutdown", "()V", n_shutdown),
    KJ_M("setCorrection", "([B[B)V", n_set_correction),
    KJ_M("notifyScanComplete", "([B[B)V", n_notify),
    KJ_M("setBackend", "([B[B)V", n_set_backend),
    KJ_M("setMatcherHost", "([B)V", n_set_matcher_host),
    KJ_M("setQueueCredential", "([B)V", n_set_queue_credential),
    KJ_M("setMaxDepth", "(I)V", n_set_max_depth),
    KJ_M("setIncludePaths", "([[B)V", n_set_include),
    KJ_M("setExcludePaths", "([[B)V", n_set_exclude),
    KJ_M("setVideoExtensions", "([[B)V", n_set_exts),
    KJ_M("setAddNewOnly", "(Z)V", n_set_add_new_only),
    KJ_M("setCorrectMode", "(Z)V", n_set_correct_mode),
    KJ_M("setWalkRoot", "([B)V", n_set_walk_root),
    KJ_M("armWrites", "(Z)V", n_arm_writes),
    KJ_M("useFake", "()V", n_use_fake),
    KJ_M("fakeLoadTree", "([B)V", n_fake_load_tree),
    KJ_M("lastCode", "()I", n_last_code),
    KJ_M("lastError", "()Ljava/lang/String;", n_last_error),
    KJ_M("lastHttpCode", "()J", n_last_http_code),
    KJ_M("lastUrl", "()Ljava/lang/String;", n_last_url),
    KJ_M("warnings", "()[Ljava/lang/String;", n_warnings),
    KJ_M("results", "()[Lorg/talveros/kumcat/Result;", n_results),
    KJ_M("stats", "()[J", n_stats),
    KJ_M("resultJson", "()Ljava/lang/String;", n_result_json),
    KJ_M("deriveKey", "([BJ)Ljava/lang/String;", n_derive_key),
    KJ_M("vaultKey", "([B)Ljava/lang/String;", n_vault_key),
    KJ_M("correctionKey", "([B)Ljava/lang/String;", n_correction_key),
    KJ_M("tellsKind", "()Z", n_tells_kind),
    KJ_M("readsEpisodes", "()Z", n_reads_episodes),
    KJ_M("setEpisodeReading", "(I)V", n_set_episode_reading),
    KJ_M("parseEpisode", "([BI[I)I", n_parse_episode),
    KJ_M("fakeReset", "()V", n_fake_reset),
    KJ_M("fakeSetMatcher", "([B[BI)V", n_fake_set_matcher),
    KJ_M("fakeSetTvShow", "([B[B)V", n_fake_set_tvshow),
    KJ_M("fakeSetIsMovie", "([BZ)V", n_fake_set_ismovie),
    KJ_M("fakeFailMatcher", "([B)V", n_fake_fail),
    KJ_M("fakeSetCorrections", "([B)V", n_fake_corrections),
    KJ_M("fakeSetIndexed", "([B)V", n_fake_indexed),
    KJ_M("fakeMatcherCalls", "()I", n_fake_matcher_calls),
    KJ_M("fakeQueueCalls", "()I", n_fake_queue_calls),
};

}  // namespace

// A false return makes JNI_OnLoad fail, and with it the loading of the library. One table entry
// without a matching native method in the Java class is enough for that.
bool register_core(JNIEnv* env) {
  jclass c = env->FindClass("org/talveros/kumcat/Native");
  if (!c) return false;
  bool ok = env->RegisterNatives(c, kMethods, sizeof kMethods / sizeof kMethods[0]) == 0;
  env->DeleteLocalRef(c);
  return ok;
}

}  // namespace kj
