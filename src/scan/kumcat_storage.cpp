/*
 * kumcat_storage.cpp - host storages: a kumcat_storage record the host
 * registers under an id becomes a backend of the storage layer, so a scan
 * lists the host's folders page by page exactly as it lists the simulated
 * tree. The layer keeps its own rules (page size, guard records, cursors,
 * validation of every entry, cancel, open and close once per scan); this
 * adapter holds the host to the same rules for its own page record, turns
 * each host entry into a layer item (its path joined from the folder and the
 * name) and tells the layer which failures are folders that cannot be read.
 *
 * The slots are touched by kumcat_set_storage() and kumcat_shutdown(), which
 * run while no scan runs, and by the scan's calls into the layer.
 */
#include <string.h>

#include "ku_scan.h"
#include "kuffa.h"

/* The v1 layouts of the public storage records: their members in order,
 * naturally aligned, nothing after the last but the padding. */
namespace {
constexpr size_t v1_end(size_t last_offset, size_t last_size, size_t align) {
  return (last_offset + last_size + align - 1) / align * align;
}
}  // namespace
static_assert(KUMCAT_STORAGE_V1_SIZE == v1_end(offsetof(kumcat_storage, close), sizeof(void (*)(void*)),
                                               alignof(kumcat_storage)),
              "kumcat_storage v1 layout");
static_assert(sizeof(kumcat_storage_page) == v1_end(offsetof(kumcat_storage_page, cancel), sizeof(const int32_t*),
                                                    alignof(kumcat_storage_page)),
              "kumcat_storage_page v1 layout");
static_assert(sizeof(kumcat_storage_entry) == v1_end(offsetof(kumcat_storage_entry, backend_id), sizeof(const char*),
                                                     alignof(kumcat_storage_entry)),
              "kumcat_storage_entry v1 layout");
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(KUMCAT_STORAGE_V1_SIZE == 40 && sizeof(kumcat_storage_page) == 64 && sizeof(kumcat_storage_entry) == 56,
              "storage records v1 layout (64-bit)");
#elif defined(__arm__)
static_assert(KUMCAT_STORAGE_V1_SIZE == 20 && sizeof(kumcat_storage_page) == 32 && sizeof(kumcat_storage_entry) == 48,
              "storage records v1 layout (32-bit ARM)");
#endif

