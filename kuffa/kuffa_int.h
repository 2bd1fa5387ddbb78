/*
 * kuffa_int.h - the storage layer's own internals: what its files share with
 * each other (the kuffa__ functions and the cancel flag), the calls only its
 * tests, fuzz targets and benchmarks make (inspection of the registry and the
 * listing, lookups, the listing codec), and the simulated backend's test
 * controls (capabilities, injected faults, call counters). The rest of the
 * library includes kuffa.h only; the layer's files and its tests include
 * this.
 *
 * The layer's files, by concern: kuffa_error.cpp (last-error channel and
 * codes), kuffa_items.cpp (items, their validation and accessors),
 * kuffa_registry.cpp (registry, open backend, cancel flag),
 * kuffa_listing.cpp (paged listing), kuffa_lookup.cpp (path join, stat,
 * locator), kuffa_codec.cpp (the listing codec), kuffa_fake.cpp (the
 * backend "fake").
 */
#ifndef KUFFA_INT_H
#define KUFFA_INT_H

#include <string.h>

#include "ku_entry_rule.h"
#include "kuffa.h"

/* ======================================================================
 * Shared between the layer's files
 * ====================================================================== */

/* ---- Last-error channel ------------------------------------------------ */
/* Records the formatted message with code and returns code. */
int kuffa__fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
/* Empties the last-error text and code. */
void kuffa__clear_error(void);
/* A backend result outside the code taxonomy becomes a transport failure
 * (recorded, naming op); any other code is returned as it is. */
int kuffa__map_code(int code, const char* op);
/* Gives a failure r the operation's own message ("<op> '<subject>':
 * <code name>") unless the backend already left a text with that same code;
 * returns r. */
int kuffa__describe(int r, const char* op, const char* subject);

/* ---- Items --------------------------------------------------------------- */
/* A fresh item: v1 size, no fields, size and mtime -1. */
static inline void kuffa__item_init(kuffa_item* it) {
  memset(it, 0, sizeof *it);
  it->struct_size = KUFFA_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}
/* The reason the item fails validation, or NULL when it passes (stat_mode:
 * a lookup result, not a listing entry): the entry rule over the item's
 * values. The name and the path are measured once; their lengths come back
 * through name_len and path_len (valid only when the item passes). Inline:
 * it runs for every listed entry. */
static inline const char* kuffa__entry_fault(const kuffa_item* it, const ku_listed_folder& listed, int stat_mode,
                                             size_t* name_len, size_t* path_len) {
  if (it == NULL) return "null item";
  const uint32_t f = it->fields;
  ku_entry_facts e;
  e.name = it->name;
  e.path = it->path;
  e.is_folder = it->is_folder;
  e.has_size = (f & F_SIZE) != 0;
  e.has_mtime = (f & F_MTIME) != 0;
  e.has_year = (f & F_YEAR) != 0;
  e.has_title = (f & F_TITLE) != 0;
  e.has_id = (f & F_ID) != 0;
  e.has_locator = (f & F_LOCATOR) != 0;
  e.size = it->size;
  e.mtime_ms = it->mtime_ms;
  e.year = it->year;
  e.title = it->title;
  e.id = it->backend_id;
  e.locator = it->locator;
  return ku_entry_fault(e, listed, stat_mode != 0, name_len, path_len);
}
/* The texts an owned copy of src keeps (name, path, and title, id and locator
 * where their field bit is set): lens[i] receives each one's size with its
 * NUL (0 for a text not kept), *total their sum. name_len and path_len, when
 * not SIZE_MAX, are the lengths of name and path already measured.
 * KUFFA_ERR_OOM for a text that must be kept but is NULL. */
int kuffa__item_texts(const kuffa_item* src, size_t name_len, size_t path_len, size_t lens[5], size_t* total);
/* Fills dst as the owned copy of src whose texts (name, path, title, id,
 * locator; NULL for one not kept) are the copies given. Inline: it runs for
 * every held entry. */
static inline void kuffa__item_set(kuffa_item* dst, const kuffa_item* src, const char* const copies[5]) {
  const uint32_t fields = src->fields & KUFFA_FIELDS_MASK;
  memset(dst, 0, sizeof *dst);
  dst->struct_size = KUFFA_ITEM_V1_SIZE;
  dst->fields = fields;
  dst->is_folder = src->is_folder;
  dst->size = (fields & F_SIZE) ? src->size : -1;
  dst->mtime_ms = (fields & F_MTIME) ? src->mtime_ms : -1;
  dst->year = (fields & F_YEAR) ? src->year : 0;
  dst->name = copies[0];
  dst->path = copies[1];
  dst->title = copies[2];
  dst->backend_id = copies[3];
  dst->locator = copies[4];
}
/* Fills dst as the owned copy of src whose texts (sizes from
 * kuffa__item_texts) are copied into block, name first. */
void kuffa__item_place(kuffa_item* dst, const kuffa_item* src, const size_t lens[5], char* block);
/* Owned copy of src in dst, its texts in one allocation that starts with the
 * name; KUFFA_ERR_OOM leaves dst zeroed. kuffa__item_free releases it. */
int kuffa__item_copy(kuffa_item* dst, const kuffa_item* src);
void kuffa__item_free(kuffa_item* it);

/* ---- Registry, open backend, cancel flag ------------------------------- */
/* The open backend's record, or NULL when none is open. */
const kuffa_backend* kuffa__open_backend(void);
/* The cancel flag that page fetches observe: only through the __atomic
 * builtins (relaxed), since kuffa_cancel() may write it from any thread. */
extern int32_t kuffa__cancel_flag;
static inline void kuffa__cancel_clear(void) { __atomic_store_n(&kuffa__cancel_flag, 0, __ATOMIC_RELAXED); }
static inline int kuffa__cancel_raised(void) { return __atomic_load_n(&kuffa__cancel_flag, __ATOMIC_RELAXED) != 0; }

