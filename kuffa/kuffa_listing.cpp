/*
 * kuffa_listing.cpp - paged listing: a folder's entries fetched page by
 * page from the open backend, the page contract checked, every entry
 * validated and the valid ones held as owned copies, the rejected ones kept
 * by name and reason.
 *
 * C-style code on purpose: every allocation goes through the ku_ allocation
 * shim, nothing throws, and all state is process-wide and unlocked.
 */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "ku_grow.h"
#include "ku_toolkit.h"
#include "kuffa_int.h"

namespace {

const int kPageSizeDefault = 256;
const int kPageSizeMax = 65536;
const size_t kGuards = 16;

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
  int oom;        /* the last failed page (or listing) lost entries for want of memory */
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

/* Address-compared marker in the name of every guard record of a page. */
const char kGuardText[] = "\x01" "kuffa-guard";

/* Keeps the rejected entry's name (its first kRejectedNameMax bytes) and
 * the reason, so the caller can say which entry it was. Only lack of memory
 * fails. */
int note_rejection(const kuffa_item* e, const char* why) {
  if (!ku_room_for_one(&g_ls.rej, g_ls.nrej, &g_ls.caprej, 16)) return KUFFA_ERR_OOM;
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
  for (size_t i = 0; i < room; i++) kuffa__item_init(&g_page[i]);
  for (size_t i = cap; i < room; i++) g_page[i].name = kGuardText;
  return g_page;
}

/* Asks the open backend for one page at the listing's cursor, checks the page
 * contract and appends the valid entries. */
int fetch_page(void) {
  g_ls.unreadable = 0;
  g_ls.oom = 0;
  if (kuffa__cancel_raised()) return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled");
  size_t cap = (size_t)g_page_size;
  kuffa_item* buf = page_buffer(cap);
  if (buf == NULL) {
    g_ls.oom = 1;
    return kuffa__fail(KUFFA_ERR_OOM, "out of memory (page of %lu)", (unsigned long)cap);
  }

  kuffa_page page;
  memset(&page, 0, sizeof page);
  page.struct_size = KUFFA_PAGE_V1_SIZE;
  page.cursor = g_ls.cursor;
  page.items = buf;
  page.cap = cap;
  page.count = 0;
  page.more = 0;
  page.next_cursor = NULL;
  page.cancel = &kuffa__cancel_flag;

  const kuffa_backend* b = kuffa__open_backend();
  int r = kuffa__map_code(b->list(b->ctx, g_ls.path, &page), "list");
  if (r != KUFFA_OK) {
    if (r != KUFFA_ERR_ACCESS) g_ls.unreadable = 0;
    if (r != KUFFA_ERR_OOM) g_ls.oom = 0;
    if (r == KUFFA_ERR_CANCELLED) return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled (backend)");
    return kuffa__describe(r, "list", g_ls.path);
  }
  g_ls.unreadable = 0;
  g_ls.oom = 0;
  if (kuffa__cancel_raised()) return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled during page");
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
    if (next == NULL) {
      g_ls.oom = 1;
      return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
    }
  }

  const ku_listed_folder listed(g_ls.path);
  size_t count0 = g_ls.count;
  int32_t rejected0 = g_ls.rejected;
  size_t nrej0 = g_ls.nrej;
  for (size_t i = 0; i < page.count; i++) {
    if (kuffa__cancel_raised()) {
      /* The page's texts stay in the blocks until the listing is cleared. */
      g_ls.count = count0;
      g_ls.rejected = rejected0;
      g_ls.nrej = nrej0;
      ku_free(next);
      return kuffa__fail(KUFFA_ERR_CANCELLED, "cancelled during copy");
    }
    r = kuffa__listing_take(&buf[i], listed);
    if (r != KUFFA_OK) {
      ku_free(next);
      g_ls.oom = 1;
      return kuffa__fail(r, "out of memory copying entries");
    }
  }
  ku_free(g_ls.cursor);
  g_ls.cursor = next;
  g_ls.more = page.more ? 1 : 0;
  return KUFFA_OK;
}

}  // namespace

/* ======================================================================
 * Shared with the layer's other files
 * ====================================================================== */