namespace {

const size_t kGuards = 16;
const int kSlotsMax = 64;

/* What open and list need of a host's record: every member up to list. */
const uint32_t kStorageNeeded = (uint32_t)(offsetof(kumcat_storage, list) + sizeof(((kumcat_storage*)0)->list));

struct host_slot {
  char id[40];
  kumcat_storage rec; /* the members the host's struct_size covers; the rest zero */
};

host_slot* g_slots[kSlotsMax];

/* The scratch of the page being listed, kept from page to page and freed
 * when the storage closes: the host's entry buffer (its cap and the guards),
 * the joined paths of its entries and their offsets. */
kumcat_storage_entry* g_entries;
size_t* g_offs; /* room for g_entries_room offsets */
size_t g_entries_room;
char* g_paths;
size_t g_paths_room;

/* Address-compared marker in the name of every guard entry. */
const char kGuardName[] = "\x01" "kumcat-guard";

void scratch_free(void) {
  ku_free(g_entries);
  g_entries = NULL;
  ku_free(g_offs);
  g_offs = NULL;
  g_entries_room = 0;
  ku_free(g_paths);
  g_paths = NULL;
  g_paths_room = 0;
}

void entry_init(kumcat_storage_entry* e) {
  memset(e, 0, sizeof *e);
  e->struct_size = (uint32_t)sizeof *e;
  e->size = -1;
  e->mtime_ms = -1;
}

void guard_init(kumcat_storage_entry* e) {
  entry_init(e);
  e->name = kGuardName;
}

/* The host's entry buffer for a page of cap entries: every entry fresh, the
 * guards after the first cap; NULL out of memory. */
kumcat_storage_entry* entry_buffer(size_t cap) {
  if (cap > SIZE_MAX / sizeof(kumcat_storage_entry) - kGuards) return NULL;
  const size_t room = cap + kGuards;
  if (g_entries_room < room) {
    ku_free(g_entries);
    ku_free(g_offs);
    g_entries_room = 0;
    g_entries = (kumcat_storage_entry*)ku_malloc(room * sizeof(kumcat_storage_entry));
    g_offs = (size_t*)ku_malloc(room * sizeof(size_t));
    if (g_entries == NULL || g_offs == NULL) return NULL;
    g_entries_room = room;
  }
  for (size_t i = 0; i < cap; i++) entry_init(&g_entries[i]);
  for (size_t i = cap; i < room; i++) guard_init(&g_entries[i]);
  return g_entries;
}

bool guards_intact(const kumcat_storage_entry* e, size_t cap) {
  kumcat_storage_entry guard;
  guard_init(&guard);
  for (size_t i = cap; i < cap + kGuards; i++)
    if (memcmp(&e[i], &guard, sizeof guard) != 0) return false;
  return true;
}

/* Length of the folder path as joined: "/" and the empty path join as "". */
size_t folder_len(const char* path) {
  size_t n = strlen(path);
  while (n > 0 && path[n - 1] == '/') n--;
  return n;
}

/* Joins every named entry's path, folder '/' name, into g_paths; the offset
 * of entry i's path is written into offs[i] (SIZE_MAX for a nameless one).
 * false out of memory. */
bool join_paths(const char* folder, const kumcat_storage_entry* e, size_t count, size_t* offs) {
  const size_t fl = folder_len(folder);
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    if (e[i].name == NULL) continue;
    const size_t nl = strlen(e[i].name);
    if (nl > SIZE_MAX - total - fl - 2) return false;
    total += fl + 1 + nl + 1;
  }
  if (total > g_paths_room) {
    char* p = (char*)ku_realloc(g_paths, total);
    if (p == NULL) return false;
    g_paths = p;
    g_paths_room = total;
  }
  size_t w = 0;
  for (size_t i = 0; i < count; i++) {
    offs[i] = SIZE_MAX;
    if (e[i].name == NULL) continue;
    const size_t nl = strlen(e[i].name);
    offs[i] = w;
    memcpy(g_paths + w, folder, fl);
    g_paths[w + fl] = '/';
    memcpy(g_paths + w + fl + 1, e[i].name, nl + 1);
    w += fl + 1 + nl + 1;
  }
  return true;
}

/* The layer's item for a host entry, its path at path (or "" for none). */
void fill_item(kuffa_item* it, const kumcat_storage_entry* e, const char* path) {
  it->fields = e->fields & (F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID);
  it->name = e->name;
  it->path = path;
  it->is_folder = e->is_folder != 0;
  it->year = e->year;
  it->size = e->size;
  it->mtime_ms = e->mtime_ms;
  it->title = e->title;
  it->backend_id = e->backend_id;
  it->locator = NULL;
}

/* ---- The backend functions ---------------------------------------------- */

int host_open(void* ctx, const char* config_json) {
  host_slot* s = static_cast<host_slot*>(ctx);
  int32_t rc = s->rec.open(s->rec.ctx, config_json);
  if (rc != 0)
    return kuffa_backend_fail(KUFFA_ERR_TRANSPORT, "storage '%s' open failed (%d)", s->id, (int)rc);
  return KUFFA_OK;
}

bool cancel_raised(const kuffa_page* page) {
  return page->cancel != NULL && __atomic_load_n(page->cancel, __ATOMIC_RELAXED) != 0;
}

