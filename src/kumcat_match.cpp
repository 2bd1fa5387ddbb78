// The catalogue service client: the title matcher, the is-movie question, the
// media-index tables (corrections and indexed keys) and the scan-completed
// message. Every request goes through ku_http_get.
//
// The two tables keep their entries in download order, duplicates included,
// and answer lookups through a hash index built as each table is loaded; the
// index holds the first entry of every key, so the first entry wins exactly as
// a scan in table order would find it.
#include "ku_internal.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

/* ---- Hash index over a table of texts --------------------------------- */

struct hslot {
  uint64_t hash;
  size_t idx1;  // entry index + 1; 0 marks an empty slot
};

struct hindex {
  hslot* slots;
  size_t cap;  // 0 or a power of two
  size_t used;
};

uint64_t text_hash(const char* s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

void hindex_free(hindex* x) {
  ku_free(x->slots);
  x->slots = nullptr;
  x->cap = 0;
  x->used = 0;
}

void hindex_clear(hindex* x) {
  if (x->slots) memset(x->slots, 0, x->cap * sizeof(hslot));
  x->used = 0;
}

void hindex_place(hslot* slots, size_t cap, uint64_t h, size_t idx1) {
  size_t mask = cap - 1;
  size_t i = static_cast<size_t>(h) & mask;
  while (slots[i].idx1) i = (i + 1) & mask;
  slots[i].hash = h;
  slots[i].idx1 = idx1;
}

// Makes room for one more key (load factor at most one half). 0 or -1.
int hindex_reserve(hindex* x) {
  if ((x->used + 1) * 2 <= x->cap) return 0;
  size_t ncap = x->cap ? x->cap * 2 : 256;
  if (ncap < x->cap || ncap > SIZE_MAX / sizeof(hslot)) return -1;
  hslot* ns = static_cast<hslot*>(ku_calloc(ncap, sizeof(hslot)));
  if (!ns) return -1;
  for (size_t i = 0; i < x->cap; i++) {
    if (x->slots[i].idx1) hindex_place(ns, ncap, x->slots[i].hash, x->slots[i].idx1);
  }
  ku_free(x->slots);
  x->slots = ns;
  x->cap = ncap;
  return 0;
}

// Finds the entry whose key equals s[0..n); key_of(i, &len) gives entry i's
// key. Returns the entry index + 1, or 0.
template <typename KeyOf>
size_t hindex_find(const hindex* x, uint64_t h, const char* s, size_t n, KeyOf key_of) {
  if (!x->cap) return 0;
  size_t mask = x->cap - 1;
  for (size_t i = static_cast<size_t>(h) & mask; x->slots[i].idx1; i = (i + 1) & mask) {
    if (x->slots[i].hash != h) continue;
    size_t klen = 0;
    const char* k = key_of(x->slots[i].idx1 - 1, &klen);
    if (klen == n && memcmp(k, s, n) == 0) return x->slots[i].idx1;
  }
  return 0;
}

// Indexes entry idx under key s[0..n) unless an earlier entry has that key.
// The caller has reserved room.
template <typename KeyOf>
void hindex_add_first(hindex* x, const char* s, size_t n, size_t idx, KeyOf key_of) {
  uint64_t h = text_hash(s, n);
  if (hindex_find(x, h, s, n, key_of)) return;
  hindex_place(x->slots, x->cap, h, idx + 1);
  x->used++;
}

/* ---- The two tables ---------------------------------------------------- */

struct corr_entry {
  char* hash;
  char* imdb;
  size_t hash_len;
};

struct indexed_key {
  char* key;
  size_t len;
};

corr_entry* s_corr = nullptr;
size_t s_ncorr = 0;
size_t s_capcorr = 0;
hindex s_corr_index = {nullptr, 0, 0};

indexed_key* s_indexed = nullptr;
size_t s_nindexed = 0;
size_t s_capindexed = 0;
hindex s_indexed_index = {nullptr, 0, 0};

const char* corr_key_of(size_t i, size_t* len) {
  *len = s_corr[i].hash_len;
  return s_corr[i].hash;
}

const char* indexed_key_of(size_t i, size_t* len) {
  *len = s_indexed[i].len;
  return s_indexed[i].key;
}

// Grows a table to hold one more entry: first allocation first_cap, then
// doubling. 0 or -1.
template <typename T>
int table_reserve(T** arr, size_t n, size_t* cap, size_t first_cap) {
  if (n < *cap) return 0;
  size_t ncap = *cap ? *cap * 2 : first_cap;
  if (ncap < *cap || ncap > SIZE_MAX / sizeof(T)) return -1;
  T* na = static_cast<T*>(ku_realloc(*arr, ncap * sizeof(T)));
  if (!na) return -1;
  *arr = na;
  *cap = ncap;
  return 0;
}

void indexed_keys_free(void) {
  for (size_t i = 0; i < s_nindexed; i++) ku_free(s_indexed[i].key);
  s_nindexed = 0;
}

/* ---- Helpers ----------------------------------------------------------- */

// Parses a body with strict JSON; *oom is set when the parse failed for lack
// of memory rather than because of the text.
yyjson_doc* parse_body(const kubuf* body, bool* oom) {
  *oom = false;
  yyjson_read_err err;
  memset(&err, 0, sizeof err);
  if (!body->p) return nullptr;
  yyjson_doc* doc = yyjson_read_opts(body->p, body->n, 0, ku_json_alc(), &err);
  if (!doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) *oom = true;
  return doc;
}

// Requests url and parses its body: KUMCAT_OK with *doc the parsed body, or
// NULL when it is not JSON; a failed request or lack of memory gives its code.
int32_t fetch_json(const char* url, yyjson_doc** doc) {
  *doc = nullptr;
  kubuf body = {nullptr, 0, 0};
  int32_t rc = ku_http_get(url, &body);
  if (rc != KUMCAT_OK) {
    ku_buf_free(&body);
    return rc;
  }
  bool oom = false;
  *doc = parse_body(&body, &oom);
  ku_buf_free(&body);
  return !*doc && oom ? KUMCAT_ERR_OOM : KUMCAT_OK;
}

void json_text_free(char* p) {
  const yyjson_alc* alc = ku_json_alc();
  if (!p) return;
  if (alc)
    alc->free(alc->ctx, p);
  else
    free(p);
}

// Overwrites a buffer that held a credential.
void wipe(void* p, size_t n) {
  if (!p) return;
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

void free_secret(char* s) {
  if (!s) return;
  wipe(s, strlen(s));
  free(s);
}

}  // namespace

/* ======================================================================
 * Title matcher and is-movie question
 * ====================================================================== */

// Concatenates the texts into out (size bytes), cut at size - 1 bytes as a
// bounded printf of "%s%s..." would cut it; these URLs are built for every
// file, so without the format parser.
static void url_concat(char* out, size_t size, std::initializer_list<const char*> parts) {
  size_t n = 0;
  for (const char* p : parts) {
    size_t len = strlen(p);
    if (len > size - 1 - n) len = size - 1 - n;
    memcpy(out + n, p, len);
    n += len;
  }
  out[n] = '\0';
}

int32_t ku_match_file(const char* name_for_lookup, int32_t* is_tv_out, char** imdb_out) {
  if (imdb_out) *imdb_out = nullptr;
  if (is_tv_out) *is_tv_out = -1;
  if (!name_for_lookup || !name_for_lookup[0]) {
    ku_set_error("empty lookup name");
    return KUMCAT_ERR_INVALID_ARG;
  }
  if (!imdb_out) {
    ku_set_error("null imdb output");
    return KUMCAT_ERR_INVALID_ARG;
  }

  char* escaped = ku_query_escape(name_for_lookup);
  if (!escaped) return KUMCAT_ERR_OOM;
  char host[256];
  {
    ku_guard g;
    memcpy(host, kumcat_state.matcher_host, sizeof host);
  }
  host[sizeof host - 1] = '\0';
  if (!host[0]) {
    free(escaped);
    ku_set_error("matcher host not set");
    return KUMCAT_ERR_NO_IO;
  }
  char url[1024];
  url_concat(url, sizeof url, {host, "/api/lookup?id=", escaped, "&read=true&version=v2"});
  free(escaped);

  kubuf body = {nullptr, 0, 0};
  int64_t status = 0;
  int32_t rc = ku_http_get_status(url, &body, &status);
  if (rc != KUMCAT_OK) {
    ku_buf_free(&body);
    if (rc == KUMCAT_ERR_TRANSPORT) return KUMCAT_ERR_MATCHER_DOWN;
    if (rc == KUMCAT_ERR_HTTP) return status == 404 ? KUMCAT_ERR_NO_MATCH : KUMCAT_ERR_HTTP;
    return rc;
  }

  bool oom = false;
  yyjson_doc* doc = parse_body(&body, &oom);
  ku_buf_free(&body);
  if (!doc) return oom ? KUMCAT_ERR_OOM : KUMCAT_ERR_NO_MATCH;

  rc = KUMCAT_ERR_NO_MATCH;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(root)) {
    yyjson_val* id = yyjson_obj_get(root, "imDbId");
    const char* id_text = yyjson_get_str(id);
    // An id is handed on as a C text; one that is empty as such is no match.
    if (id_text && id_text[0]) {
      int32_t tv = -1;
      yyjson_val* flag = yyjson_obj_get(root, "isTVShow");
      if (yyjson_is_bool(flag)) tv = yyjson_get_bool(flag) ? 1 : 0;
      char* copy = ku_strndup(id_text, strlen(id_text));
      if (!copy) {
        rc = KUMCAT_ERR_OOM;
      } else {
        if (is_tv_out) *is_tv_out = tv;
        *imdb_out = copy;
        rc = KUMCAT_OK;
      }
    }
  }
  yyjson_doc_free(doc);
  return rc;
}

