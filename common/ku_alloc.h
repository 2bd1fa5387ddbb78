/*
 * ku_alloc.h - the allocation shim used by every part of the library: the
 * core in src/ and the storage layer in kuffa/ both allocate through it.
 *
 * Normal builds call the C allocator directly. A build configured with
 * KUMCAT_FAULT_INJECTION counts allocations and can be told to fail the k-th
 * one, so tests can walk every allocation failure of a whole run.
 */
#ifndef KU_ALLOC_H
#define KU_ALLOC_H

#include <stddef.h>
#include <stdlib.h>
#include <yyjson.h>

#ifdef KUMCAT_FAULT_INJECTION
/* Defined in ku_alloc.cpp. Returns 1 when this allocation must fail. */
int ku_alloc_fail_now(void);
/* Arms failure of the k-th allocation from now (k >= 1); 0 disarms. */
void ku_alloc_fail_at(long k);
/* Allocations counted since the last ku_alloc_fail_at(). */
long ku_alloc_count(void);
/* The yyjson allocator that goes through the shim. */
const yyjson_alc* ku_json_alc(void);
#define KU_ALLOC_FAILS() ku_alloc_fail_now()
#else
static inline const yyjson_alc* ku_json_alc(void) { return NULL; }
#define KU_ALLOC_FAILS() 0
#endif

static inline void* ku_malloc(size_t n) { return KU_ALLOC_FAILS() ? NULL : malloc(n ? n : 1); }
static inline void* ku_calloc(size_t n, size_t sz) {
  return KU_ALLOC_FAILS() ? NULL : calloc(n ? n : 1, sz ? sz : 1);
}
static inline void* ku_realloc(void* p, size_t n) {
  return KU_ALLOC_FAILS() ? NULL : realloc(p, n ? n : 1);
}
static inline void ku_free(void* p) { free(p); }

#endif /* KU_ALLOC_H */
