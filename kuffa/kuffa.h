/*
 * kuffa.h - the storage access layer: the library's only view of a folder
 * tree. This is what the rest of the library may call; the layer's own
 * helpers, the calls only its tests make and the simulated backend's test
 * controls are in kuffa_int.h.
 * Internal to the library; nothing declared here is exported.
 *
 * All layer state is process-wide and unlocked: calls must not overlap, except
 * kuffa_cancel(), which any thread may call at any time.
 */
#ifndef KUFFA_H
#define KUFFA_H

#include <stddef.h>
#include <stdint.h>

/* ---- Field bits of kuffa_item.fields ---------------------------------- */
#define F_SIZE    0x01u
#define F_MTIME   0x02u
#define F_TITLE   0x04u
#define F_YEAR    0x08u
#define F_ID      0x10u
#define F_LOCATOR 0x20u
#define KUFFA_FIELDS_MASK 0x3fu

/* ---- Capability bits of kuffa_backend.capabilities --------------------- */
#define CAP_STAT 0x02u
#define CAP_META 0x04u
#define CAP_IDS  0x08u
#define KUFFA_CAPS_MASK 0x1fu

/* ---- Result codes ------------------------------------------------------ */
enum {
  KUFFA_OK = 0,
  KUFFA_ERR_NO_BACKEND = 1,
  KUFFA_ERR_NOT_OPEN = 2,
  KUFFA_ERR_NOT_FOUND = 3,
  KUFFA_ERR_ACCESS = 4,
  KUFFA_ERR_TRANSPORT = 5,
  KUFFA_ERR_UNSUPPORTED = 6,
  KUFFA_ERR_CANCELLED = 7,
  KUFFA_ERR_BAD_CONFIG = 8,
  KUFFA_ERR_INVALID_ARG = 9,
  KUFFA_ERR_OOM = 10
};

/* Version-1 sizes of the versioned records: their natural size on the
 * platform (72, 72 and 64 bytes on 64-bit targets; 56, 36 and 32 on 32-bit
 * ARM). Every struct_size the layer writes, checks or copies by is one of
 * these. */
#define KUFFA_ITEM_V1_SIZE ((uint32_t)sizeof(struct kuffa_item))
#define KUFFA_BACKEND_V1_SIZE ((uint32_t)sizeof(struct kuffa_backend))
#define KUFFA_PAGE_V1_SIZE ((uint32_t)sizeof(struct kuffa_page))
#define KUFFA_PATH_MAX 4096
#define KUFFA_LOCATOR_MAX 8192

/* One directory entry. Texts of an item written by a backend belong to the
 * backend; items held by the layer own heap copies. */
typedef struct kuffa_item {
  uint32_t struct_size;
  uint32_t fields;
  const char* name;
  const char* path;
  int32_t is_folder;
  int32_t year;
  int64_t size;
  int64_t mtime_ms;
  const char* title;
  const char* backend_id;
  const char* locator;
} kuffa_item;

/* One page of a folder listing, handed to a backend's list(). */
typedef struct kuffa_page {
  uint32_t struct_size;
  const char* cursor;
  kuffa_item* items;
  size_t cap;
  size_t count;
  int32_t more;
  const char* next_cursor;
  const int32_t* cancel;
} kuffa_page;

typedef int (*kuffa_open_fn)(void* ctx, const char* config_json);
typedef int (*kuffa_list_fn)(void* ctx, const char* path, kuffa_page* page);
typedef int (*kuffa_stat_fn)(void* ctx, const char* path, kuffa_item* out);
typedef int (*kuffa_locator_fn)(void* ctx, const char* path, char* out, size_t size);
typedef void (*kuffa_close_fn)(void* ctx);

/* A storage backend: five functions and a context pointer. */
typedef struct kuffa_backend {
  uint32_t struct_size;
  const char* id;
  uint32_t capabilities;
  void* ctx;
  kuffa_open_fn open;
  kuffa_list_fn list;
  kuffa_stat_fn stat;
  kuffa_locator_fn locator;
  kuffa_close_fn close;
} kuffa_backend;

/* ---- Last-error channel ------------------------------------------------ */
/* Text of the layer's most recent failure (or rejection note); never NULL. */
const char* kuffa_last_error(void);
/* Code recorded with that text (KUFFA_OK for a rejection note). */
int kuffa_last_code(void);

