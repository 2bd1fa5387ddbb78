/*
 * kuffa.h - the storage access layer: the library's only view of a folder
 * tree. Internal to the library; nothing declared here is exported.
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

/* ---- Last-error channel, codes, version -------------------------------- */
int kuffa__fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kuffa__clear_error(void);
const char* kuffa_last_error(void);
int kuffa_last_code(void);
const char* kuffa_strerror(int code);
const char* kuffa_version(void);

/* ---- Texts and validation ---------------------------------------------- */
char* kuffa__strdup(const char* s);
int kuffa__utf8_valid(const char* s);
int kuffa__validate(const kuffa_item* it, const char* listed_path, int stat_mode,
                    const char** out_reason);
int kuffa_validate_item(const kuffa_item* it, const char* listed_path);

/* ---- Item accessors (NULL-tolerant; texts never NULL) ------------------ */
const char* kuffa_item_name(const kuffa_item* it);
const char* kuffa_item_path(const kuffa_item* it);
int32_t kuffa_item_is_folder(const kuffa_item* it);
int64_t kuffa_item_size(const kuffa_item* it);
int64_t kuffa_item_mtime_ms(const kuffa_item* it);
int kuffa_item_has(const kuffa_item* it, uint32_t mask);
uint32_t kuffa_item_fields(const kuffa_item* it);
const char* kuffa_item_title(const kuffa_item* it);
int32_t kuffa_item_year(const kuffa_item* it);
const char* kuffa_item_backend_id(const kuffa_item* it);
const char* kuffa_item_locator(const kuffa_item* it);

/* ---- Registry and open backend ----------------------------------------- */
int kuffa_register(const kuffa_backend* b);
const kuffa_backend* kuffa__find(const char* id);
int kuffa__unregister(const char* id);
void kuffa_reset(void);
int kuffa_backend_count(void);
const char* kuffa_backend_id(int index);
int64_t kuffa_backend_caps(int index);
int kuffa_open(const char* id, const char* config_json);
void kuffa_close(void);
void kuffa_cancel(void);

/* ---- Paged listing ----------------------------------------------------- */
int kuffa_set_page_size(int n);
int kuffa_list(const char* path);
int kuffa_list_next(void);
int kuffa_list_all(const char* path);
int kuffa_more(void);
int kuffa_count(void);
const kuffa_item* kuffa_item_at(int index);
int32_t kuffa_rejected(void);

/* ---- Path join and lookups --------------------------------------------- */
const char* kuffa_path_join(const char* parent, const char* name);
int kuffa_get(const char* path, kuffa_item* out);
const kuffa_item* kuffa_got(void);
const char* kuffa_locator(const char* path);

/* ---- Listing codec ----------------------------------------------------- */
const char* kuffa_result_json(void);
void kuffa__set_result_owned(char* text);
int kuffa_decode(const char* json);

/* ---- Simulated storage tree: the backend "fake" ------------------------- */
enum {
  FAKE_OP_OPEN = 1,
  FAKE_OP_LIST = 2,
  FAKE_OP_LIST_NEXT = 3,
  FAKE_OP_STAT = 4,
  FAKE_OP_LOCATOR = 5,
  FAKE_OP_CANCEL_AT = 6
};
int kuffa_fake_register(void);
int kuffa_fake_load_tree(const char* json);
int kuffa_fake_set_caps(uint32_t caps);
int kuffa_fake_set_fault(int op, int value);
int64_t kuffa_fake_calls(int op);

#endif /* KUFFA_H */
