/*
 * kuffa.cpp - the storage access layer: items and their validation, the
 * last-error channel, the backend registry and the open backend, paged
 * listing, path join and single-path lookups, and the listing codec.
 *
 * C-style code on purpose: every allocation goes through the ku_ allocation
 * shim (texts are copied and checked with the shared toolkit) (and yyjson through ku_json_alc()), nothing throws, and all state is
 * process-wide and unlocked. The one exception to "one caller at a time" is
 * the cancel flag, written by kuffa_cancel() from any thread.
 */
#include "kuffa_int.h"

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include "ku_toolkit.h"

/* The v1 layouts: each record is its fields in order, naturally aligned, and
 * nothing after the last one but the padding to the record's alignment. */
namespace {
constexpr size_t v1_end(size_t last_offset, size_t last_size, size_t align) {
  return (last_offset + last_size + align - 1) / align * align;
}
}  // namespace
static_assert(KUFFA_ITEM_V1_SIZE == v1_end(offsetof(kuffa_item, locator), sizeof(const char*), alignof(kuffa_item)),
              "kuffa_item v1 layout");
static_assert(KUFFA_BACKEND_V1_SIZE ==
                  v1_end(offsetof(kuffa_backend, close), sizeof(kuffa_close_fn), alignof(kuffa_backend)),
              "kuffa_backend v1 layout");
static_assert(KUFFA_PAGE_V1_SIZE ==
                  v1_end(offsetof(kuffa_page, cancel), sizeof(const int32_t*), alignof(kuffa_page)),
              "kuffa_page v1 layout");
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(KUFFA_ITEM_V1_SIZE == 72, "kuffa_item v1 layout (64-bit)");
static_assert(KUFFA_BACKEND_V1_SIZE == 72, "kuffa_backend v1 layout (64-bit)");
static_assert(KUFFA_PAGE_V1_SIZE == 64, "kuffa_page v1 layout (64-bit)");
#elif defined(__arm__)
static_assert(KUFFA_ITEM_V1_SIZE == 56, "kuffa_item v1 layout (32-bit ARM)");
static_assert(KUFFA_BACKEND_V1_SIZE == 36, "kuffa_backend v1 layout (32-bit ARM)");
static_assert(KUFFA_PAGE_V1_SIZE == 32, "kuffa_page v1 layout (32-bit ARM)");
#endif

namespace {

/* ======================================================================
 * Process-wide state
 * ====================================================================== */

const int kRegistryMax = 64;
const int kPageSizeDefault = 256;
const int kPageSizeMax = 65536;
const size_t kGuards = 16;

/* Which result kuffa_result_json() renders. */
enum { RES_LISTING = 0, RES_GOT = 1, RES_OWNED = 2 };

char g_err[1024];
int g_err_code;

kuffa_backend g_reg[kRegistryMax]; /* id of each entry is an owned copy */
int g_nreg;
int g_open = -1;
int32_t g_cancel; /* only through __atomic_* (relaxed) */

/* Where the texts of the held items live: a chain of blocks filled in order.
 * A new listing starts over in the first block, so a walk that lists folder
 * after folder reuses the same few blocks; they are freed when the backend
 * closes. */
struct text_block {
  text_block* next;
  size_t cap;
  size_t used;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
const size_t kTextBlockBytes = 16384 - sizeof(text_block);

struct text_arena {
  text_block* first;
  text_block* cur; /* every block after it is empty */

