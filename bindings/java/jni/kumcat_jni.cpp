// kumcat_jni.cpp - the JNI layer of the Java binding: converts and forwards.
//
// Texts cross as UTF-8 byte arrays both ways (JNI's own "modified UTF-8"
// would turn a character outside the Basic Multilingual Plane into two
// encoded surrogates). The host parts live on the Java side behind bridge
// objects (org.talveros.kumcat.Bridges); each installed part is one global
// reference held by a shared owner, so a callback already running keeps its
// part alive while another thread replaces it.
//
// A Java exception thrown inside a callback is taken off the thread, kept as
// a global reference in a thread-local slot and turned into a C++ exception
// that the library stops inside the call that ran the callback (it releases
// what the call held and returns its code). The native method that made the
// call then throws KumcatException with the library's code and message and
// the callback's exception as cause.
#include "kumcat_jni.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

namespace kj {

JavaVM* g_vm = nullptr;
Ids g_ids;

namespace {
thread_local jthrowable t_thrown = nullptr;  // global reference, or null
}  // namespace

// ---- Shared helpers ---------------------------------------------------------

JNIEnv* env_now() {
  JNIEnv* env = nullptr;
  if (!g_vm || g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return env;
}

JavaPart::~JavaPart() {
  if (JNIEnv* env = env_now()) env->DeleteGlobalRef(ref);
}

std::shared_ptr<JavaPart> Slot::get() {
  std::lock_guard<std::mutex> g(mu_);
  return part_;
}

void Slot::set(std::shared_ptr<JavaPart> p) {
  std::shared_ptr<JavaPart> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old.swap(part_);
    part_ = std::move(p);
  }
  // old is released here, outside the lock: its global reference goes when
  // no running callback holds it any more.
}

std::shared_ptr<JavaPart> make_part(JNIEnv* env, jobject obj) {
  if (!obj) return nullptr;
  jobject ref = env->NewGlobalRef(obj);
  if (!ref) throw std::bad_alloc();
  auto p = std::make_shared<JavaPart>();
  p->ref = ref;
  return p;
}

Text::Text(JNIEnv* env, jbyteArray a) {
  if (!a) return;
  jsize n = env->GetArrayLength(a);
  buf_.resize(static_cast<size_t>(n));
  if (n) env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(&buf_[0]));
  if (memchr(buf_.data(), 0, buf_.size())) {
    env->ThrowNew(g_ids.iae, "text contains a NUL character");
    failed_ = true;
    return;
  }
  null_ = false;
}

TextList::TextList(JNIEnv* env, jobjectArray a) {
  if (!a) return;
  null_ = false;
  jsize n = env->GetArrayLength(a);
  texts_.reserve(static_cast<size_t>(n));
  for (jsize i = 0; i < n; i++) {
    auto e = static_cast<jbyteArray>(env->GetObjectArrayElement(a, i));
    texts_.emplace_back(env, e);
    if (e) env->DeleteLocalRef(e);
    if (env->ExceptionCheck()) {
      failed_ = true;
      return;
    }
  }
  for (auto& t : texts_) ptrs_.push_back(t.c_str());
}

jbyteArray new_bytes(JNIEnv* env, const char* s, size_t n) {
  jbyteArray a = env->NewByteArray(static_cast<jsize>(n));
  if (a && n) env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), reinterpret_cast<const jbyte*>(s));
  return a;
}

char* malloc_copy(JNIEnv* env, jbyteArray a) {
  jsize n = env->GetArrayLength(a);
  char* out = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!out) return nullptr;
  if (n) env->GetByteArrayRegion(a, 0, n, reinterpret_cast<jbyte*>(out));
  out[n] = '\0';
  return out;
}

// UTF-8 to UTF-16 for jstring: each ill-formed sequence becomes U+FFFD.
namespace {
size_t utf8_seq(const unsigned char* s, size_t n, uint32_t* cp) {
  unsigned char c = s[0];
  size_t len;
  uint32_t v, min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    len = 2, v = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, v = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3f);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}
}  // namespace