/* Checks what the host made of its page against the page rules. */
int page_breach(const host_slot* s, const kumcat_storage_page& hp, const kumcat_storage_entry* entries,
                size_t cap) {
  if (!guards_intact(entries, cap))
    return kuffa_backend_fail(KUFFA_ERR_TRANSPORT, "storage '%s' wrote past its page of %lu entries", s->id,
                              (unsigned long)cap);
  if (hp.count > cap)
    return kuffa_backend_fail(KUFFA_ERR_TRANSPORT, "storage '%s' returned %lu entries for a page of %lu", s->id,
                              (unsigned long)hp.count, (unsigned long)cap);
  if (hp.more && (hp.next_cursor == NULL || hp.next_cursor[0] == '\0'))
    return kuffa_backend_fail(KUFFA_ERR_TRANSPORT, "storage '%s' set more without next_cursor", s->id);
  /* A listing that hands back the cursor it was given would never end. */
  if (hp.more && hp.cursor != NULL && strcmp(hp.cursor, hp.next_cursor) == 0)
    return kuffa_backend_fail(KUFFA_ERR_TRANSPORT, "storage '%s' gave the same cursor as next_cursor", s->id);
  return KUFFA_OK;
}

int list_page(host_slot* s, const char* path, kuffa_page* page) {
  const size_t cap = page->cap;
  kumcat_storage_entry* entries = entry_buffer(cap);
  if (entries == NULL) {
    kuffa_mark_out_of_memory();
    return kuffa_backend_fail(KUFFA_ERR_OOM, "out of memory (page of %lu)", (unsigned long)cap);
  }

  kumcat_storage_page hp;
  memset(&hp, 0, sizeof hp);
  hp.struct_size = (uint32_t)sizeof hp;
  hp.cursor = page->cursor;
  hp.entries = entries;
  hp.cap = cap;
  hp.cancel = page->cancel;
  const int32_t rc = s->rec.list(s->rec.ctx, path, &hp);
  if (rc != KUMCAT_STORAGE_OK && cancel_raised(page)) return KUFFA_ERR_CANCELLED;
  if (rc == KUMCAT_STORAGE_UNREADABLE) {
    kuffa_mark_unreadable();
    return kuffa_backend_fail(KUFFA_ERR_ACCESS, "storage '%s' cannot read %s", s->id, path);
  }
  if (rc != KUMCAT_STORAGE_OK)
    return kuffa_backend_fail(KUFFA_ERR_TRANSPORT, "storage '%s' failed listing %s (%d)", s->id, path,
                              (int)rc);
  hp.cursor = page->cursor; /* what it was given, whatever the host did to it */
  int r = page_breach(s, hp, entries, cap);
  if (r != KUFFA_OK) return r;

  /* The joined paths are placed first (their buffer may move while it
   * grows), then handed over as pointers. */
  if (!join_paths(path, entries, hp.count, g_offs)) {
    kuffa_mark_out_of_memory();
    return kuffa_backend_fail(KUFFA_ERR_OOM, "out of memory");
  }
  for (size_t i = 0; i < hp.count; i++)
    fill_item(&page->items[i], &entries[i], g_offs[i] == SIZE_MAX ? "" : g_paths + g_offs[i]);
  page->count = hp.count;
  page->more = hp.more ? 1 : 0;
  page->next_cursor = hp.more ? hp.next_cursor : NULL;
  return KUFFA_OK;
}

/* One page of the host's folder. A storage that failed, or broke a page
 * rule, also leaves a warning saying how (the scan's own message only says
 * that a listing failed). */
int host_list(void* ctx, const char* path, kuffa_page* page) {
  host_slot* s = static_cast<host_slot*>(ctx);
  const int r = list_page(s, path, page);
  if (r != KUFFA_OK && r != KUFFA_ERR_CANCELLED && !kuffa_list_unreadable() && !kuffa_list_out_of_memory()) {
    const char* why = kuffa_last_error();
    char shown[400];
    ku_printable(shown, sizeof shown, why, strlen(why));
    ku_add_warning("storage listing failed: %s", shown);
  }
  return r;
}

int host_locator(void*, const char*, char*, size_t) { return KUFFA_ERR_UNSUPPORTED; }

void host_close(void* ctx) {
  host_slot* s = static_cast<host_slot*>(ctx);
  scratch_free();
  if (s->rec.close) s->rec.close(s->rec.ctx);
}

/* ---- Slots ---------------------------------------------------------------- */