int32_t ku_is_movie(const char* imdb_id, int32_t* is_movie_out) {
  if (is_movie_out) *is_movie_out = 1;
  if (!imdb_id || !imdb_id[0]) {
    ku_set_error("empty imdb id");
    return KUMCAT_ERR_INVALID_ARG;
  }
  if (!is_movie_out) {
    ku_set_error("null is-movie output");
    return KUMCAT_ERR_INVALID_ARG;
  }
  char* escaped = ku_query_escape(imdb_id);
  if (!escaped) return KUMCAT_ERR_OOM;
  char url[512];
  url_concat(url, sizeof url, {KU_ACCOUNT_BASE_URL "/api/AAA/IsMovie?imdbId=", escaped});
  free(escaped);

  kubuf body = {nullptr, 0, 0};
  int32_t rc = ku_http_get(url, &body);
  if (rc != KUMCAT_OK) {
    ku_buf_free(&body);
    return rc == KUMCAT_ERR_TRANSPORT ? KUMCAT_ERR_MATCHER_DOWN : rc;
  }
  *is_movie_out = (body.n >= 4 && memcmp(body.p, "true", 4) == 0) ? 1 : 0;
  ku_buf_free(&body);
  return KUMCAT_OK;
}

/* ======================================================================
 * Media-index tables
 * ====================================================================== */