  /* Room for n bytes; NULL out of memory. */
  char* take(size_t n) {
    for (;;) {
      if (cur != NULL && cur->cap - cur->used >= n) {
        char* p = cur->data() + cur->used;
        cur->used += n;
        return p;
      }
      if (cur != NULL && cur->next != NULL) {
        cur = cur->next;
        continue;
      }
      const size_t cap = n > kTextBlockBytes ? n : kTextBlockBytes;
      if (cap > SIZE_MAX - sizeof(text_block)) return NULL;
      text_block* b = (text_block*)ku_malloc(sizeof(text_block) + cap);
      if (b == NULL) return NULL;
      b->next = NULL;
      b->cap = cap;
      b->used = 0;
      if (cur != NULL)
        cur->next = b;
      else
        first = b;
      cur = b;
    }
  }
  /* Every block empty again, kept for the next texts. */
  void rewind() {
    for (text_block* b = first; b != NULL; b = b->next) b->used = 0;
    cur = first;
  }
  void release() {
    while (first != NULL) {
      text_block* next = first->next;
      ku_free(first);
      first = next;
    }
    cur = NULL;
  }
};

/* One entry that validation rejected: the first bytes of its name (NULL
 * when it had none; its texts in the listing's blocks) and the reason. */
struct rejection {
  const char* name;
  const char* why;
  int cut; /* the name was longer than what is kept */
};
const size_t kRejectedNameMax = 256;

struct listing {
  kuffa_item* items; /* room for cap items, kept across listings */
  size_t count;
  size_t cap;
  int32_t rejected;
  rejection* rej; /* the rejected entries, in listing order; room kept */
  size_t nrej;
  size_t caprej;
  int unreadable; /* the last failed page was of a folder that cannot be read */
  int32_t more;
  char* cursor;
  char* path;
  int active;
  char backend[40];
  text_arena texts;
};
listing g_ls;
int g_page_size = kPageSizeDefault;
/* The entry buffer handed to the backend, kept from page to page: room for
 * g_page_room records (a page's cap and its guards). */
kuffa_item* g_page;
size_t g_page_room;

kuffa_item g_got;
int g_have_got;

char g_join[KUFFA_PATH_MAX + 1];
char g_loc[KUFFA_LOCATOR_MAX];

int g_kind = RES_LISTING;
char* g_owned;
char* g_built;

/* Address-compared marker in the name of every guard record of a page. */
const char kGuardText[] = "\x01" "kuffa-guard";

const char* const kCodeText[] = {"ok",        "no_backend",  "not_open",  "not_found",
                                 "access",    "transport",   "unsupported", "cancelled",
                                 "bad_config", "invalid_arg", "oom"};

void cancel_clear(void) { __atomic_store_n(&g_cancel, 0, __ATOMIC_RELAXED); }
int cancel_raised(void) { return __atomic_load_n(&g_cancel, __ATOMIC_RELAXED) != 0; }

/* ======================================================================
 * Items
 * ====================================================================== */

void item_init(kuffa_item* it) {
  memset(it, 0, sizeof *it);
  it->struct_size = KUFFA_ITEM_V1_SIZE;
  it->size = -1;
  it->mtime_ms = -1;
}

/* The stat result keeps all of its texts in one block that starts with its
 * name (see item_copy), so one free releases them. */
void item_free(kuffa_item* it) {
  ku_free((void*)it->name);
  memset(it, 0, sizeof *it);
}

/* The texts an owned copy of src keeps: name, path, and title, id and
 * locator where their field bit is set. lens[i] receives each one's size with
 * its NUL (0 for a text not kept), *total their sum. name_len and path_len,
 * when not SIZE_MAX, are the lengths of name and path already measured.
 * KUFFA_ERR_OOM for a text that must be kept but is NULL (the failure a copy
 * of NULL would be). */
int item_texts(const kuffa_item* src, size_t name_len, size_t path_len, size_t lens[5], size_t* total) {
  const uint32_t fields = src->fields & KUFFA_FIELDS_MASK;
  const char* texts[5] = {src->name, src->path, (fields & F_TITLE) ? src->title : NULL,
                          (fields & F_ID) ? src->backend_id : NULL,
                          (fields & F_LOCATOR) ? src->locator : NULL};
  if (texts[0] == NULL || texts[1] == NULL) return KUFFA_ERR_OOM;
  *total = 0;
  for (int i = 0; i < 5; i++) {
    lens[i] = 0;
    if (i >= 2 && texts[i] == NULL) {
      if ((i == 2 && (fields & F_TITLE)) || (i == 3 && (fields & F_ID)) || (i == 4 && (fields & F_LOCATOR)))
        return KUFFA_ERR_OOM;
      continue;
    }
    size_t known = i == 0 ? name_len : i == 1 ? path_len : SIZE_MAX;
    lens[i] = (known != SIZE_MAX ? known : strlen(texts[i])) + 1;
    *total += lens[i];
  }
  return KUFFA_OK;
}

/* Fills dst as the owned copy of src whose texts (name, path, title, id,
 * locator; NULL for one not kept) are the copies given. */
void item_set(kuffa_item* dst, const kuffa_item* src, const char* const copies[5]) {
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

/* Fills dst as the owned copy of src whose texts (sizes from item_texts) are
 * copied into block, name first. */
void item_place(kuffa_item* dst, const kuffa_item* src, const size_t lens[5], char* block) {
  const char* texts[5] = {src->name, src->path, src->title, src->backend_id, src->locator};
  const char* copies[5] = {NULL, NULL, NULL, NULL, NULL};
  char* w = block;
  for (int i = 0; i < 5; i++) {
    if (lens[i] == 0) continue;
    memcpy(w, texts[i], lens[i]);
    copies[i] = w;
    w += lens[i];
  }
  item_set(dst, src, copies);
}

/* Owned copy of src in dst; KUFFA_ERR_OOM leaves dst zeroed. The texts go
 * into one allocation, name first. */
int item_copy(kuffa_item* dst, const kuffa_item* src) {
  memset(dst, 0, sizeof *dst);
  size_t lens[5], total;
  if (item_texts(src, SIZE_MAX, SIZE_MAX, lens, &total) != KUFFA_OK) return KUFFA_ERR_OOM;
  char* block = (char*)ku_malloc(total);
  if (block == NULL) return KUFFA_ERR_OOM;
  item_place(dst, src, lens, block);
  return KUFFA_OK;
}

/* Length of s, and in *ascii whether every byte of it is below 0x80 (then it
 * is valid UTF-8 without a closer look). Words of eight bytes are tested at a
 * time, never past the terminating NUL. */
size_t text_scan(const char* s, int* ascii) {
  const size_t n = strlen(s);
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, s + i, 8);
    acc |= w;
  }
  if (i < n && n >= 8) {
    /* The last eight bytes, overlapping the words already seen. */
    uint64_t w;
    memcpy(&w, s + n - 8, 8);
    acc |= w;
  } else {
    for (; i < n; i++) acc |= (unsigned char)s[i];
  }
  *ascii = (acc & 0x8080808080808080ull) == 0;
  return n;
}

/* The UTF-8 test, kept out of line where it is the rare case (a text with
 * bytes above 0x7F, an optional field) so the hot path stays small. */
__attribute__((noinline)) int utf8_ok(const char* s) { return ku_utf8_valid(s); }

/* Length of the first n bytes of p without its trailing '/'. */
size_t trimmed_len(const char* p, size_t n) {
  while (n > 0 && p[n - 1] == '/') n--;
  return n;
}

/* The listed path as the self-loop test compares it: its text and its length
 * without trailing '/'. A NULL text skips the test. */
struct listed_path {
  const char* text;
  size_t len;
  explicit listed_path(const char* p) : text(p), len(p ? trimmed_len(p, strlen(p)) : 0) {}
};

/* The reason the item fails validation, or NULL when it passes. The tests
 * run in their fixed order; the name and the path are each measured once,
 * and their lengths handed back through name_len and path_len (valid only
 * when the item passes). */
const char* entry_fault(const kuffa_item* it, const listed_path& listed, int stat_mode, size_t* name_len,
                        size_t* path_len) {
  if (it == NULL) return "null item";
  const char* name = it->name;
  if (name == NULL) return "name is NULL";
  int ascii;
  const size_t nl = text_scan(name, &ascii);
  if (!stat_mode && nl == 0) return "empty name";
  if (name[0] == '.' && (nl == 1 || (nl == 2 && name[1] == '.'))) return "name is '.' or '..' (cycle)";
  if (memchr(name, '/', nl) != NULL) return "name contains '/'";
  if (!ascii && !utf8_ok(name)) return "name is not valid UTF-8";
  const char* path = it->path;
  if (path == NULL || path[0] == '\0') return "path is empty";
  const size_t pl = text_scan(path, &ascii);
  if (!ascii && !utf8_ok(path)) return "path is not valid UTF-8";
  if (!stat_mode && listed.text != NULL) {
    const size_t a = trimmed_len(path, pl);
    if (a == listed.len && memcmp(path, listed.text, a) == 0) return "path equals the listed folder (self-loop)";
  }
  if (it->is_folder != 0 && it->is_folder != 1) return "is_folder not 0/1";
  if ((it->fields & F_SIZE) && it->size < 0) return "F_SIZE with negative size";
  if ((it->fields & F_MTIME) && it->mtime_ms < 0) return "F_MTIME with negative mtime";
  if ((it->fields & F_YEAR) && (it->year < 1800 || it->year > 9999)) return "F_YEAR outside 1800..9999";
  if (it->fields & F_TITLE) {
    if (it->title == NULL) return "F_TITLE with NULL title";
    if (!utf8_ok(it->title)) return "title is not valid UTF-8";
  }
  if (it->fields & F_ID) {
    if (it->backend_id == NULL) return "F_ID with NULL id";
    if (!utf8_ok(it->backend_id)) return "id is not valid UTF-8";
  }
  if (it->fields & F_LOCATOR) {
    if (it->locator == NULL) return "F_LOCATOR with NULL locator";
    if (!utf8_ok(it->locator)) return "locator is not valid UTF-8";
  }
  *name_len = nl;
  *path_len = pl;
  return NULL;
}

const char* item_fault(const kuffa_item* it, const char* listed, int stat_mode) {
  size_t nl, pl;
  return entry_fault(it, listed_path(listed), stat_mode, &nl, &pl);
}

/* ======================================================================
 * Registry helpers
 * ====================================================================== */

int reg_index(const char* id) {
  if (id == NULL) return -1;
  for (int i = 0; i < g_nreg; i++)
    if (strcmp(g_reg[i].id, id) == 0) return i;
  return -1;
}

int id_ok(const char* id) {
  if (id == NULL) return 0;
  size_t n = strnlen(id, 33);
  if (n < 1 || n > 32) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = id[i];
    int alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(i > 0 && c == '-')) return 0;
  }
  return 1;
}