/* ---- Item accessors (NULL-tolerant; texts never NULL) ------------------ */
/* The entry's name, or "". */
const char* kuffa_item_name(const kuffa_item* it);
/* 1 for a folder, 0 for a file (0 for NULL). */
int32_t kuffa_item_is_folder(const kuffa_item* it);
/* Size in bytes with F_SIZE, else -1. */
int64_t kuffa_item_size(const kuffa_item* it);
/* 1 when every bit of the non-zero mask is present, else 0. */
int kuffa_item_has(const kuffa_item* it, uint32_t mask);
/* The title with F_TITLE, else "". */
const char* kuffa_item_title(const kuffa_item* it);
/* The year with F_YEAR, else 0. */
int32_t kuffa_item_year(const kuffa_item* it);
/* The backend's id of the entry with F_ID, else "". */
const char* kuffa_item_backend_id(const kuffa_item* it);

/* ---- Registry and open backend ----------------------------------------- */
/* Validates and registers a backend (the record is copied, its id too). */
int kuffa_register(const kuffa_backend* b);
/* Removes the backend registered under id, closing it first when it is
 * open; 0, or 1 when no backend has that id. */
int kuffa_unregister(const char* id);
/* For a backend registered from outside the layer: records its own failure
 * text with code (as the layer's helpers do) and returns code, so the layer
 * keeps that text when the backend returns the same code. */
int kuffa_backend_fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3), cold));
/* Back to the state at load: closes the open backend, empties the registry,
 * restores the page size and frees the layer's result texts. */
void kuffa_reset(void);
/* Number of registered backends. */
int kuffa_backend_count(void);
/* Closes any open backend, clears the cancel flag and opens backend id with
 * its JSON object configuration (NULL means "{}"). */
int kuffa_open(const char* id, const char* config_json);
/* Closes the open backend (if any) and clears the listing and stat result. */
void kuffa_close(void);
/* Raises the cancel flag that page fetches observe; any thread, any time. */
void kuffa_cancel(void);

/* ---- Paged listing ----------------------------------------------------- */
/* Starts a new listing of path (the previous one is discarded) and loads its
 * first page; KUFFA_OK or a failure code. */
int kuffa_list(const char* path);
/* Loads the next page onto the listing: 1 more remain, 0 done, -code failed. */
int kuffa_list_next(void);
/* Non-zero while the listed folder has entries not yet loaded. */
int kuffa_more(void);
/* Entries loaded so far in the listing, all pages together. */
int kuffa_count(void);
/* The held entry at index, or NULL; valid until the listing is cleared or
 * grows. */
const kuffa_item* kuffa_item_at(int index);
/* The entries of the listing that validation rejected, in order:
 * kuffa_rejected_count() of them (pages already fetched; the bad shapes of
 * a decoded document are not among them). kuffa_rejected_entry gives the
 * index-th one:
 * *name its first 256 bytes as the backend gave them (not necessarily UTF-8;
 * NULL when it had no name), *cut 1 when the name was longer, *reason why it
 * was rejected; 1, or 0 (nothing written) out of range. The texts live as
 * the held items' texts do. Any out pointer may be NULL. */
int kuffa_rejected_count(void);
int kuffa_rejected_entry(int index, const char** name, const char** reason, int* cut);
/* A backend's list() calls kuffa_mark_unreadable() just before it returns
 * KUFFA_ERR_ACCESS for a folder that cannot be read (as opposed to a
 * storage that failed). kuffa_list_unreadable() is 1 when the last page
 * fetch failed that way, so the caller may skip the folder; any other
 * outcome of a page fetch makes it 0. */
void kuffa_mark_unreadable(void);
int kuffa_list_unreadable(void);
/* kuffa_list_out_of_memory() is 1 when the last listing or page fetch
 * failed because the library's own memory ran out (the layer's page
 * buffer, cursor or entry copies, or a backend that marked its
 * KUFFA_ERR_OOM with kuffa_mark_out_of_memory() because it is library code
 * itself), not because a backend reported a failure; any other outcome of a
 * page fetch makes it 0. */
void kuffa_mark_out_of_memory(void);
int kuffa_list_out_of_memory(void);

/* ---- Path join --------------------------------------------------------- */
/* parent + '/' + name in a layer buffer valid until the next join, or NULL
 * when the join is refused (bad name, invalid UTF-8, over KUFFA_PATH_MAX). */
const char* kuffa_path_join(const char* parent, const char* name);

/* ---- Simulated storage tree: the backend "fake" ------------------------- */
/* Registers (or registers again) the backend "fake". */
int kuffa_fake_register(void);
/* Replaces the tree that "fake" serves with the JSON document. */
int kuffa_fake_load_tree(const char* json);

#endif /* KUFFA_H */
