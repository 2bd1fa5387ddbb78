// Small host-side fixtures shared by the library's tests: an in-memory vault,
// a log capture and a scripted transport.
#ifndef KU_TEST_SUPPORT_H
#define KU_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kumcat.h"

namespace kutest {

inline char* dup(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A vault in a std::map; values and keys handed out are malloc'ed.
struct MapVault {
  std::map<std::string, std::string> data;
  std::mutex mu;
  int get_rc = 0;     // non-zero: get returns this without looking
  int set_rc = 0;     // non-zero: set fails with this
  int search_rc = 0;  // non-zero: search fails with this
  int gets = 0, sets = 0, searches = 0;
  std::function<void()> on_get;  // runs at every get, outside the vault's lock

  kumcat_vault record() {
    kumcat_vault v;
    memset(&v, 0, sizeof v);
    v.struct_size = sizeof v;
    v.ctx = this;
    v.get = &MapVault::get;
    v.set = &MapVault::set;
    v.search_keys = &MapVault::search;
    return v;
  }
  void install() {
    kumcat_vault v = record();
    ASSERT_EQ(KUMCAT_OK, kumcat_set_vault(&v));
  }
  static int32_t get(void* ctx, const char* key, char** out) {
    auto* self = static_cast<MapVault*>(ctx);
    if (self->on_get) self->on_get();
    std::lock_guard<std::mutex> g(self->mu);
    ++self->gets;
    if (self->get_rc) return self->get_rc;
    auto it = self->data.find(key);
    if (it == self->data.end()) return 1;
    *out = dup(it->second);
    return 0;
  }
  static int32_t set(void* ctx, const char* key, const char* value) {
    auto* self = static_cast<MapVault*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    ++self->sets;
    if (self->set_rc) return self->set_rc;
    self->data[key] = value ? value : "";
    return 0;
  }
  static int32_t search(void* ctx, const char* prefix, char*** keys, size_t* n) {
    auto* self = static_cast<MapVault*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    ++self->searches;
    if (self->search_rc) return self->search_rc;
    std::vector<std::string> hits;
    for (auto& kv : self->data)
      if (kv.first.compare(0, strlen(prefix), prefix) == 0) hits.push_back(kv.first);
    *n = hits.size();
    if (hits.empty()) return 0;
    *keys = static_cast<char**>(malloc(sizeof(char*) * hits.size()));
    for (size_t i = 0; i < hits.size(); ++i) (*keys)[i] = dup(hits[i]);
    return 0;
  }
};

// Collects every log line.
struct LogCapture {
  std::vector<std::string> lines;
  std::mutex mu;
  std::function<void(const char*)> hook;
  void install() { kumcat_set_logger(&LogCapture::cb, this); }
  static void cb(const char* line, void* ud) {
    auto* self = static_cast<LogCapture*>(ud);
    {
      std::lock_guard<std::mutex> g(self->mu);
      self->lines.push_back(line);
    }
    if (self->hook) self->hook(line);
  }
};

// A host transport whose answers come from a function of the URL.
struct ScriptedTransport {
  struct Answer {
    int rc = 0;  // non-zero: transport failure
    long status = 200;
    std::string body;
    bool null_body = false;
    std::string err;  // message on failure ("" gives a NULL message)
  };
  std::function<Answer(const std::string&)> answer;
  std::vector<std::string> urls;
  std::mutex mu;
  int frees = 0;
  talveros_io io;

  ScriptedTransport() {
    memset(&io, 0, sizeof io);
    io.ctx = this;
    io.http_get = &ScriptedTransport::get;
    io.free_buf = &ScriptedTransport::release;
  }
  void install() { kumcat_set_io(&io); }
  static int32_t get(void* ctx, const char* url, char** body, long* code, char** err) {
    auto* self = static_cast<ScriptedTransport*>(ctx);
    Answer a;
    {
      std::lock_guard<std::mutex> g(self->mu);
      self->urls.push_back(url);
    }
    if (self->answer) a = self->answer(url);
    *code = a.status;
    if (a.rc) {
      if (!a.err.empty()) *err = dup(a.err);
      return a.rc;
    }
    if (!a.null_body) *body = dup(a.body);
    return 0;
  }
  static void release(void* ctx, void* p) {
    auto* self = static_cast<ScriptedTransport*>(ctx);
    std::lock_guard<std::mutex> g(self->mu);
    ++self->frees;
    free(p);
  }
};

// Every test starts and ends with a freshly reset library.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { kumcat_shutdown(); }
  void TearDown() override { kumcat_shutdown(); }
};

}  // namespace kutest

#endif