void ku_matcher_state_reset(void) {
  for (size_t i = 0; i < s_ncorr; i++) {
    ku_free(s_corr[i].hash);
    ku_free(s_corr[i].imdb);
  }
  ku_free(s_corr);
  s_corr = nullptr;
  s_ncorr = 0;
  s_capcorr = 0;
  hindex_free(&s_corr_index);

  indexed_keys_free();
  ku_free(s_indexed);
  s_indexed = nullptr;
  s_capindexed = 0;
  hindex_free(&s_indexed_index);
}

int32_t ku_corrections_load(void) {
  ku_matcher_state_reset();

  yyjson_doc* doc = nullptr;
  int32_t rc = fetch_json(KU_MEDIAINDEX_BASE_URL "/api/MediaIndex/Corrections", &doc);
  if (rc != KUMCAT_OK) return rc;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    ku_set_error("Corrections response is not a JSON object");
    return KUMCAT_ERR_HTTP;
  }

  rc = KUMCAT_OK;
  size_t idx, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(root, idx, max, k, v) {
    const char* key = yyjson_get_str(k);
    size_t klen = yyjson_get_len(k);
    if (klen == 0) continue;
    if (!yyjson_is_str(v)) {
      ku_add_warning("Corrections: null value for key %.*s skipped", ku_utf8_prec(key, 24), key);
      continue;
    }
    const char* val = yyjson_get_str(v);
    // The id is handed on as a C text: one that reads as empty is no id.
    if (!val[0]) continue;
    bool digits = true;
    for (size_t i = 0; i < klen && digits; i++) digits = key[i] >= '0' && key[i] <= '9';
    if (!digits) {
      ku_add_warning("Corrections: non-numeric key %.*s skipped", ku_utf8_prec(key, 24), key);
      continue;
    }
    if (table_reserve(&s_corr, s_ncorr, &s_capcorr, 256) != 0 || hindex_reserve(&s_corr_index) != 0) {
      rc = KUMCAT_ERR_OOM;
      break;
    }
    char* hcopy = ku_strndup(key, klen);
    char* icopy = hcopy ? ku_strndup(val, strlen(val)) : nullptr;
    if (!hcopy || !icopy) {
      ku_free(hcopy);
      rc = KUMCAT_ERR_OOM;
      break;
    }
    s_corr[s_ncorr] = corr_entry{hcopy, icopy, klen};
    hindex_add_first(&s_corr_index, hcopy, klen, s_ncorr, corr_key_of);
    s_ncorr++;
  }
  yyjson_doc_free(doc);
  return rc;
}

const char* ku_corrections_get(const char* hash_str) {
  if (!hash_str) return nullptr;
  size_t n = strlen(hash_str);
  size_t i1 = hindex_find(&s_corr_index, text_hash(hash_str, n), hash_str, n, corr_key_of);
  return i1 ? s_corr[i1 - 1].imdb : nullptr;
}