std::string utf16_to_utf8(const std::u16string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    uint32_t cp = in[i];
    if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < in.size() && in[i + 1] >= 0xdc00 && in[i + 1] <= 0xdfff) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (in[++i] - 0xdc00);
    } else if (cp >= 0xd800 && cp <= 0xdfff) {
      cp = 0xfffd;  // a lone surrogate has no UTF-8 form
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

jstring new_string(JNIEnv* env, const char* s) {
  if (!s) s = "";
  size_t n = strlen(s);
  std::u16string out;
  out.reserve(n);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    size_t len = utf8_seq(p + i, n - i, &cp);
    if (!len) {
      out.push_back(u'\ufffd');
      i++;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return env->NewString(reinterpret_cast<const jchar*>(out.data()), static_cast<jsize>(out.size()));
}

// ---- Exceptions ---------------------------------------------------------------

namespace {
// What the library sees of a Java exception: its toString().
class JavaThrew : public std::exception {
 public:
  explicit JavaThrew(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

std::string describe(JNIEnv* env, jthrowable ex) {
  std::string out = "java exception";
  auto s = static_cast<jstring>(env->CallObjectMethod(ex, g_ids.object_to_string));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return out;
  }
  if (!s) return out;
  // Not GetStringUTFChars: its modified UTF-8 writes a character outside
  // the Basic Multilingual Plane as two encoded surrogates.
  jsize n = env->GetStringLength(s);
  std::u16string units(static_cast<size_t>(n), u'\0');
  if (n) env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(&units[0]));
  out = utf16_to_utf8(units);
  env->DeleteLocalRef(s);
  return out;
}

// The first exception of a call is its cause: one that comes while the
// call winds down (a storage's close after a failed listing) is dropped.
void keep_thrown(JNIEnv* env, jthrowable ex) {
  if (!t_thrown) t_thrown = static_cast<jthrowable>(env->NewGlobalRef(ex));
}
}  // namespace

void keep_pending(JNIEnv* env) {
  jthrowable ex = env->ExceptionOccurred();
  env->ExceptionClear();
  keep_thrown(env, ex);
  env->DeleteLocalRef(ex);
}

void throw_pending(JNIEnv* env) {
  jthrowable ex = env->ExceptionOccurred();
  env->ExceptionClear();
  keep_thrown(env, ex);
  bool oom = env->IsInstanceOf(ex, g_ids.oom_error);
  if (oom) throw std::bad_alloc();
  throw JavaThrew(describe(env, ex));
}

void drop_thrown(JNIEnv* env) {
  if (t_thrown) env->DeleteGlobalRef(t_thrown);
  t_thrown = nullptr;
}

jthrowable take_thrown(JNIEnv* env) {
  if (!t_thrown) return nullptr;
  auto local = static_cast<jthrowable>(env->NewLocalRef(t_thrown));
  env->DeleteGlobalRef(t_thrown);
  t_thrown = nullptr;
  return local;
}

void throw_kumcat(JNIEnv* env, int32_t code, const char* message, jthrowable cause) {
  if (env->ExceptionCheck()) return;
  jstring msg = new_string(env, message);
  if (!msg) return;
  auto ex = static_cast<jthrowable>(env->NewObject(g_ids.kumcat_exception, g_ids.kumcat_exception_init,
                                                   static_cast<jint>(code), msg,
                                                   static_cast<jlong>(kumcat_last_http_code()), cause));
  env->DeleteLocalRef(msg);
  if (ex) {
    env->Throw(ex);
    env->DeleteLocalRef(ex);
  }
}

bool check(JNIEnv* env, int32_t rc) {
  if (rc == KUMCAT_OK) return true;
  throw_kumcat(env, rc, kumcat_last_error(), nullptr);
  return false;
}

void finish_host_call(JNIEnv* env, int32_t rc, const std::string& error_before) {
  jthrowable cause = take_thrown(env);
  if (rc == KUMCAT_OK && !cause) return;
  std::string msg = kumcat_last_error();
  if (rc == KUMCAT_OK) {
    // Kept without stopping the call (the storage's close).
    rc = KUMCAT_ERR_INVALID_ARG;
    msg = "a host callback threw an exception: " + describe(env, cause);
  }
  // Some failures record no text (a failed status, an out-of-memory at the
  // start): the text still there is an older call's, so say what the code is.
  if (msg == error_before && !cause) {
    if (rc == KUMCAT_ERR_HTTP || rc == KUMCAT_ERR_MATCHER_DOWN)
      msg = "HTTP status " + std::to_string(kumcat_last_http_code());
    else if (rc == KUMCAT_ERR_OOM)
      msg = "out of memory";
  }
  throw_kumcat(env, rc, msg.c_str(), cause);
  if (cause) env->DeleteLocalRef(cause);
}

void throw_oom(JNIEnv* env) {
  if (env->ExceptionCheck()) return;
  jclass c = env->FindClass("java/lang/OutOfMemoryError");
  if (c) env->ThrowNew(c, "out of memory in the kumcat binding");
}

// ---- Class and member lookups -------------------------------------------------

jclass global_class(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (!local) return nullptr;
  auto g = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return g;
}

namespace {

bool lookup_ids(JNIEnv* env) {
  Ids& d = g_ids;
  d.iae = global_class(env, "java/lang/IllegalArgumentException");
  d.oom_error = global_class(env, "java/lang/OutOfMemoryError");
  d.kumcat_exception = global_class(env, "org/talveros/kumcat/KumcatException");
  d.result = global_class(env, "org/talveros/kumcat/Result");
  d.reply = global_class(env, "org/talveros/kumcat/Bridges$Reply");
  jclass vault = global_class(env, "org/talveros/kumcat/Bridges$VaultBridge");
  jclass transport = global_class(env, "org/talveros/kumcat/Bridges$TransportBridge");
  jclass logger = global_class(env, "org/talveros/kumcat/Bridges$LoggerBridge");
  jclass object = env->FindClass("java/lang/Object");
  jclass bytes = env->FindClass("[B");
  d.byte_array = bytes ? static_cast<jclass>(env->NewGlobalRef(bytes)) : nullptr;
  if (!d.iae || !d.oom_error || !d.kumcat_exception || !d.result || !d.reply || !vault || !transport || !logger ||
      !object || !d.byte_array)
    return false;
  d.object_to_string = env->GetMethodID(object, "toString", "()Ljava/lang/String;");
  d.kumcat_exception_init =
      env->GetMethodID(d.kumcat_exception, "<init>", "(ILjava/lang/String;JLjava/lang/Throwable;)V");
  d.result_init = env->GetMethodID(d.result, "<init>",
                                   "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IIII)V");
  d.vault_get = env->GetMethodID(vault, "get", "([B)[B");
  d.vault_set = env->GetMethodID(vault, "set", "([B[B)Z");
  d.vault_search = env->GetMethodID(vault, "search", "([B)[[B");
  d.transport_get =
      env->GetMethodID(transport, "get", "([B)Lorg/talveros/kumcat/Bridges$Reply;");
  d.logger_log = env->GetMethodID(logger, "log", "([B)V");
  d.reply_status = env->GetFieldID(d.reply, "status", "I");
  d.reply_body = env->GetFieldID(d.reply, "body", "[B");
  d.reply_error = env->GetFieldID(d.reply, "error", "[B");
  env->DeleteLocalRef(object);
  env->DeleteLocalRef(bytes);
  return d.object_to_string && d.kumcat_exception_init && d.result_init && d.vault_get && d.vault_set &&
         d.vault_search && d.transport_get && d.logger_log && d.reply_status && d.reply_body && d.reply_error;
}
}  // namespace

}  // namespace kj

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  kj::g_vm = vm;
  JNIEnv* env = kj::env_now();
  if (!env) return JNI_ERR;
  if (!kj::lookup_ids(env) || !kj::register_core(env) || !kj::register_storage(env)) return JNI_ERR;
  return JNI_VERSION_1_6;
}
