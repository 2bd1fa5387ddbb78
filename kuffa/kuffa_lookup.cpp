/*
 * kuffa_lookup.cpp - single paths: joining a folder's path and an entry's
 * name, stat of one path through the open backend (its result validated and
 * held), and the backend's locator of a path.
 *
 * C-style code on purpose: every allocation goes through the ku_ allocation
 * shim, nothing throws, and all state is process-wide and unlocked.
 */
#include <string.h>

#include "ku_toolkit.h"
#include "kuffa_int.h"

namespace {

// Owned copy of the last item kuffa_get fetched; its contents count only while g_have_got is 1.
kuffa_item g_got;
int g_have_got;

char g_join[KUFFA_PATH_MAX + 1];
char g_loc[KUFFA_LOCATOR_MAX];

}  // namespace

void kuffa__got_free(void) {
  if (g_have_got) kuffa__item_free(&g_got);
  g_have_got = 0;
}

// The result lives in g_join, so the next successful join overwrites it; a refused join returns
// NULL and leaves the earlier text alone.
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
  // Trailing slashes are dropped so that exactly one separates the parts: "/a/" and "b" give
  // "/a/b", and both "/" and "" with "b" give "/b".
  size_t plen = strlen(parent);
  while (plen > 0 && parent[plen - 1] == '/') plen--;
  size_t nlen = strlen(name);
  // The limit leaves out the NUL, for which g_join has one extra byte.
  if (plen + 1 + nlen > KUFFA_PATH_MAX) {
    kuffa__fail(KUFFA_ERR_INVALID_ARG, "join: result longer than %d", KUFFA_PATH_MAX);
    return NULL;
  }
  memcpy(g_join, parent, plen);
  g_join[plen] = '/';
  memcpy(g_join + plen + 1, name, nlen + 1);
  return g_join;
}

// The previously held item is dropped before anything is checked, so after any failure kuffa_got()
// returns NULL.
int kuffa_get(const char* path, kuffa_item* out) {
  kuffa__got_free();
  kuffa__result_shows(KUFFA__RES_GOT);
  kuffa__cancel_clear();
  const kuffa_backend* b = kuffa__open_backend();
  if (b == NULL) return kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
  if (path == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "path is NULL");
  // kuffa_register clears stat when CAP_STAT is not declared, so this one test covers the
  // capability too.
  if (b->stat == NULL) return kuffa__fail(KUFFA_ERR_UNSUPPORTED, "backend '%s' cannot stat", b->id);

  kuffa_item it;
  kuffa__item_init(&it);
  int r = kuffa__describe(kuffa__map_code(b->stat(b->ctx, path, &it), "stat"), "stat", path);
  if (r != KUFFA_OK) return r;
  const char* why = NULL;
  if (!kuffa__validate(&it, NULL, 1, &why))
    return kuffa__fail(KUFFA_ERR_TRANSPORT, "stat returned an invalid item: %s", why ? why : "?");
  r = kuffa__item_copy(&g_got, &it);
  if (r != KUFFA_OK) return kuffa__fail(r, "out of memory");
  g_have_got = 1;
  if (out != NULL) {
    uint32_t n = out->struct_size;
    // The caller sets struct_size to the room it has; 0 or a larger size is taken as the v1 size.
    // The copy is shallow: the text pointers in out are those of g_got and die with it at the next
    // kuffa_get or kuffa_close.
    if (n == 0 || n > KUFFA_ITEM_V1_SIZE) n = KUFFA_ITEM_V1_SIZE;
    memcpy(out, &g_got, n);
    out->struct_size = n;
  }
  kuffa__clear_error();
  return KUFFA_OK;
}

const kuffa_item* kuffa_got(void) { return g_have_got ? &g_got : NULL; }

const char* kuffa_locator(const char* path) {
  // Emptied first, so a backend that reports success without writing anything is caught by the
  // empty check below.
  g_loc[0] = '\0';
  const kuffa_backend* b = kuffa__open_backend();
  if (b == NULL) {
    kuffa__fail(KUFFA_ERR_NOT_OPEN, "no open backend");
    return NULL;
  }
  if (path == NULL) {
    kuffa__fail(KUFFA_ERR_INVALID_ARG, "path is NULL");
    return NULL;
  }
  int code = b->locator(b->ctx, path, g_loc, sizeof g_loc);
  // Ends the text even if the backend filled the whole buffer, since the UTF-8 check reads up to a
  // NUL.
  g_loc[sizeof g_loc - 1] = '\0';
  if (kuffa__describe(kuffa__map_code(code, "locator"), "locator", path) != KUFFA_OK) {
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