/* A backend result outside the code taxonomy becomes a transport failure. */
int map_code(int code, const char* op) {
  if ((unsigned)code > (unsigned)KUFFA_ERR_OOM)
    return kuffa__fail(KUFFA_ERR_TRANSPORT, "backend %s returned out-of-taxonomy code %d", op, code);
  return code;
}

/* Gives a failure the operation's own message unless the backend already
 * left a text with that same code. */
int describe(int r, const char* op, const char* subject) {
  if (r >= 1 && r <= KUFFA_ERR_OOM && g_err_code != r)
    kuffa__fail(r, "%s '%s': %s", op, subject ? subject : "", kuffa_strerror(r));
  return r;
}

/* ======================================================================
 * Listing
 * ====================================================================== */

/* Empties the listing. With keep_room the item array, the text blocks and
 * the entry buffer stay allocated for the next listing; without, they are
 * freed. */
void listing_clear(bool keep_room) {
  ku_free(g_ls.cursor);
  ku_free(g_ls.path);
  g_ls.cursor = NULL;
  g_ls.path = NULL;
  g_ls.count = 0;
  g_ls.rejected = 0;
  g_ls.nrej = 0;
  g_ls.unreadable = 0;
  g_ls.more = 0;
  g_ls.active = 0;
  g_ls.backend[0] = '\0';
  if (keep_room) {
    g_ls.texts.rewind();
    return;
  }
  ku_free(g_ls.items);
  g_ls.items = NULL;
  g_ls.cap = 0;
  ku_free(g_ls.rej);
  g_ls.rej = NULL;
  g_ls.caprej = 0;
  g_ls.texts.release();
  ku_free(g_page);
  g_page = NULL;
  g_page_room = 0;
}

void got_free(void) {
  if (g_have_got) item_free(&g_got);
  g_have_got = 0;
}

/* Keeps the rejected entry's name (its first kRejectedNameMax bytes) and
 * the reason, so the caller can say which entry it was. Only lack of memory
 * fails. */
int note_rejection(const kuffa_item* e, const char* why) {
  if (g_ls.nrej == g_ls.caprej) {
    size_t ncap = g_ls.caprej ? g_ls.caprej * 2 : 16;
    if (ncap < g_ls.caprej || ncap > SIZE_MAX / sizeof(rejection)) return KUFFA_ERR_OOM;
    rejection* p = (rejection*)ku_realloc(g_ls.rej, ncap * sizeof(rejection));
    if (p == NULL) return KUFFA_ERR_OOM;
    g_ls.rej = p;
    g_ls.caprej = ncap;
  }
  rejection* r = &g_ls.rej[g_ls.nrej];
  r->name = NULL;
  r->why = why;
  r->cut = 0;
  if (e != NULL && e->name != NULL) {
    const size_t n = strnlen(e->name, kRejectedNameMax + 1);
    const size_t keep = n > kRejectedNameMax ? kRejectedNameMax : n;
    char* copy = g_ls.texts.take(keep + 1);
    if (copy == NULL) return KUFFA_ERR_OOM;
    memcpy(copy, e->name, keep);
    copy[keep] = '\0';
    r->name = copy;
    r->cut = n > keep;
  }
  g_ls.nrej++;
  return KUFFA_OK;
}

