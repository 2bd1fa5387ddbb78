// The host that the whole-scan benchmarks share: a vault in a hash map, a
// transport that answers like the services (every lookup with a movie), a
// generated tree of folders of 1,000 files, and the library configured for a
// scan of it.
#ifndef KU_BENCH_HOST_H
#define KU_BENCH_HOST_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "kumcat.h"

namespace bench {

inline char* heap_copy(const char* s, size_t n) {
  char* p = static_cast<char*>(malloc(n + 1));
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

struct Host {
  std::unordered_map<std::string, std::string> kv;

  static int32_t get(void* ctx, const char* key, char** out) {
    auto& kv = static_cast<Host*>(ctx)->kv;
    auto it = kv.find(key);
    if (it == kv.end()) return 1;
    *out = heap_copy(it->second.data(), it->second.size());
    return 0;
  }
  static int32_t set(void* ctx, const char* key, const char* value) {
    static_cast<Host*>(ctx)->kv[key] = value;
    return 0;
  }
  static int32_t search(void*, const char*, char***, size_t* n) {
    *n = 0;
    return 0;
  }
  static int32_t http_get(void*, const char* url, char** body, long* code, char**) {
    static const char movie[] = "{\"imDbId\":\"tt0111161\",\"title\":\"x\",\"isTVShow\":false}";
    *code = 200;
    if (strstr(url, "/api/AAA/IsMovie?"))
      *body = heap_copy("true", 4);
    else if (strstr(url, "/api/lookup?"))
      *body = heap_copy(movie, sizeof movie - 1);
    else
      *body = heap_copy("", 0);
    return 0;
  }
  static void free_buf(void*, void* p) { free(p); }

  kumcat_vault vault_record() {
    kumcat_vault v;
    memset(&v, 0, sizeof v);
    v.struct_size = sizeof v;
    v.ctx = this;
    v.get = get;
    v.set = set;
    v.search_keys = search;
    return v;
  }
};

inline const talveros_io* host_io() {
  static const talveros_io io = {nullptr, Host::http_get, nullptr, Host::free_buf};
  return &io;
}

// Folders /d0000, /d0001, ... of 1,000 generated files of 1 MiB each.
inline std::string tree_doc(long files) {
  std::string doc = "{\"name\":\"\",\"generate\":[";
  for (long d = 0; d * 1000 < files; ++d) {
    char e[96];
    long n = files - d * 1000 < 1000 ? files - d * 1000 : 1000;
    snprintf(e, sizeof e, "%s{\"path\":\"/d%04ld\",\"count\":%ld,\"size\":1048576}", d ? "," : "", d, n);
    doc += e;
  }
  return doc + "]}";
}

// A freshly reset library set up for a scan with host's vault.
inline void configure(Host* host) {
  kumcat_shutdown();
  kumcat_set_io(host_io());
  kumcat_set_backend("fake", nullptr);
  kumcat_vault v = host->vault_record();
  kumcat_set_vault(&v);
  kumcat_set_matcher_host("https://matcher.bench");
  kumcat_set_queue_credential("bench-secret");
  const char* bin[] = {".bin"};
  kumcat_set_video_extensions(bin, 1);
  kumcat_arm_writes(1);
}

}  // namespace bench

#endif