void kuffa__listing_clear(bool keep_room) {
  ku_free(g_ls.cursor);
  ku_free(g_ls.path);
  g_ls.cursor = NULL;
  g_ls.path = NULL;
  g_ls.count = 0;
  g_ls.rejected = 0;
  g_ls.nrej = 0;
  g_ls.unreadable = 0;
  g_ls.oom = 0;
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

int kuffa__listing_start(const char* path, const char* backend) {
  g_ls.path = ku_strdup(path);
  if (g_ls.path == NULL) return KUFFA_ERR_OOM;
  snprintf(g_ls.backend, sizeof g_ls.backend, "%s", backend);
  return KUFFA_OK;
}

int kuffa__listing_take(const kuffa_item* e, const ku_listed_folder& listed) {
  size_t name_len = 0, path_len = 0;
  const char* why = kuffa__entry_fault(e, listed, 0, &name_len, &path_len);
  if (why != NULL) {
    if (note_rejection(e, why) != KUFFA_OK) return KUFFA_ERR_OOM;
    kuffa__listing_count_rejected();
    kuffa__fail(KUFFA_OK, "rejected entry: %s", why);
    return KUFFA_OK;
  }
  if (!ku_room_for_one(&g_ls.items, g_ls.count, &g_ls.cap, 64)) return KUFFA_ERR_OOM;
  kuffa_item* dst = &g_ls.items[g_ls.count];
  if ((e->fields & (F_TITLE | F_ID | F_LOCATOR)) == 0) {
    /* Most entries: a name and a path, nothing else kept. */
    char* block = g_ls.texts.take(name_len + 1 + path_len + 1);
    if (block == NULL) return KUFFA_ERR_OOM;
    memcpy(block, e->name, name_len + 1);
    memcpy(block + name_len + 1, e->path, path_len + 1);
    const char* const copies[5] = {block, block + name_len + 1, NULL, NULL, NULL};
    kuffa__item_set(dst, e, copies);
  } else {
    size_t lens[5], total;
    if (kuffa__item_texts(e, name_len, path_len, lens, &total) != KUFFA_OK) return KUFFA_ERR_OOM;
    char* block = g_ls.texts.take(total);
    if (block == NULL) return KUFFA_ERR_OOM;
    kuffa__item_place(dst, e, lens, block);
  }
  g_ls.count++;
  return KUFFA_OK;
}

void kuffa__listing_count_rejected(void) {
  if (g_ls.rejected < INT32_MAX) g_ls.rejected++;
}

void kuffa__listing_reset(void) { g_page_size = kPageSizeDefault; }

kuffa__listing_view kuffa__listing_now(void) {
  kuffa__listing_view v;
  v.backend = g_ls.backend;
  v.path = g_ls.path;
  v.items = g_ls.items;
  v.count = g_ls.count;
  v.more = g_ls.more;
  v.rejected = g_ls.rejected;
  return v;
}

/* ======================================================================
 * Paged listing
 * ====================================================================== */

int kuffa_set_page_size(int n) {
  if (n < 1 || n > kPageSizeMax) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "page size must be 1..%d", kPageSizeMax);
  g_page_size = n;
  return KUFFA_OK;
}

int kuffa_list(const char* path) {
  kuffa__listing_clear(true);
  kuffa__result_shows(KUFFA__RES_LISTING);
  kuffa__cancel_clear();
  const kuffa_backend* b = kuffa__open_backend();
  if (b == NULL) return kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
  if (path == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "path is NULL");
  if (strnlen(path, KUFFA_PATH_MAX + 1) > KUFFA_PATH_MAX) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "path too long");
  if (kuffa__listing_start(path, b->id) != KUFFA_OK) {
    g_ls.oom = 1;
    return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
  }
  g_ls.active = 1;
  kuffa__clear_error();
  int r = fetch_page();
  if (r != KUFFA_OK) g_ls.more = 0;
  return r;
}

int kuffa_list_next(void) {
  if (kuffa__open_backend() == NULL) return -kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
  if (!g_ls.active || !g_ls.more) return 0;
  int r = fetch_page();
  return r != KUFFA_OK ? -r : g_ls.more;
}

int kuffa_list_all(const char* path) {
  int r = kuffa_list(path);
  if (r != KUFFA_OK) return r;
  while (g_ls.active && g_ls.more) {
    if (kuffa__open_backend() == NULL) return kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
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

void kuffa_mark_out_of_memory(void) { g_ls.oom = 1; }

int kuffa_list_out_of_memory(void) { return g_ls.oom; }

int kuffa_list_unreadable(void) { return g_ls.unreadable; }