/* Validates one entry and appends an owned copy, its texts in the listing's
 * blocks; rejections are counted, kept (kuffa_rejected_entry) and reported
 * as warnings. Only lack of memory fails. */
int listing_take(const kuffa_item* e, const listed_path& listed) {
  size_t name_len = 0, path_len = 0;
  const char* why = entry_fault(e, listed, 0, &name_len, &path_len);
  if (why != NULL) {
    if (note_rejection(e, why) != KUFFA_OK) return KUFFA_ERR_OOM;
    if (g_ls.rejected < INT32_MAX) g_ls.rejected++;
    kuffa__fail(KUFFA_OK, "rejected entry: %s", why);
    return KUFFA_OK;
  }
  if (g_ls.count == g_ls.cap) {
    size_t ncap = g_ls.cap ? g_ls.cap * 2 : 64;
    if (ncap < g_ls.cap || ncap > SIZE_MAX / sizeof(kuffa_item)) return KUFFA_ERR_OOM;
    kuffa_item* p = (kuffa_item*)ku_realloc(g_ls.items, ncap * sizeof(kuffa_item));
    if (p == NULL) return KUFFA_ERR_OOM;
    g_ls.items = p;
    g_ls.cap = ncap;
  }
  kuffa_item* dst = &g_ls.items[g_ls.count];
  if ((e->fields & (F_TITLE | F_ID | F_LOCATOR)) == 0) {
    /* Most entries: a name and a path, nothing else kept. */
    char* block = g_ls.texts.take(name_len + 1 + path_len + 1);
    if (block == NULL) return KUFFA_ERR_OOM;
    memcpy(block, e->name, name_len + 1);
    memcpy(block + name_len + 1, e->path, path_len + 1);
    const char* const copies[5] = {block, block + name_len + 1, NULL, NULL, NULL};
    item_set(dst, e, copies);
  } else {
    size_t lens[5], total;
    if (item_texts(e, name_len, path_len, lens, &total) != KUFFA_OK) return KUFFA_ERR_OOM;
    char* block = g_ls.texts.take(total);
    if (block == NULL) return KUFFA_ERR_OOM;
    item_place(dst, e, lens, block);
  }
  g_ls.count++;
  return KUFFA_OK;
}

/* The entry buffer for a page of cap entries, every record fresh and the
 * guards in place after the first cap; NULL out of memory. */
kuffa_item* page_buffer(size_t cap) {
  const size_t room = cap + kGuards;
  if (g_page_room < room) {
    ku_free(g_page);
    g_page_room = 0;
    g_page = (kuffa_item*)ku_calloc(room, sizeof(kuffa_item));
    if (g_page == NULL) return NULL;
    g_page_room = room;
  }
  for (size_t i = 0; i < room; i++) item_init(&g_page[i]);
  for (size_t i = cap; i < room; i++) g_page[i].name = kGuardText;
  return g_page;
}

/* Asks the open backend for one page at the listing's cursor, checks the page
 * contract and appends the valid entries. */
int fetch_page(void) {
  g_ls.unreadable = 0;
  if (cancel_raised()) return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled");
  size_t cap = (size_t)g_page_size;
  kuffa_item* buf = page_buffer(cap);
  if (buf == NULL) return kuffa__fail(KUFFA_ERR_OOM, "out of memory (page of %lu)", (unsigned long)cap);

  kuffa_page page;
  memset(&page, 0, sizeof page);
  page.struct_size = KUFFA_PAGE_V1_SIZE;
  page.cursor = g_ls.cursor;
  page.items = buf;
  page.cap = cap;
  page.count = 0;
  page.more = 0;
  page.next_cursor = NULL;
  page.cancel = &g_cancel;

  const kuffa_backend* b = &g_reg[g_open];
  int r = map_code(b->list(b->ctx, g_ls.path, &page), "list");
  if (r != KUFFA_OK) {
    if (r != KUFFA_ERR_ACCESS) g_ls.unreadable = 0;
    if (r == KUFFA_ERR_CANCELLED) return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled (backend)");
    return describe(r, "list", g_ls.path);
  }
  g_ls.unreadable = 0;
  if (cancel_raised()) return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled during page");
  for (size_t i = cap; i < cap + kGuards; i++) {
    if (buf[i].name != kGuardText)
      return kuffa__fail(KUFFA_ERR_TRANSPORT, "backend wrote past cap %lu", (unsigned long)cap);
  }
  if (page.count > cap) {
    return kuffa__fail(KUFFA_ERR_TRANSPORT, "backend returned %lu entries for cap %lu",
                       (unsigned long)page.count, (unsigned long)cap);
  }
  char* next = NULL;
  if (page.more) {
    if (page.next_cursor == NULL || page.next_cursor[0] == '\0')
      return kuffa__fail(KUFFA_ERR_TRANSPORT, "backend set more without next_cursor");
    next = ku_strdup(page.next_cursor);
    if (next == NULL) return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
  }

  const listed_path listed(g_ls.path);
  size_t count0 = g_ls.count;
  int32_t rejected0 = g_ls.rejected;
  size_t nrej0 = g_ls.nrej;
  for (size_t i = 0; i < page.count; i++) {
    if (cancel_raised()) {
      /* The page's texts stay in the blocks until the listing is cleared. */
      g_ls.count = count0;
      g_ls.rejected = rejected0;
      g_ls.nrej = nrej0;
      ku_free(next);
      return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled during copy");
    }
    r = listing_take(&buf[i], listed);
    if (r != KUFFA_OK) {
      ku_free(next);
      return kuffa__fail(r, "out of memory copying entries");
    }
  }
  ku_free(g_ls.cursor);
  g_ls.cursor = next;
  g_ls.more = page.more ? 1 : 0;
  return KUFFA_OK;
}

