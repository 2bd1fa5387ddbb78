// Whole-scan benchmark: 10,000 / 100,000 / 1,000,000 generated files in
// folders of 1,000, a host transport that answers every lookup with a movie
// id, and a vault in a hash map. Reports, per file, the CPU time of the scan,
// of the host's own callbacks (measured by a host-only pass that makes the
// same calls), of the library alone (the difference), and the peak memory
// held by the library (loaded tree plus results table: the scan's peak less
// the vault's contents).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "bench_host.h"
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

using bench::Host;
using bench::configure;
using bench::tree_doc;

double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The host's share of a scan: the same callbacks, with keys, URLs and values
// of the same shape, made without the library.
double host_only_pass(long files, bool rescan) {
  Host h;
  h.kv.reserve(files);
  char key[160], url[256], rec[256];
  std::string value(140, 'v');
  if (rescan)
    for (long i = 0; i < files; ++i) {
      snprintf(key, sizeof key, "TALVEROS_IMediaKeyVault_bench-user_MatchedIMDbId_%ld", 1000000000L + i);
      h.kv[key] = value;
    }
  double t0 = cpu_now();
  for (long i = 0; i < files; ++i) {
    char* out = nullptr;
    snprintf(key, sizeof key, "TALVEROS_IMediaKeyVault_bench-user_CorrectIMDbId_%ld", 1000000000L + i);
    Host::get(&h, key, &out);
    free(out);
    for (int q = 0; q < 2; ++q) {
      char *body = nullptr, *err = nullptr;
      long code = 0;
      snprintf(url, sizeof url, q ? "https://account/api/AAA/IsMovie?imdbId=tt0111161"
                                  : "https://matcher.bench/api/lookup?id=f%06ld.bin&read=true&version=v2", i);
      Host::http_get(nullptr, url, &body, &code, &err);
      Host::free_buf(nullptr, err);
      Host::free_buf(nullptr, body);
    }
    snprintf(key, sizeof key, "TALVEROS_IMediaKeyVault_bench-user_MatchedIMDbId_%ld", 1000000000L + i);
    out = nullptr;
    Host::get(&h, key, &out);
    free(out);
    if (!rescan) {
      snprintf(rec, sizeof rec, "{\"Key\":\"d%04ld/f%06ld.bin_1048576\",\"IMDbID\":\"tt0111161\",\"FileName\":\"f%06ld.bin\","
               "\"RuntimeConfigID\":\"cfg-bench\",\"Path\":\"\",\"Size\":1048576,\"Extension\":\".bin\"}", i / 1000, i, i);
      Host::set(&h, key, rec);
    }
  }
  double t = cpu_now() - t0;
  benchmark::DoNotOptimize(h.kv.size());
  return t;
}

// One scan of a fresh library over `files` generated files (after a first
// scan when `rescan`). Returns the scan's CPU seconds, or -1 on failure; with
// `mem` set, also the peak bytes the library held and the vault's bytes.
// Files whose record key is another file's (31-bit hash collisions) are
// counted as errors and left alone; `collisions` receives their number.
double one_scan(const std::string& doc, long files, bool rescan, bool mem, long long* held,
                long long* vault_bytes, long long* collisions, std::string* err) {
  Host* host = new Host;
  host->kv.reserve(files);
  configure(host);
  if (mem) {
    g_cur.store(0);
    g_track.store(true);
  }
  double t = -1;
  if (kumcat_fake_load_tree(doc.c_str()) != KUMCAT_OK ||
      (rescan && kumcat_scan("bench-user", "cfg-bench") != KUMCAT_OK)) {
    *err = kumcat_last_error();
  } else {
    g_peak.store(g_cur.load());
    double t0 = cpu_now();
      int32_t rc = kumcat_scan("bench-user", "cfg-bench");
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

// Arguments: number of files; 0 for a first scan (every file ADDED), 1 for a
// rescan (every file UNCHANGED).
void BM_Scan(benchmark::State& state) {
  const long files = state.range(0);
  const bool rescan = state.range(1) != 0;
  const std::string doc = tree_doc(files);
  double scan_cpu = 0, host_cpu = 0;
  std::string err;
  long long held = 0, vault_bytes = 0, collisions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    double t = one_scan(doc, files, rescan, false, &held, &vault_bytes, &collisions, &err);
    if (t < 0) {
      state.SkipWithError(err.c_str());
      break;
    }
    scan_cpu += t;
    host_cpu += host_only_pass(files, rescan);
    state.SetIterationTime(t);
    state.ResumeTiming();
  }
  if (one_scan(doc, files, rescan, true, &held, &vault_bytes, &collisions, &err) < 0) {
    state.SkipWithError(err.c_str());
    return;
  }
  const double n = (double)state.iterations() * files;
  state.counters["files_per_s"] = n / scan_cpu;
  state.counters["cpu_ns_per_file"] = scan_cpu * 1e9 / n;
  state.counters["host_ns_per_file"] = host_cpu * 1e9 / n;
  state.counters["lib_ns_per_file"] = (scan_cpu - host_cpu) * 1e9 / n;
  state.counters["lib_peak_B_per_file"] = (double)held / files;
  state.counters["vault_B_per_file"] = (double)vault_bytes / files;
  state.counters["key_collisions"] = (double)collisions;
}

BENCHMARK(BM_Scan)->ArgNames({"files", "rescan"})->Args({10000, 0})->Args({10000, 1})
    ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->ArgNames({"files", "rescan"})->Args({100000, 0})->Args({100000, 1})
    ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->ArgNames({"files", "rescan"})->Args({1000000, 0})->Args({1000000, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
