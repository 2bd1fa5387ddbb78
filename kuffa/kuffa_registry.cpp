/*
 * kuffa_registry.cpp - the backend registry, the one open backend and the
 * cancel flag.
 *
 * C-style code on purpose: every allocation goes through the ku_ allocation
 * shim (and yyjson through ku_json_alc()), nothing throws, and all state is
 * process-wide and unlocked. The one exception to "one caller at a time" is
 * the cancel flag, written by kuffa_cancel() from any thread.
 */
#include <string.h>
#include <yyjson.h>

#include "ku_toolkit.h"
#include "kuffa_int.h"

// fetch_page puts this flag's address in every page request, so a backend can poll it while it
// lists.
int32_t kuffa__cancel_flag;

namespace {

const int kRegistryMax = 64;

// Entries 0 to g_nreg - 1 are in use without gaps. Removing one shifts the later ones down, so an
// index or a pointer into the table does not outlast an unregister.
kuffa_backend g_reg[kRegistryMax]; /* id of each entry is an owned copy */
int g_nreg;
// Index of the open backend in g_reg, or -1 for none.
int g_open = -1;

int reg_index(const char* id) {
  if (id == NULL) return -1;
  for (int i = 0; i < g_nreg; i++)
    if (strcmp(g_reg[i].id, id) == 0) return i;
  return -1;
}

int id_ok(const char* id) {
  if (id == NULL) return 0;
  // Looking one byte past the limit of 32 is enough to tell that an id is too long.
  size_t n = strnlen(id, 33);
  if (n < 1 || n > 32) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = id[i];
    int alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // A dash is refused only in first place: "a-1" passes, "-a" does not.
    if (!alnum && !(i > 0 && c == '-')) return 0;
  }
  return 1;
}

}  // namespace

// Every check and the id copy come before the table is touched, so a refused registration leaves
// it as it was. struct_size is tested first because the fields read after it must lie within the
// caller's record.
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

int kuffa_unregister(const char* id) { return kuffa__unregister(id); }

// Returns 0 when the backend was removed and 1 when the id is unknown.
int kuffa__unregister(const char* id) {
  int i = reg_index(id);
  if (i < 0) return 1;
  // Closing comes first because kuffa_close still calls through this entry. An open backend
  // further up moves down with the shift: with g_open 3, removing entry 1 makes it 2.
  if (g_open == i)
    kuffa_close();
  else if (g_open > i)
    g_open--;
  ku_free((void*)g_reg[i].id);
  // With 4 entries and i at 1, the two after it move down; for the last entry the size is 0.
  memmove(&g_reg[i], &g_reg[i + 1], (size_t)(g_nreg - i - 1) * sizeof g_reg[0]);
  g_nreg--;
  // The vacated slot still holds a second pointer to the id that moved down, so it is wiped.
  memset(&g_reg[g_nreg], 0, sizeof g_reg[0]);
  return 0;
}

void kuffa_reset(void) {
  // The close callback is reached through g_reg, so this must run before the table is wiped.
  kuffa_close();
  for (int i = 0; i < g_nreg; i++) ku_free((void*)g_reg[i].id);
  memset(g_reg, 0, sizeof g_reg);
  g_nreg = 0;
  kuffa__listing_reset();
  kuffa__result_reset();
  kuffa__clear_error();
}

int kuffa_backend_count(void) { return g_nreg; }

const char* kuffa_backend_id(int index) { return index >= 0 && index < g_nreg ? g_reg[index].id : ""; }

int64_t kuffa_backend_caps(int index) { return index >= 0 && index < g_nreg ? (int64_t)g_reg[index].capabilities : -1; }

const kuffa_backend* kuffa__open_backend(void) { return g_open >= 0 ? &g_reg[g_open] : NULL; }

// The current backend is closed before the arguments are checked, so a failed open leaves none
// open. A NULL config counts as an empty object.
int kuffa_open(const char* id, const char* config_json) {
  const char* cfg = config_json ? config_json : "{}";
  kuffa_close();
  kuffa__cancel_clear();
  if (id == NULL) return kuffa__fail(KUFFA_ERR_NO_BACKEND, "no backend '%s'", "(null)");
  int i = reg_index(id);
  if (i < 0) return kuffa__fail(KUFFA_ERR_NO_BACKEND, "no backend '%s'", id);

  yyjson_read_err err;
  // Parsed only to check that the text is a JSON object; the backend receives the text itself.
  // Without the in-situ flag yyjson does not write to its input, which is why the const cast is
  // harmless.
  yyjson_doc* doc = yyjson_read_opts((char*)cfg, strlen(cfg), 0, ku_json_alc(), &err);
  if (doc == NULL && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
    return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
  bool is_obj = doc != NULL && yyjson_is_obj(yyjson_doc_get_root(doc));
  yyjson_doc_free(doc);
  if (!is_obj) return kuffa__fail(KUFFA_ERR_BAD_CONFIG, "config must be a JSON object");

  const kuffa_backend* b = &g_reg[i];
  int r = kuffa__describe(kuffa__map_code(b->open(b->ctx, cfg), "open"), "open", id);
  if (r != KUFFA_OK) return r;
  // Set only after open succeeded, so close is not called on a backend that failed to open.
  g_open = i;
  kuffa__clear_error();
  return KUFFA_OK;
}

void kuffa_close(void) {
  if (g_open >= 0) {
    const kuffa_backend* b = &g_reg[g_open];
    // Cleared before the callback, so a kuffa_close made from inside it does not call close a
    // second time.
    g_open = -1;
    b->close(b->ctx);
  }
  // Runs even when nothing was open, and gives back the listing's kept room and page buffer as
  // well as its entries.
  kuffa__listing_clear(false);
  kuffa__got_free();
  kuffa__result_shows(KUFFA__RES_LISTING);
}

// Relaxed order is enough because no other data is published through the flag.
void kuffa_cancel(void) { __atomic_store_n(&kuffa__cancel_flag, 1, __ATOMIC_RELAXED); }