/* ======================================================================
 * Codec helpers
 * ====================================================================== */

yyjson_mut_val* item_json(yyjson_mut_doc* d, const kuffa_item* it) {
  yyjson_mut_val* o = yyjson_mut_obj(d);
  if (o == NULL) return NULL;
  uint32_t f = it->fields;
  bool ok = yyjson_mut_obj_add_str(d, o, "name", it->name ? it->name : "") &&
            yyjson_mut_obj_add_str(d, o, "path", it->path ? it->path : "") &&
            yyjson_mut_obj_add_bool(d, o, "folder", it->is_folder != 0) &&
            yyjson_mut_obj_add_sint(d, o, "size", (f & F_SIZE) ? it->size : -1) &&
            yyjson_mut_obj_add_sint(d, o, "mtime_ms", (f & F_MTIME) ? it->mtime_ms : -1);
  if (ok && (f & F_TITLE) && it->title) ok = yyjson_mut_obj_add_str(d, o, "title", it->title);
  if (ok && (f & F_YEAR)) ok = yyjson_mut_obj_add_sint(d, o, "year", it->year);
  if (ok && (f & F_ID) && it->backend_id) ok = yyjson_mut_obj_add_str(d, o, "id", it->backend_id);
  if (ok && (f & F_LOCATOR) && it->locator) ok = yyjson_mut_obj_add_str(d, o, "locator", it->locator);
  return ok ? o : NULL;
}

yyjson_mut_val* listing_json(yyjson_mut_doc* d) {
  yyjson_mut_val* o = yyjson_mut_obj(d);
  yyjson_mut_val* arr = yyjson_mut_arr(d);
  if (o == NULL || arr == NULL) return NULL;
  bool ok = yyjson_mut_obj_add_str(d, o, "backend", g_ls.backend) &&
            yyjson_mut_obj_add_str(d, o, "path", g_ls.path ? g_ls.path : "") &&
            yyjson_mut_obj_add_uint(d, o, "count", g_ls.count) &&
            yyjson_mut_obj_add_bool(d, o, "more", g_ls.more != 0) &&
            yyjson_mut_obj_add_sint(d, o, "rejected", g_ls.rejected) &&
            yyjson_mut_obj_add_val(d, o, "items", arr);
  for (size_t i = 0; ok && i < g_ls.count; i++) {
    yyjson_mut_val* it = item_json(d, &g_ls.items[i]);
    ok = it != NULL && yyjson_mut_arr_append(arr, it);
  }
  return ok ? o : NULL;
}

yyjson_mut_val* got_json(yyjson_mut_doc* d) {
  yyjson_mut_val* o = yyjson_mut_obj(d);
  if (o == NULL) return NULL;
  bool ok = yyjson_mut_obj_add_str(d, o, "backend", g_open >= 0 ? g_reg[g_open].id : "");
  if (ok) {
    yyjson_mut_val* it = g_have_got ? item_json(d, &g_got) : yyjson_mut_null(d);
    ok = it != NULL && yyjson_mut_obj_add_val(d, o, "item", it);
  }
  return ok ? o : NULL;
}

/* A JSON integer that fits an int64. */
int json_i64(yyjson_val* v, int64_t* out) {
  if (yyjson_is_uint(v)) {
    uint64_t u = yyjson_get_uint(v);
    if (u > (uint64_t)INT64_MAX) return 0;
    *out = (int64_t)u;
    return 1;
  }
  if (yyjson_is_sint(v)) {
    *out = yyjson_get_sint(v);
    return 1;
  }
  return 0;
}

/* null or a string; 0 for any other value. */
int json_opt_str(yyjson_val* v, const char** out) {
  if (v == NULL || yyjson_is_null(v)) return 1;
  if (!yyjson_is_str(v)) return 0;
  *out = yyjson_get_str(v);
  return 1;
}

/* null, -1 (both: absent) or a non-negative integer (present). */
int json_opt_count(yyjson_val* v, int64_t* out, uint32_t bit, uint32_t* fields) {
  if (v == NULL || yyjson_is_null(v)) return 1;
  int64_t n;
  if (!json_i64(v, &n) || n < -1) return 0;
  if (n >= 0) {
    *out = n;
    *fields |= bit;
  }
  return 1;
}

/* Fills a fresh item from one decoded element; 0 for a bad shape. The texts
 * point into the parsed document. */
int decode_entry(yyjson_val* e, kuffa_item* it) {
  item_init(it);
  if (!yyjson_is_obj(e)) return 0;
  if (!json_opt_str(yyjson_obj_get(e, "name"), &it->name)) return 0;
  if (!json_opt_str(yyjson_obj_get(e, "path"), &it->path)) return 0;
  yyjson_val* v = yyjson_obj_get(e, "folder");
  if (v != NULL) {
    if (!yyjson_is_bool(v)) return 0;
    it->is_folder = yyjson_get_bool(v) ? 1 : 0;
  }
  if (!json_opt_count(yyjson_obj_get(e, "size"), &it->size, F_SIZE, &it->fields)) return 0;
  if (!json_opt_count(yyjson_obj_get(e, "mtime_ms"), &it->mtime_ms, F_MTIME, &it->fields)) return 0;
  v = yyjson_obj_get(e, "year");
  if (v != NULL && !yyjson_is_null(v)) {
    int64_t y;
    if (!json_i64(v, &y) || y < -2147483647LL || y > 2147483647LL) return 0;
    it->year = (int32_t)y;
    it->fields |= F_YEAR;
  }
  const char* s = NULL;
  if (!json_opt_str(yyjson_obj_get(e, "title"), &s)) return 0;
  if (s != NULL) {
    it->title = s;
    it->fields |= F_TITLE;
    s = NULL;
  }
  if (!json_opt_str(yyjson_obj_get(e, "id"), &s)) return 0;
  if (s != NULL) {
    it->backend_id = s;
    it->fields |= F_ID;
    s = NULL;
  }
  if (!json_opt_str(yyjson_obj_get(e, "locator"), &s)) return 0;
  if (s != NULL) {
    it->locator = s;
    it->fields |= F_LOCATOR;
  }
  return 1;
}

}  // namespace