int slot_index(const char* id) {
  for (int i = 0; i < kSlotsMax; i++)
    if (g_slots[i] != NULL && strcmp(g_slots[i]->id, id) == 0) return i;
  return -1;
}

bool id_ok(const char* id) {
  const size_t n = strnlen(id, 33);
  if (n < 1 || n > 32) return false;
  for (size_t i = 0; i < n; i++) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(i > 0 && c == '-')) return false;
  }
  return true;
}

/* The record as the library keeps it: the members the host's size covers
 * whole (open and list always do, once checked); the others stay NULL. */
void copy_record(kumcat_storage* dst, const kumcat_storage* src) {
  memset(dst, 0, sizeof *dst);
  dst->ctx = src->ctx;
  dst->open = src->open;
  dst->list = src->list;
  if (src->struct_size >= offsetof(kumcat_storage, close) + sizeof src->close) dst->close = src->close;
  dst->struct_size = src->struct_size < sizeof *dst ? src->struct_size : (uint32_t)sizeof *dst;
}

int32_t remove_storage(const char* id) {
  const int i = slot_index(id);
  if (i < 0) return KUMCAT_OK;
  kuffa_unregister(id);
  ku_free(g_slots[i]);
  g_slots[i] = NULL;
  return KUMCAT_OK;
}

int32_t add_storage(const char* id, const kumcat_storage* storage) {
  const int i = slot_index(id);
  if (i >= 0) {
    copy_record(&g_slots[i]->rec, storage);
    return KUMCAT_OK;
  }
  int free_at = -1;
  for (int k = 0; k < kSlotsMax && free_at < 0; k++)
    if (g_slots[k] == NULL) free_at = k;
  if (free_at < 0 || kuffa_backend_count() >= kSlotsMax)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "storage registry full (%d)", kSlotsMax);
  host_slot* s = (host_slot*)ku_calloc(1, sizeof(host_slot));
  if (s == NULL) return ku_fail(KUMCAT_ERR_OOM, "%s", ku_errstr(KUMCAT_ERR_OOM));
  memcpy(s->id, id, strlen(id) + 1);
  copy_record(&s->rec, storage);
  kuffa_backend b;
  memset(&b, 0, sizeof b);
  b.struct_size = KUFFA_BACKEND_V1_SIZE;
  b.id = s->id;
  b.capabilities = CAP_META | CAP_IDS;
  b.ctx = s;
  b.open = host_open;
  b.list = host_list;
  b.locator = host_locator;
  b.close = host_close;
  const int r = kuffa_register(&b);
  if (r != KUFFA_OK) {
    ku_free(s);
    const int32_t code = r == KUFFA_ERR_OOM ? KUMCAT_ERR_OOM : KUMCAT_ERR_INVALID_ARG;
    return ku_fail(code, "%s", code == KUMCAT_ERR_OOM ? ku_errstr(KUMCAT_ERR_OOM) : kuffa_last_error());
  }
  g_slots[free_at] = s;
  return KUMCAT_OK;
}

int32_t set_storage(const char* id, const kumcat_storage* storage) {
  if (!id || !*id) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null storage id");
  if (strcmp(id, "fake") == 0)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "storage id \"fake\" is the simulated tree's");
  if (!id_ok(id)) return ku_fail(KUMCAT_ERR_INVALID_ARG, "storage id must match [a-z0-9][a-z0-9-]{0,31}");
  if (!storage) return remove_storage(id);
  if (storage->struct_size < kStorageNeeded)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "storage struct_size %u < %u (open and list)",
                   (unsigned)storage->struct_size, (unsigned)kStorageNeeded);
  if (!storage->open || !storage->list)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "storage record needs open and list");
  return add_storage(id, storage);
}

}  // namespace

void ku_host_storage_clear(void) {
  for (int i = 0; i < kSlotsMax; i++) {
    ku_free(g_slots[i]);
    g_slots[i] = NULL;
  }
  scratch_free();
}

KU_EXPORT int32_t kumcat_set_storage(const char* id, const kumcat_storage* storage) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  return set_storage(id, storage);
}