int32_t ku_find_indexed(const char* user_id, const char* cfg_id) {
  indexed_keys_free();
  hindex_clear(&s_indexed_index);

  char* u = ku_query_escape(user_id ? user_id : "");
  char* c = ku_query_escape(cfg_id ? cfg_id : "");
  if (!u || !c) {
    free(u);
    free(c);
    return KUMCAT_ERR_OOM;
  }
  char url[1024];
  snprintf(url, sizeof url, "%s/api/MediaIndex/Find?userId=%s&runtimeId=%s", KU_MEDIAINDEX_BASE_URL, u, c);
  free(u);
  free(c);

  yyjson_doc* doc = nullptr;
  int32_t rc = fetch_json(url, &doc);
  if (rc != KUMCAT_OK) return rc;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_arr(root)) {
    yyjson_doc_free(doc);
    ku_set_error("Find response is not an array");
    return KUMCAT_ERR_HTTP;
  }

  rc = KUMCAT_OK;
  size_t idx, max;
  yyjson_val* el;
  yyjson_arr_foreach(root, idx, max, el) {
    if (!yyjson_is_str(el) || yyjson_get_len(el) == 0) continue;
    size_t len = yyjson_get_len(el);
    if (table_reserve(&s_indexed, s_nindexed, &s_capindexed, 128) != 0 ||
        hindex_reserve(&s_indexed_index) != 0) {
      rc = KUMCAT_ERR_OOM;
      break;
    }
    char* copy = ku_strndup(yyjson_get_str(el), len);
    if (!copy) {
      rc = KUMCAT_ERR_OOM;
      break;
    }
    s_indexed[s_nindexed] = indexed_key{copy, len};
    hindex_add_first(&s_indexed_index, copy, len, s_nindexed, indexed_key_of);
    s_nindexed++;
  }
  yyjson_doc_free(doc);
  return rc;
}

int32_t ku_indexed_has(const char* key) {
  if (!key) return 0;
  size_t n = strlen(key);
  return hindex_find(&s_indexed_index, text_hash(key, n), key, n, indexed_key_of) ? 1 : 0;
}

/* ======================================================================
 * Scan-completed message
 * ====================================================================== */

int32_t ku_notify_scan_complete(const char* user_id, const char* cfg_id) {
  // One copy of the credential serves both the test and the request.
  char secret[256];
  {
    ku_guard g;
    memcpy(secret, kumcat_state.queue_secret, sizeof secret);
  }
  secret[sizeof secret - 1] = '\0';
  if (!secret[0]) {
    ku_set_error("no queue credential — call kumcat_set_queue_credential()");
    return KUMCAT_ERR_INVALID_ARG;
  }

  const yyjson_alc* alc = ku_json_alc();
  char* written = nullptr;
  yyjson_mut_doc* doc = yyjson_mut_doc_new(alc);
  if (doc) {
    yyjson_mut_val* obj = yyjson_mut_obj(doc);
    if (obj && yyjson_mut_obj_add_str(doc, obj, "UserId", user_id ? user_id : "") &&
        yyjson_mut_obj_add_str(doc, obj, "Payload", cfg_id ? cfg_id : "")) {
      yyjson_mut_doc_set_root(doc, obj);
      written = yyjson_mut_write_opts(doc, 0, alc, nullptr, nullptr);
    }
    yyjson_mut_doc_free(doc);
  }
  char* value = written ? ku_query_escape(written) : nullptr;
  json_text_free(written);
  char* password = value ? ku_query_escape(secret) : nullptr;
  wipe(secret, sizeof secret);
  if (!value || !password) {
    free(value);
    free_secret(password);
    return KUMCAT_ERR_OOM;
  }

  char url[1024];
  snprintf(url, sizeof url, "%s/api/AAA/SendMessageQueue?queue=mediaindexcompleted&value=%s&password=%s",
           KU_ACCOUNT_BASE_URL, value, password);
  free(value);
  free_secret(password);

  kubuf body = {nullptr, 0, 0};
  int32_t rc = ku_http_get(url, &body);
  wipe(url, sizeof url);
  ku_buf_free(&body);
  return rc;
}

extern "C" KUMCAT_API int32_t kumcat_notify_scan_complete(const char* user_id, const char* cfg_id) {
  try {
    if (!user_id || !user_id[0] || !cfg_id || !cfg_id[0]) {
      ku_set_error("null user/config id");
      return KUMCAT_ERR_INVALID_ARG;
    }
    int32_t armed;
    {
      ku_guard g;
      armed = kumcat_state.armed;
    }
    if (!armed) {
      ku_set_error("writes are not armed (call kumcat_arm_writes(1))");
      return KUMCAT_ERR_NOT_ARMED;
    }
    return ku_notify_scan_complete(user_id, cfg_id);
  } catch (...) {
    return KUMCAT_ERR_OOM;
  }
}