/* ======================================================================
 * Last-error channel, codes, version
 * ====================================================================== */

int kuffa__fail(int code, const char* fmt, ...) {
  /* Formatted aside first, so an argument may be the current text itself. */
  char tmp[sizeof g_err];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0) tmp[0] = '\0';
  memcpy(g_err, tmp, sizeof g_err);
  g_err_code = code;
  return code;
}

void kuffa__clear_error(void) {
  g_err[0] = '\0';
  g_err_code = 0;
}

const char* kuffa_last_error(void) { return g_err; }

int kuffa_last_code(void) { return g_err_code; }

const char* kuffa_strerror(int code) {
  long long m = code < 0 ? -(long long)code : (long long)code;
  return m <= KUFFA_ERR_OOM ? kCodeText[m] : "unknown";
}

const char* kuffa_version(void) { return "1.0.0"; }

/* ======================================================================
 * Validation
 * ====================================================================== */

int kuffa__validate(const kuffa_item* it, const char* listed_path, int stat_mode, const char** out_reason) {
  const char* why = item_fault(it, listed_path, stat_mode);
  if (why == NULL) return 1;
  if (out_reason != NULL) *out_reason = why;
  return 0;
}

int kuffa_validate_item(const kuffa_item* it, const char* listed_path) {
  const char* why = NULL;
  if (kuffa__validate(it, listed_path, 0, &why)) return KUFFA_OK;
  return kuffa__fail(KUFFA_ERR_INVALID_ARG, "item rejected: %s", why ? why : "?");
}

/* ======================================================================
 * Item accessors
 * ====================================================================== */

const char* kuffa_item_name(const kuffa_item* it) { return it && it->name ? it->name : ""; }
const char* kuffa_item_path(const kuffa_item* it) { return it && it->path ? it->path : ""; }
int32_t kuffa_item_is_folder(const kuffa_item* it) { return it ? it->is_folder : 0; }
int64_t kuffa_item_size(const kuffa_item* it) { return it && (it->fields & F_SIZE) ? it->size : -1; }
int64_t kuffa_item_mtime_ms(const kuffa_item* it) { return it && (it->fields & F_MTIME) ? it->mtime_ms : -1; }
int kuffa_item_has(const kuffa_item* it, uint32_t mask) {
  return it != NULL && mask != 0 && (it->fields & mask) == mask;
}
uint32_t kuffa_item_fields(const kuffa_item* it) { return it ? it->fields : 0; }
const char* kuffa_item_title(const kuffa_item* it) {
  return it && (it->fields & F_TITLE) && it->title ? it->title : "";
}
int32_t kuffa_item_year(const kuffa_item* it) { return it && (it->fields & F_YEAR) ? it->year : 0; }
const char* kuffa_item_backend_id(const kuffa_item* it) {
  return it && (it->fields & F_ID) && it->backend_id ? it->backend_id : "";
}
const char* kuffa_item_locator(const kuffa_item* it) {
  return it && (it->fields & F_LOCATOR) && it->locator ? it->locator : "";
}

/* ======================================================================
 * Registry and open backend
 * ====================================================================== */

int kuffa_register(const kuffa_backend* b) {
  if (b == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "register: NULL backend");
  if (b->struct_size < KUFFA_BACKEND_V1_SIZE)
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "register: struct_size %u < v1 size %u", b->struct_size,
                       KUFFA_BACKEND_V1_SIZE);
  if (!id_ok(b->id)) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
  if (b->open == NULL || b->list == NULL || b->locator == NULL || b->close == NULL)
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "register '%s': open/list/locator/close required", b->id);
  if (b->capabilities & ~KUFFA_CAPS_MASK)
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "register '%s': unknown capability bits 0x%x", b->id,
                       b->capabilities & ~KUFFA_CAPS_MASK);
  if ((b->capabilities & CAP_STAT) && b->stat == NULL)
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "register '%s': CAP_STAT without stat()", b->id);
  if (reg_index(b->id) >= 0) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "register: id '%s' already registered", b->id);
  if (g_nreg >= kRegistryMax) return kuffa__fail(KUFFA_ERR_OOM, "register: registry full (%d)", kRegistryMax);
  char* id = ku_strdup(b->id);
  if (id == NULL) return kuffa__fail(KUFFA_ERR_OOM, "out of memory");

  kuffa_backend* e = &g_reg[g_nreg];
  memcpy(e, b, KUFFA_BACKEND_V1_SIZE); /* a newer, longer record keeps only its v1 part */
  e->struct_size = KUFFA_BACKEND_V1_SIZE;
  e->id = id;
  if (!(e->capabilities & CAP_STAT)) e->stat = NULL;
  g_nreg++;
  kuffa__clear_error();
  return KUFFA_OK;
}

const kuffa_backend* kuffa__find(const char* id) {
  int i = reg_index(id);
  return i >= 0 ? &g_reg[i] : NULL;
}

