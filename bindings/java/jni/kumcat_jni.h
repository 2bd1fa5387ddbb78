// kumcat_jni.h - what the files of the JNI layer share: the cached classes
// and members, the owners of installed host parts, text conversion and the
// hand-over of exceptions between Java, this layer and the library.
#ifndef KUMCAT_JNI_H
#define KUMCAT_JNI_H

#include <jni.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kumcat.h"

namespace kj {

extern JavaVM* g_vm;

// Classes (global references) and members looked up once at load.
struct Ids {
  jclass iae, oom_error, kumcat_exception, result, reply, byte_array;
  jmethodID object_to_string, kumcat_exception_init, result_init;
  jmethodID vault_get, vault_set, vault_search, transport_get, logger_log;
  jfieldID reply_status, reply_body, reply_error;
};
extern Ids g_ids;

// The current thread's JNIEnv, or null when it is not attached.
JNIEnv* env_now();

// One installed host part: a global reference to its bridge object,
// deleted when the last owner lets go.
struct JavaPart {
  jobject ref = nullptr;
  JavaPart() = default;
  JavaPart(const JavaPart&) = delete;
  JavaPart& operator=(const JavaPart&) = delete;
  ~JavaPart();
};
std::shared_ptr<JavaPart> make_part(JNIEnv* env, jobject obj);  // null for null

// Where the part of one kind lives; the library's record points at it.
class Slot {
 public:
  std::shared_ptr<JavaPart> get();
  void set(std::shared_ptr<JavaPart> p);

 private:
  std::mutex mu_;
  std::shared_ptr<JavaPart> part_;
};

// A NUL-terminated copy of a Java byte array (null stays null). A NUL inside
// throws IllegalArgumentException: check failed() before use.
class Text {
 public:
  Text(JNIEnv* env, jbyteArray a);
  const char* c_str() const { return null_ ? nullptr : buf_.c_str(); }
  bool failed() const { return failed_; }

 private:
  std::string buf_;
  bool null_ = true;
  bool failed_ = false;
};

// The same for an array of byte arrays.
class TextList {
 public:
  TextList(JNIEnv* env, jobjectArray a);
  const char* const* data() const { return null_ ? nullptr : ptrs_.data(); }
  int32_t size() const { return static_cast<int32_t>(ptrs_.size()); }
  bool failed() const { return failed_; }

 private:
  std::vector<Text> texts_;
  std::vector<const char*> ptrs_;
  bool null_ = true;
  bool failed_ = false;
};

// A new byte array holding n bytes of s (null with a pending exception).
jbyteArray new_bytes(JNIEnv* env, const char* s, size_t n);
// A malloc'd NUL-terminated copy of a byte array (null when out of memory).
char* malloc_copy(JNIEnv* env, jbyteArray a);
// UTF-8 of UTF-16 units (a lone surrogate becomes U+FFFD).
std::string utf16_to_utf8(const std::u16string& in);
// A String from a library text read as UTF-8 (ill-formed bytes read as U+FFFD).
jstring new_string(JNIEnv* env, const char* s);

// Inside a callback, with a Java exception pending: takes it off the
// thread, keeps it for the native method that made the library call, and
// throws a C++ exception for the library to stop (std::bad_alloc for an
// OutOfMemoryError).
[[noreturn]] void throw_pending(JNIEnv* env);
// The callback's exception kept by throw_pending (a local reference), or null.
jthrowable take_thrown(JNIEnv* env);
// Forgets a kept exception no call will report (a storage's close run by a
// shutdown).
void drop_thrown(JNIEnv* env);
// Throws KumcatException(code, message, last HTTP status, cause) unless an
// exception is already pending.
void throw_kumcat(JNIEnv* env, int32_t code, const char* message, jthrowable cause);
// False, with KumcatException thrown, for a failed code.
bool check(JNIEnv* env, int32_t rc);
// After a library call that runs host code (scan, correction, message):
// throws for a failed code or a callback's exception. error_before is the
// last error text before the call, to tell failures that record no text.
void finish_host_call(JNIEnv* env, int32_t rc, const std::string& error_before);
void throw_oom(JNIEnv* env);

// Runs f (a C++ body that may throw std::bad_alloc) and turns what comes out
// of it into a Java exception: no C++ exception reaches the JVM.
template <class F>
void guarded(JNIEnv* env, F f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    throw_oom(env);
  } catch (...) {
    throw_kumcat(env, KUMCAT_ERR_INVALID_ARG, "unexpected failure in the kumcat binding", nullptr);
  }
}

// A global reference to the class of that name, or null (with the JVM's
// exception pending).
jclass global_class(JNIEnv* env, const char* name);

// Pushes a local frame for one callback and pops it on every way out.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity) : env_(env) {
    if (env_->PushLocalFrame(capacity) != 0) throw_pending(env_);
  }
  ~LocalFrame() { env_->PopLocalFrame(nullptr); }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

 private:
  JNIEnv* env_;
};

// With a Java exception pending: takes it off the thread and keeps it as
// throw_pending does, without throwing.
void keep_pending(JNIEnv* env);

bool register_core(JNIEnv* env);
bool register_storage(JNIEnv* env);
// Shutdown: every registered storage context leaves the registry; the
// calling thread frees them with free_retired_storages() once none of its
// calls into the library is running (a scan it runs may still use one).
void retire_storages();
void free_retired_storages();

}  // namespace kj

#endif