/* ---- Listing ----------------------------------------------------------- */
/* Empties the listing. With keep_room the item array, the text blocks and
 * the entry buffer stay allocated for the next listing; without, they are
 * freed. */
void kuffa__listing_clear(bool keep_room);
/* Starts an empty listing of path (copied) from the backend named backend;
 * KUFFA_ERR_OOM (nothing recorded) when the copy fails. */
int kuffa__listing_start(const char* path, const char* backend);
/* Validates one entry and appends an owned copy; a rejected entry is
 * counted, kept (kuffa_rejected_entry) and recorded as a warning. Only lack
 * of memory fails. */
int kuffa__listing_take(const kuffa_item* e, const ku_listed_folder& listed);
/* Counts one entry rejected before it was an item (kuffa_rejected only). */
void kuffa__listing_count_rejected(void);
/* The page size back to its default. */
void kuffa__listing_reset(void);
/* What the listing holds, for rendering. */
struct kuffa__listing_view {
  const char* backend;
  const char* path; /* NULL when no listing was started */
  const kuffa_item* items;
  size_t count;
  int32_t more;
  int32_t rejected;
};
kuffa__listing_view kuffa__listing_now(void);

/* ---- Lookups ----------------------------------------------------------- */
/* Releases the held stat result. */
void kuffa__got_free(void);

/* ---- Listing codec ----------------------------------------------------- */
/* Which result kuffa_result_json() renders. */
enum { KUFFA__RES_LISTING = 0, KUFFA__RES_GOT = 1, KUFFA__RES_OWNED = 2 };
/* Makes kuffa_result_json() render the listing or the stat result. */
void kuffa__result_shows(int kind);
/* Frees the codec's texts; kuffa_result_json() renders the listing. */
void kuffa__result_reset(void);
/* Makes text (heap, taken over) what kuffa_result_json returns. */
void kuffa__set_result_owned(char* text);

/* ======================================================================
 * Called outside the layer only by its tests, fuzz targets and benchmarks
 * (some also by the layer's own files)
 * ====================================================================== */

/* ---- Codes, validation ------------------------------------------------- */
/* Short name of a code ("ok" .. "oom"; a negative code by its magnitude;
 * "unknown" outside the taxonomy). */
const char* kuffa_strerror(int code);
/* 1 when the item passes validation (stat_mode: a lookup result, not a
 * listing entry), else 0 with the reason in *out_reason when not NULL. */
int kuffa__validate(const kuffa_item* it, const char* listed_path, int stat_mode, const char** out_reason);

/* ---- Item accessors (NULL-tolerant; texts never NULL) ------------------ */
/* The entry's full path, or "". */
const char* kuffa_item_path(const kuffa_item* it);
/* Modification time in milliseconds with F_MTIME, else -1. */
int64_t kuffa_item_mtime_ms(const kuffa_item* it);
/* The field bits present (0 for NULL). */
uint32_t kuffa_item_fields(const kuffa_item* it);
/* The locator with F_LOCATOR, else "". */
const char* kuffa_item_locator(const kuffa_item* it);

/* ---- Registry ---------------------------------------------------------- */
/* The registered backend with that id, or NULL. */
const kuffa_backend* kuffa__find(const char* id);
/* Removes the backend (closing it when open); 0, or 1 when not registered. */
int kuffa__unregister(const char* id);
/* Id of the registered backend at index, or "" out of range. */
const char* kuffa_backend_id(int index);
/* Capability bits of the backend at index, or -1 out of range. */
int64_t kuffa_backend_caps(int index);

/* ---- Listing ----------------------------------------------------------- */
/* Entries asked of the backend per page, 1..65536 (default 256); the library
 * lists with the default, tests with pages small enough to see the paging. */
int kuffa_set_page_size(int n);
/* Lists path to its end, every page. */
int kuffa_list_all(const char* path);
/* Entries of the listing that validation rejected, the bad shapes of a
 * decode included. */
int32_t kuffa_rejected(void);

/* ---- Lookups ----------------------------------------------------------- */
/* Stats path through the open backend; a copy is held (kuffa_got) and, when
 * out is not NULL, copied into it up to its struct_size. */
int kuffa_get(const char* path, kuffa_item* out);
/* The item the last successful kuffa_get holds, or NULL. */
const kuffa_item* kuffa_got(void);
/* The backend's locator of path in a layer buffer, or NULL on failure. */
const char* kuffa_locator(const char* path);

/* ---- Listing codec ----------------------------------------------------- */
/* The current listing or stat result as JSON (a layer-owned text). */
const char* kuffa_result_json(void);
/* Refills the listing from a JSON document of the kuffa_result_json shape. */
int kuffa_decode(const char* json);

/* ---- Simulated backend: test controls ----------------------------------- */
enum {
  FAKE_OP_OPEN = 1,
  FAKE_OP_LIST = 2,
  FAKE_OP_LIST_NEXT = 3,
  FAKE_OP_STAT = 4,
  FAKE_OP_LOCATOR = 5,
  FAKE_OP_CANCEL_AT = 6
};
/* Sets the capability bits "fake" registers with (re-registers it if it is). */
int kuffa_fake_set_caps(uint32_t caps);
/* Makes operation op return value (0 clears it); op 0 clears every fault and
 * every call counter. For FAKE_OP_CANCEL_AT the value is the entry of the
 * next page at which the backend raises a cancel. */
int kuffa_fake_set_fault(int op, int value);
/* Calls of operation op since the counters were cleared, or -1 for an
 * unknown op. */
int64_t kuffa_fake_calls(int op);

#endif /* KUFFA_INT_H */
