/*
 * kuffa_codec.cpp - the listing codec: the current listing or stat result
 * rendered as JSON, and a listing refilled from such a document (each
 * element validated as a listed entry is).
 *
 * C-style code on purpose: every allocation goes through the ku_ allocation
 * shim (and yyjson through ku_json_alc()), nothing throws, and all state is
 * process-wide and unlocked.
 */
#include <string.h>
#include <yyjson.h>

#include "ku_toolkit.h"
#include "kuffa_int.h"

namespace {

// Selects what kuffa_result_json() returns: the listing, the stat result or the text in g_owned.
// The listing and stat result are rendered at the time of that call.
int g_kind = KUFFA__RES_LISTING;
// Stays allocated when g_kind moves on to another kind; only a replacement or
// kuffa__result_reset() frees it.
char* g_owned;
// Backs the pointer kuffa_result_json() returns for a rendered result, so that pointer dies at the
// next rendering or reset.
char* g_built;

/* ---- Rendering ----------------------------------------------------------- */

yyjson_mut_val* item_json(yyjson_mut_doc* d, const kuffa_item* it) {
  // yyjson keeps pointers to the added strings instead of copying them, so the item's texts must
  // stay alive until the document is written.
  yyjson_mut_val* o = yyjson_mut_obj(d);
  if (o == NULL) return NULL;
  uint32_t f = it->fields;
  // These five members are present for every entry. An unknown size or time is written as -1,
  // which json_opt_count() reads back as absent.
  bool ok = yyjson_mut_obj_add_str(d, o, "name", it->name ? it->name : "") &&
            yyjson_mut_obj_add_str(d, o, "path", it->path ? it->path : "") &&
            yyjson_mut_obj_add_bool(d, o, "folder", it->is_folder != 0) &&
            yyjson_mut_obj_add_sint(d, o, "size", (f & F_SIZE) ? it->size : -1) &&
            yyjson_mut_obj_add_sint(d, o, "mtime_ms", (f & F_MTIME) ? it->mtime_ms : -1);
  // Optional members are left out when unknown. A text needs both its bit and a pointer, as a
  // failed add would discard the whole rendering.
  if (ok && (f & F_TITLE) && it->title) ok = yyjson_mut_obj_add_str(d, o, "title", it->title);
  if (ok && (f & F_YEAR)) ok = yyjson_mut_obj_add_sint(d, o, "year", it->year);
  if (ok && (f & F_ID) && it->backend_id) ok = yyjson_mut_obj_add_str(d, o, "id", it->backend_id);
  if (ok && (f & F_LOCATOR) && it->locator) ok = yyjson_mut_obj_add_str(d, o, "locator", it->locator);
  return ok ? o : NULL;
}

yyjson_mut_val* listing_json(yyjson_mut_doc* d) {
  const kuffa__listing_view ls = kuffa__listing_now();
  yyjson_mut_val* o = yyjson_mut_obj(d);
  yyjson_mut_val* arr = yyjson_mut_arr(d);
  if (o == NULL || arr == NULL) return NULL;
  bool ok = yyjson_mut_obj_add_str(d, o, "backend", ls.backend) &&
            yyjson_mut_obj_add_str(d, o, "path", ls.path ? ls.path : "") &&
            yyjson_mut_obj_add_uint(d, o, "count", ls.count) &&
            yyjson_mut_obj_add_bool(d, o, "more", ls.more != 0) &&
            yyjson_mut_obj_add_sint(d, o, "rejected", ls.rejected) &&
            yyjson_mut_obj_add_val(d, o, "items", arr);
  // The array is already attached to the object and is filled in place. On failure nothing is
  // freed here, because the values belong to the document.
  for (size_t i = 0; ok && i < ls.count; i++) {
    yyjson_mut_val* it = item_json(d, &ls.items[i]);
    ok = it != NULL && yyjson_mut_arr_append(arr, it);
  }
  return ok ? o : NULL;
}

yyjson_mut_val* got_json(yyjson_mut_doc* d) {
  yyjson_mut_val* o = yyjson_mut_obj(d);
  if (o == NULL) return NULL;
  const kuffa_backend* b = kuffa__open_backend();
  bool ok = yyjson_mut_obj_add_str(d, o, "backend", b != NULL ? b->id : "");
  if (ok) {
    const kuffa_item* got = kuffa_got();
    // No stat result becomes a JSON null, while a NULL value here means that building failed.
    yyjson_mut_val* it = got != NULL ? item_json(d, got) : yyjson_mut_null(d);
    ok = it != NULL && yyjson_mut_obj_add_val(d, o, "item", it);
  }
  return ok ? o : NULL;
}

/* ---- Decoding ------------------------------------------------------------ */

/* A JSON integer that fits an int64. */
int json_i64(yyjson_val* v, int64_t* out) {
  if (yyjson_is_uint(v)) {
    uint64_t u = yyjson_get_uint(v);
    // yyjson tags non-negative integers as unsigned, so 9223372036854775808 reaches this test and
    // is refused instead of wrapping to a negative number.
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
  // *out is left untouched, so the caller must have set its default beforehand.
  if (v == NULL || yyjson_is_null(v)) return 1;
  if (!yyjson_is_str(v)) return 0;
  *out = yyjson_get_str(v);
  return 1;
}

/* null, -1 (both: absent) or a non-negative integer (present). */
int json_opt_count(yyjson_val* v, int64_t* out, uint32_t bit, uint32_t* fields) {
  if (v == NULL || yyjson_is_null(v)) return 1;
  int64_t n;
  // -1 passes but sets neither value nor bit; -2, 1.5 or "7" make the whole element a bad shape.
  if (!json_i64(v, &n) || n < -1) return 0;
  if (n >= 0) {
    *out = n;
    *fields |= bit;
  }
  return 1;
}

/* An optional text member: null, absent or a string, which sets bit. */
int json_opt_field(yyjson_val* v, const char** out, uint32_t bit, uint32_t* fields) {
  const char* s = NULL;
  if (!json_opt_str(v, &s)) return 0;
  // An empty string still counts as present and sets the bit.
  if (s != NULL) {
    *out = s;
    *fields |= bit;
  }
  return 1;
}

/* Fills a fresh item from one decoded element; 0 for a bad shape. The texts
 * point into the parsed document. */
int decode_entry(yyjson_val* e, kuffa_item* it) {
  // Must come first: the helpers below only OR bits into fields and leave absent members as they
  // are.
  kuffa__item_init(it);
  if (!yyjson_is_obj(e)) return 0;
  if (!json_opt_str(yyjson_obj_get(e, "name"), &it->name)) return 0;
  if (!json_opt_str(yyjson_obj_get(e, "path"), &it->path)) return 0;
  yyjson_val* v = yyjson_obj_get(e, "folder");
  if (v != NULL) {
    // Unlike the other members, an explicit null is refused here; only a missing "folder" keeps
    // the default.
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
  return json_opt_field(yyjson_obj_get(e, "title"), &it->title, F_TITLE, &it->fields) &&
         json_opt_field(yyjson_obj_get(e, "id"), &it->backend_id, F_ID, &it->fields) &&
         json_opt_field(yyjson_obj_get(e, "locator"), &it->locator, F_LOCATOR, &it->fields);
}

/* The items array of a decoded document (the root itself, or the root
 * object's "items") and its "path" string, NULL when it has none. */
yyjson_val* doc_items(yyjson_val* root, const char** doc_path) {
  *doc_path = NULL;
  // A scalar root is passed back too, and a missing "items" gives NULL; the caller's array check
  // refuses both.
  if (!yyjson_is_obj(root)) return root;
  yyjson_val* p = yyjson_obj_get(root, "path");
  if (yyjson_is_str(p)) *doc_path = yyjson_get_str(p);
  return yyjson_obj_get(root, "items");
}

}  // namespace

void kuffa__result_shows(int kind) { g_kind = kind; }

void kuffa__result_reset(void) {
  ku_free(g_owned);
  g_owned = NULL;
  ku_free(g_built);
  g_built = NULL;
  g_kind = KUFFA__RES_LISTING;
}

const char* kuffa_result_json(void) {
  // An owned kind with a NULL text falls through and renders the listing.
  if (g_kind == KUFFA__RES_OWNED && g_owned != NULL) return g_owned;
  ku_free(g_built);
  g_built = NULL;
  yyjson_mut_doc* d = yyjson_mut_doc_new(ku_json_alc());
  if (d == NULL) return "{}";
  yyjson_mut_val* root = g_kind == KUFFA__RES_GOT ? got_json(d) : listing_json(d);
  if (root != NULL) {
    yyjson_mut_doc_set_root(d, root);
    // With flags 0 the writer fails on invalid UTF-8, so one such text turns the whole result into
    // "{}". The output is a separate allocation and outlives the document.
    g_built = yyjson_mut_write_opts(d, 0, ku_json_alc(), NULL, NULL);
  }
  yyjson_mut_doc_free(d);
  return g_built != NULL ? g_built : "{}";
}

// Takes ownership of text, which must be releasable with ku_free(). Passing the pointer already
// held keeps it alive.
void kuffa__set_result_owned(char* text) {
  if (text != g_owned) ku_free(g_owned);
  g_owned = text;
  g_kind = KUFFA__RES_OWNED;
}

int kuffa_decode(const char* json) {
  // Runs before any check, so a failed decode does not leave the previous listing in place.
  kuffa__listing_clear(true);
  g_kind = KUFFA__RES_LISTING;
  if (json == NULL) return kuffa__fail(KUFFA_ERR_INVALID_ARG, "decode: NULL");
  yyjson_read_err err;
  // The cast only satisfies the signature: without the in-situ flag yyjson does not modify its
  // input.
  yyjson_doc* doc = yyjson_read_opts((char*)json, strlen(json), 0, ku_json_alc(), &err);
  if (doc == NULL) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "decode: not JSON");
  }
  const char* doc_path;
  yyjson_val* arr = doc_items(yyjson_doc_get_root(doc), &doc_path);
  if (!yyjson_is_arr(arr)) {
    yyjson_doc_free(doc);
    return kuffa__fail(KUFFA_ERR_INVALID_ARG, "decode: expected an items array");
  }
  if (kuffa__listing_start(doc_path ? doc_path : "", "decoded") != KUFFA_OK) {
    yyjson_doc_free(doc);
    return kuffa__fail(KUFFA_ERR_OOM, "out of memory");
  }

  const ku_listed_folder listed(doc_path);
  int r = KUFFA_OK;
  size_t idx, max;
  yyjson_val* e;
  yyjson_arr_foreach(arr, idx, max, e) {
    kuffa_item it;
    // A bad element does not fail the decode. It is counted and noted under KUFFA_OK with its
    // zero-based index, so a bad second element reads "rejected entry 1".
    if (!decode_entry(e, &it)) {
      kuffa__listing_count_rejected();
      kuffa__fail(KUFFA_OK, "rejected entry %lu: bad JSON shape", (unsigned long)idx);
      continue;
    }
    r = kuffa__listing_take(&it, listed);
    if (r != KUFFA_OK) break;
  }
  // Freed only after the loop, since each item's texts point into the document while
  // kuffa__listing_take() works on it.
  yyjson_doc_free(doc);
  if (r != KUFFA_OK) return kuffa__fail(r, "out of memory");
  return KUFFA_OK;
}