int kuffa__unregister(const char* id) {
  int i = reg_index(id);
  if (i < 0) return 1;
  if (g_open == i)
    kuffa_close();
  else if (g_open > i)
    g_open--;
  ku_free((void*)g_reg[i].id);
  memmove(&g_reg[i], &g_reg[i + 1], (size_t)(g_nreg - i - 1) * sizeof g_reg[0]);
  g_nreg--;
  memset(&g_reg[g_nreg], 0, sizeof g_reg[0]);
  return 0;
}

void kuffa_reset(void) {
  kuffa_close();
  for (int i = 0; i < g_nreg; i++) ku_free((void*)g_reg[i].id);
  memset(g_reg, 0, sizeof g_reg);
  g_nreg = 0;
  g_page_size = kPageSizeDefault;
  ku_free(g_owned);
  g_owned = NULL;
  ku_free(g_built);
  g_built = NULL;
  g_kind = RES_LISTING;
  kuffa__clear_error();
}

int kuffa_backend_count(void) { return g_nreg; }

const char* kuffa_backend_id(int index) { return index >= 0 && index < g_nreg ? g_reg[index].id : ""; }

int64_t kuffa_backend_caps(int index) { return index >= 0 && index < g_nreg ? (int64_t)g_reg[index].capabilities : -1; }

int kuffa_open(const char* id, const char* config_json) {
  const char* cfg = config_json ? config_json : "{}";
  kuffa_close();
  cancel_clear();
  if (id == NULL) return kuffa__fail(KUFFA_ERR_NO_BACKEND, "no backend '%s'", "(null)");
  int i = reg_index(id);
  if (i < 0) return kuffa__fail(KUFFA_ERR_NO_BACKEND, "no backend '%s'", id);

  yyjson_read_err err;
  yyjson_doc* doc = yyjson_read_opts((char*)cfg, strlen(cfg), 0, ku_json_alc(), &err);
  if (doc == NULL && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
    return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
  bool is_obj = doc != NULL && yyjson_is_obj(yyjson_doc_get_root(doc));
  yyjson_doc_free(doc);
  if (!is_obj) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "config must be a JSON object");

  const kuffa_backend* b = &g_reg[i];
  int r = describe(map_code(b->open(b->ctx, cfg), "open"), "open", id);
  if (r != KUFFA_OK) return r;
  g_open = i;
  kuffa__clear_error();
  return KUFFA_OK;
}

void kuffa_close(void) {
  if (g_open >= 0) {
    const kuffa_backend* b = &g_reg[g_open];
    g_open = -1;
    b->close(b->ctx);
  }
  listing_clear(false);
  got_free();
  g_kind = RES_LISTING;
}

void kuffa_cancel(void) { __atomic_store_n(&g_cancel, 1, __ATOMIC_RELAXED); }

/* ======================================================================
 * Paged listing
 * ====================================================================== */

int kuffa_set_page_size(int n) {
  if (n < 1 || n > kPageSizeMax) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "page size must be 1..%d", kPageSizeMax);
  g_page_size = n;
  return KUFFA_OK;
}

int kuffa_list(const char* path) {
  listing_clear(true);
  g_kind = RES_LISTING;
  cancel_clear();
  if (g_open < 0) return kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
  if (path == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "path is NULL");
  if (strnlen(path, KUFFA_PATH_MAX + 1) > KUFFA_PATH_MAX) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "path too long");
  g_ls.path = ku_strdup(path);
  if (g_ls.path == NULL) return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
  g_ls.active = 1;
  snprintf(g_ls.backend, sizeof g_ls.backend, "%s", g_reg[g_open].id);
  kuffa__clear_error();
  int r = fetch_page();
  if (r != KUFFA_OK) g_ls.more = 0;
  return r;
}

int kuffa_list_next(void) {
  if (g_open < 0) return -kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
  if (!g_ls.active || !g_ls.more) return 0;
  int r = fetch_page();
  return r != KUFFA_OK ? -r : g_ls.more;
}

int kuffa_list_all(const char* path) {
  int r = kuffa_list(path);
  if (r != KUFFA_OK) return r;
  while (g_ls.active && g_ls.more) {
    if (g_open < 0) return kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
    r = fetch_page();
    if (r != KUFFA_OK) return r;
  }
  return KUFFA_OK;
}

int kuffa_more(void) { return g_ls.more; }

int kuffa_count(void) { return g_ls.count > (size_t)INT_MAX ? INT_MAX : (int)g_ls.count; }

const kuffa_item* kuffa_item_at(int index) {
  return index >= 0 && (size_t)index < g_ls.count ? &g_ls.items[index] : NULL;
}

int32_t kuffa_rejected(void) { return g_ls.rejected; }

int kuffa_rejected_entry(int index, const char** name, const char** reason, int* cut) {
  if (index < 0 || (size_t)index >= g_ls.nrej) return 0;
  const rejection* r = &g_ls.rej[index];
  if (name != NULL) *name = r->name;
  if (reason != NULL) *reason = r->why;
  if (cut != NULL) *cut = r->cut;
  return 1;
}

int kuffa_rejected_count(void) { return g_ls.nrej > (size_t)INT_MAX ? INT_MAX : (int)g_ls.nrej; }

void kuffa_mark_unreadable(void) { g_ls.unreadable = 1; }

int kuffa_list_unreadable(void) { return g_ls.unreadable; }

/* ======================================================================
 * Path join and lookups
 * ====================================================================== */

