// Allocation counting for fault-injection builds (see ku_alloc.h).
#include "ku_alloc.h"

#ifdef KUMCAT_FAULT_INJECTION
#include <atomic>

namespace {
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};

void* alc_malloc(void*, size_t n) { return ku_malloc(n); }
void* alc_realloc(void*, void* p, size_t, size_t n) { return ku_realloc(p, n); }
void alc_free(void*, void* p) { free(p); }
const yyjson_alc g_alc = {alc_malloc, alc_realloc, alc_free, nullptr};
}  // namespace

int ku_alloc_fail_now(void) {
  // fetch_add returns the value before the addition, so + 1 numbers the calls from 1. After
  // ku_alloc_fail_at(3) the third allocation alone fails and later ones go through again; with k
  // at 0 none fails.
  long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  long k = g_fail_at.load(std::memory_order_relaxed);
  return k > 0 && n == k;
}

void ku_alloc_fail_at(long k) {
  // Restarting the count makes k relative to this call.
  g_count.store(0, std::memory_order_relaxed);
  g_fail_at.store(k, std::memory_order_relaxed);
}

long ku_alloc_count(void) { return g_count.load(std::memory_order_relaxed); }

const yyjson_alc* ku_json_alc(void) { return &g_alc; }
#endif
