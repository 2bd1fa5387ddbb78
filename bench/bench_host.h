// The benchmarks' host of a whole scan: heap accounting for the process, a
// vault in a hash map, a transport that answers every lookup with a movie,
// the generated tree (folders of 1,000 files), the library's configuration,
// the host-only pass that makes the host's share of a scan's calls without
// the library, and one scan of a fresh library.
//
// The heap accounting replaces malloc and its kin for the whole program, so
// include this header from exactly one source of each benchmark program.
#ifndef KU_BENCH_HOST_H
#define KU_BENCH_HOST_H

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <unordered_map>

#include "kumcat.h"

// ---- Heap accounting: every allocation of the process goes through here.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long long> g_cur{0}, g_peak{0};
// Accounting is on only for the memory pass, so timed scans do not pay for it.
std::atomic<bool> g_track{false};

void note_alloc(void* p) {
  if (!p || !g_track.load(std::memory_order_relaxed)) return;
  long long now = g_cur.fetch_add((long long)malloc_usable_size(p), std::memory_order_relaxed) +
                  (long long)malloc_usable_size(p);
  long long pk = g_peak.load(std::memory_order_relaxed);
  while (now > pk && !g_peak.compare_exchange_weak(pk, now, std::memory_order_relaxed)) {
  }
}
void note_free(void* p) {
  if (p && g_track.load(std::memory_order_relaxed)) g_cur.fetch_sub((long long)malloc_usable_size(p), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void* calloc(size_t n, size_t s) {
  void* p = __libc_calloc(n, s);
  note_alloc(p);
  return p;
}
void* realloc(void* old, size_t n) {
  note_free(old);
  void* p = __libc_realloc(old, n);
  if (p)
    note_alloc(p);
  else if (old && n)
    note_alloc(old);  // the old block stays
  return p;
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  note_alloc(p);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;
  *out = p;
  return 0;
}
}

namespace {

double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

char* heap_copy(const char* s, size_t n) {
  char* p = static_cast<char*>(malloc(n + 1));
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// What every scan of these benchmarks is called with.
const char kUser[] = "bench-user";
const char kCfg[] = "cfg-bench";
const char kMatcherHost[] = "https://matcher.bench";

// The transport's answers: the matcher's to every lookup, the account
// service's to every is-movie question.
const char kLookupAnswer[] = "{\"imDbId\":\"tt0111161\",\"title\":\"x\",\"isTVShow\":false}";
const char kIsMovieAnswer[] = "true";

// ---- The host: a vault in a hash map and a transport that answers like the
// services, every lookup with a movie.
struct Host {
  std::unordered_map<std::string, std::string> kv;
  // A host that keeps nothing answers every read with "no such key": a
  // first scan does the same work over it, without the cost of a vault
  // that grows with the scan.
  bool keep = true;

  static int32_t get(void* ctx, const char* key, char** out) {
    auto& kv = static_cast<Host*>(ctx)->kv;
    auto it = kv.find(key);
    if (it == kv.end()) return 1;
    *out = heap_copy(it->second.data(), it->second.size());
    return 0;
  }
  static int32_t set(void* ctx, const char* key, const char* value) {
    Host* h = static_cast<Host*>(ctx);
    if (h->keep) h->kv[key] = value;
    return 0;
  }
  static int32_t search(void*, const char*, char***, size_t* n) {
    *n = 0;
    return 0;
  }
  static int32_t http_get(void*, const char* url, char** body, long* code, char**) {
    *code = 200;
    if (strstr(url, "/api/AAA/IsMovie?"))
      *body = heap_copy(kIsMovieAnswer, sizeof kIsMovieAnswer - 1);
    else if (strstr(url, "/api/lookup?"))
      *body = heap_copy(kLookupAnswer, sizeof kLookupAnswer - 1);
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

talveros_io g_io = {nullptr, Host::http_get, nullptr, Host::free_buf};

std::string tree_doc(long files) {
  std::string doc = "{\"name\":\"\",\"generate\":[";
  for (long d = 0; d * 1000 < files; ++d) {
    char e[96];
    long n = files - d * 1000 < 1000 ? files - d * 1000 : 1000;
    snprintf(e, sizeof e, "%s{\"path\":\"/d%04ld\",\"count\":%ld,\"size\":1048576}", d ? "," : "", d, n);
    doc += e;
  }
  return doc + "]}";
}

void configure(Host* host) {
  kumcat_shutdown();
  kumcat_set_io(&g_io);
  kumcat_set_backend("fake", nullptr);
  kumcat_vault v = host->vault_record();
  kumcat_set_vault(&v);
  kumcat_set_matcher_host(kMatcherHost);
  kumcat_set_queue_credential("bench-secret");
  const char* bin[] = {".bin"};
  kumcat_set_video_extensions(bin, 1);
  kumcat_arm_writes(1);
}

// Gives the heap's free pages back to the system before a timed pass, so
// that every pass pays for the fresh memory it touches, whatever the pass
// before it left mapped (a pass that followed a larger one would otherwise
// find its pages already there, and the one after a smaller one would not).
inline void cold_heap() { malloc_trim(0); }

// Adds one to the decimal number whose last digit is at `last`; the number
// must have room for the result.
void bump(char* last) {
  while (*last == '9') *last-- = '0';
  ++*last;
}

// The host's share of a scan: the same callbacks, with keys, URLs and values
// of the same shape, made without the library. The texts are formatted once
// and their numbers counted up in place from file to file: making them is the
// library's work in a scan, so the pass must not time it as the host's.
inline double host_only_pass(long files, bool rescan, bool keep = true) {
  cold_heap();
  Host h;
  h.keep = keep;
  if (keep) h.kv.reserve(files);
  char ckey[160], rkey[160], url[256], rec[256];
  // The is-movie URL as the library sends it, with the account service's
  // origin it is built with.
  static const char kMovieUrl[] = KU_ACCOUNT_BASE_URL "/api/AAA/IsMovie?imdbId=tt0111161";
  snprintf(rec, sizeof rec, "{\"Key\":\"d%04ld/f%06ld.bin_1048576\",\"IMDbID\":\"tt0111161\",\"FileName\":\"f%06ld.bin\","
           "\"RuntimeConfigID\":\"cfg-bench\",\"Path\":\"\",\"Size\":1048576,\"Extension\":\".bin\"}", 0L, 0L, 0L);
  if (rescan) {
    // Stored values as long as the records a first scan stores.
    const std::string value(rec);
    for (long i = 0; i < files; ++i) {
      snprintf(rkey, sizeof rkey, "TALVEROS_IMediaKeyVault_bench-user_MatchedIMDbId_%ld", 1000000000L + i);
      h.kv[rkey] = value;
    }
  }
  snprintf(ckey, sizeof ckey, "TALVEROS_IMediaKeyVault_bench-user_CorrectIMDbId_%ld", 1000000000L);
  snprintf(rkey, sizeof rkey, "TALVEROS_IMediaKeyVault_bench-user_MatchedIMDbId_%ld", 1000000000L);
  snprintf(url, sizeof url, "https://matcher.bench/api/lookup?id=f%06ld.bin&read=true&version=v2", 0L);
  char* const ckey_n = ckey + strlen(ckey) - 1;
  char* const rkey_n = rkey + strlen(rkey) - 1;
  char* const url_n = strstr(url, ".bin") - 1;
  char* const rec_dir_n = strchr(rec + 8, '/') - 1;
  char* const rec_key_n = strstr(rec, ".bin_") - 1;
  char* const rec_name_n = strstr(rec_key_n + 2, ".bin\"") - 1;

  // The library's URLs are texts the host sees at run time; a constant here
  // would let the compiler work out the host's tests on it beforehand.
  const char* movie_url = kMovieUrl;
  benchmark::DoNotOptimize(movie_url);

  double t0 = cpu_now();
  for (long i = 0; i < files; ++i) {
    if (i > 0) {
      bump(ckey_n);
      bump(rkey_n);
      bump(url_n);
      bump(rec_key_n);
      bump(rec_name_n);
      if (i % 1000 == 0) bump(rec_dir_n);
    }
    char* out = nullptr;
    Host::get(&h, ckey, &out);
    free(out);
    for (int q = 0; q < 2; ++q) {
      char *body = nullptr, *err = nullptr;
      long code = 0;
      Host::http_get(nullptr, q ? movie_url : url, &body, &code, &err);
      Host::free_buf(nullptr, err);
      Host::free_buf(nullptr, body);
    }
    out = nullptr;
    Host::get(&h, rkey, &out);
    free(out);
    if (!rescan) Host::set(&h, rkey, rec);
  }
  double t = cpu_now() - t0;
  benchmark::DoNotOptimize(h.kv.size());
  return t;
}

// Replaces the loaded tree with an empty one. The storage backend keeps its
// tree across kumcat_shutdown, so a memory pass that starts with an earlier
// tree loaded would see that tree's release as memory given back.
void release_tree() { kumcat_fake_load_tree("{\"name\":\"\"}"); }

// Loads the tree a timed scan walks, then gives the heap's free pages back:
// the tree it replaces (of another size, perhaps) cannot leave the scan pages
// already mapped that a pass on its own would have to fault in.
inline bool load_tree_cold(const std::string& doc) {
  const bool ok = kumcat_fake_load_tree(doc.c_str()) == KUMCAT_OK;
  cold_heap();
  return ok;
}

// One scan of a fresh library over `files` generated files (after a first
// scan when `rescan`). Returns the scan's CPU seconds, or -1 on failure; with
// `mem` set, also the peak bytes the library held and the vault's bytes.
// Files whose record key is another file's (31-bit hash collisions) are
// counted as errors and left alone; `collisions` receives their number.
inline double one_scan(const std::string& doc, long files, bool rescan, bool mem, long long* held,
                long long* vault_bytes, long long* collisions, std::string* err) {
  Host* host = new Host;
  configure(host);
  if (mem) {
    release_tree();
    g_cur.store(0);
    g_track.store(true);
  }
  host->kv.reserve(files);  // counted in the vault's bytes too, when tracked
  double t = -1;
  // The memory pass loads its tree while it counts.
  const bool loaded = mem ? kumcat_fake_load_tree(doc.c_str()) == KUMCAT_OK : load_tree_cold(doc);
  if (!loaded ||
      (rescan && kumcat_scan(kUser, kCfg) != KUMCAT_OK)) {
    *err = kumcat_last_error();
  } else {
    g_peak.store(g_cur.load());
    double t0 = cpu_now();
    int32_t rc = kumcat_scan(kUser, kCfg);
    t = cpu_now() - t0;
    kumcat_stats_t st;
    kumcat_stats(&st);
    *collisions = st.errors;
    if (rc != KUMCAT_OK || (rescan ? st.unchanged : st.added) + st.errors != files ||
        st.errors > files / 1000) {
      *err = "scan did not handle every file";
      t = -1;
    }
  }
  if (mem) {
    const long long peak = g_peak.load(), before_clear = g_cur.load();
    host->kv.clear();
    host->kv.rehash(0);
    *vault_bytes = before_clear - g_cur.load();
    *held = peak - *vault_bytes;  // g_cur started at 0 before the tree was loaded
    g_track.store(false);
  }
  kumcat_shutdown();
  delete host;
  return t;
}

}  // namespace

#endif  // KU_BENCH_HOST_H