const char* kuffa_path_join(const char* parent, const char* name) {
  if (parent == NULL || name == NULL) {
    kuffa__fail(KUFFA_ERR_INVALID_ARG, "join: NULL argument");
    return NULL;
  }
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL) {
    kuffa__fail(KUFFA_ERR_INVALID_ARG, "join: name must be one segment, not '.', '..' or empty");
    return NULL;
  }
  if (!ku_utf8_valid(name) || !ku_utf8_valid(parent)) {
    kuffa__fail(KUFFA_ERR_INVALID_ARG, "join: not valid UTF-8");
    return NULL;
  }
  size_t plen = strlen(parent);
  while (plen > 0 && parent[plen - 1] == '/') plen--;
  size_t nlen = strlen(name);
  if (plen + 1 + nlen > KUFFA_PATH_MAX) {
    kuffa__fail(KUFFA_ERR_INVALID_ARG, "join: result longer than %d", KUFFA_PATH_MAX);
    return NULL;
  }
  memcpy(g_join, parent, plen);
  g_join[plen] = '/';
  memcpy(g_join + plen + 1, name, nlen + 1);
  return g_join;
}

int kuffa_get(const char* path, kuffa_item* out) {
  got_free();
  g_kind = RES_GOT;
  cancel_clear();
  if (g_open < 0) return kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
  if (path == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "path is NULL");
  const kuffa_backend* b = &g_reg[g_open];
  if (b->stat == NULL) return kuffa__fail(KUFFA_ERR_UNSUPPORTED, "backend '%s' cannot stat", b->id);

  kuffa_item it;
  item_init(&it);
  int r = describe(map_code(b->stat(b->ctx, path, &it), "stat"), "stat", path);
  if (r != KUFFA_OK) return r;
  const char* why = NULL;
  if (!kuffa__validate(&it, NULL, 1, &why))
    return kuffa__fail(KUFFA_ERR_TRANSPORT, "stat returned an invalid item: %s", why ? why : "?");
  r = item_copy(&g_got, &it);
  if (r != KUFFA_OK) return kuffa__fail(r, "out of memory");
  g_have_got = 1;
  if (out != NULL) {
    uint32_t n = out->struct_size;
    if (n == 0 || n > KUFFA_ITEM_V1_SIZE) n = KUFFA_ITEM_V1_SIZE;
    memcpy(out, &g_got, n);
    out->struct_size = n;
  }
  kuffa__clear_error();
  return KUFFA_OK;
}

const kuffa_item* kuffa_got(void) { return g_have_got ? &g_got : NULL; }

const char* kuffa_locator(const char* path) {
  g_loc[0] = '\0';
  if (g_open < 0) {
    kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
    return NULL;
  }
  if (path == NULL) {
    kuffa__fail(KUFFA_ERR_INVALID_ARG, "path is NULL");
    return NULL;
  }
  const kuffa_backend* b = &g_reg[g_open];
  int code = b->locator(b->ctx, path, g_loc, sizeof g_loc);
  g_loc[sizeof g_loc - 1] = '\0';
  if (describe(map_code(code, "locator"), "locator", path) != KUFFA_OK) {
    g_loc[0] = '\0';
    return NULL;
  }
  if (g_loc[0] == '\0' || !ku_utf8_valid(g_loc)) {
    g_loc[0] = '\0';
    kuffa__fail(KUFFA_ERR_TRANSPORT, "backend returned an empty or non-UTF-8 locator");
    return NULL;
  }
  kuffa__clear_error();
  return g_loc;
}

/* ======================================================================
 * Listing codec
 * ====================================================================== */

const char* kuffa_result_json(void) {
  if (g_kind == RES_OWNED && g_owned != NULL) return g_owned;
  ku_free(g_built);
  g_built = NULL;
  yyjson_mut_doc* d = yyjson_mut_doc_new(ku_json_alc());
  if (d == NULL) return "{}";
  yyjson_mut_val* root = g_kind == RES_GOT ? got_json(d) : listing_json(d);
  if (root != NULL) {
    yyjson_mut_doc_set_root(d, root);
    g_built = yyjson_mut_write_opts(d, 0, ku_json_alc(), NULL, NULL);
  }
  yyjson_mut_doc_free(d);
  return g_built != NULL ? g_built : "{}";
}

void kuffa__set_result_owned(char* text) {
  if (text != g_owned) ku_free(g_owned);
  g_owned = text;
  g_kind = RES_OWNED;
}

int kuffa_decode(const char* json) {
  listing_clear(true);
  g_kind = RES_LISTING;
  if (json == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "decode: NULL");
  yyjson_read_err err;
  yyjson_doc* doc = yyjson_read_opts((char*)json, strlen(json), 0, ku_json_alc(), &err);
  if (doc == NULL) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "decode: not JSON");
  }
  yyjson_val* root = yyjson_doc_get_root(doc);
  yyjson_val* arr = root;
  const char* doc_path = NULL;
  if (yyjson_is_obj(root)) {
    arr = yyjson_obj_get(root, "items");
    yyjson_val* p = yyjson_obj_get(root, "path");
    if (yyjson_is_str(p)) doc_path = yyjson_get_str(p);
  }
  if (!yyjson_is_arr(arr)) {
    yyjson_doc_free(doc);
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "decode: expected an items array");
  }
  g_ls.path = ku_strdup(doc_path ? doc_path : "");
  if (g_ls.path == NULL) {
    yyjson_doc_free(doc);
    return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
  }
  snprintf(g_ls.backend, sizeof g_ls.backend, "%s", "decoded");

  const listed_path listed(doc_path);
  int r = KUFFA_OK;
  size_t idx, max;
  yyjson_val* e;
  yyjson_arr_foreach(arr, idx, max, e) {
    kuffa_item it;
    if (!decode_entry(e, &it)) {
      if (g_ls.rejected < INT32_MAX) g_ls.rejected++;
      kuffa__fail(KUFFA_OK, "rejected entry %lu: bad JSON shape", (unsigned long)idx);
      continue;
    }
    r = listing_take(&it, listed);
    if (r != KUFFA_OK) break;
  }
  yyjson_doc_free(doc);
  if (r != KUFFA_OK) return kuffa__fail(r, "out of memory");
  return KUFFA_OK;
}
