// The built-in simulated services: a transport record that answers title
// lookups from a route table, is-movie questions from an answer table, the
// media-index downloads from two canned bodies, counts scan-completed
// messages, and can be told to fail every request. Also a small simulated
// key/value store with per-kind call counters.
//
// Every control that changes the tables is refused while a scan runs
// (ku_no_scan_guard), so the writers never overlap one another or a scan.
// The answers are also read outside a scan, at any time (the scan-completed
// message is sent from any thread), so the tables' own lock is held by each
// write of them and by each answer or store call that reads them. It is a
// leaf: nothing taken while it is held takes another library lock, and no
// host code runs under it. The call counters are atomic and may be read at
// any time.
#include "ku_service.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct fake_route {
  char* name;
  char* imdb;
  int32_t http_code;
  int32_t transport;  // part of the record's layout; never set
  int32_t tv;
};

struct fake_kv {
  char* key;
  char* value;
};

constexpr int32_t kMaxRoutes = 256;
constexpr int32_t kMaxMovies = 256;
constexpr int32_t kMaxKv = 4096;

fake_route s_routes[kMaxRoutes];
int32_t s_nroutes = 0;
fake_route s_movies[kMaxMovies];
int32_t s_nmovies = 0;
fake_kv s_kv[kMaxKv];
int32_t s_nkv = 0;
char s_fault[256];
char s_corrections[8192];
char s_indexed[8192];
std::atomic<int32_t> s_matcher_calls{0};
std::atomic<int32_t> s_queue_calls{0};
std::atomic<int32_t> s_vault_calls[3] = {{0}, {0}, {0}};
pthread_mutex_t s_tables_lock = PTHREAD_MUTEX_INITIALIZER;

// Holds the tables' lock for its scope.
struct tables_guard {
  tables_guard() { pthread_mutex_lock(&s_tables_lock); }
  ~tables_guard() { pthread_mutex_unlock(&s_tables_lock); }
  tables_guard(const tables_guard&) = delete;
  tables_guard& operator=(const tables_guard&) = delete;
};

const char kNotFoundBody[] =
    "{\"type\":\"https://www.rfc-editor.org/rfc/rfc9110#name-404-not-found\","
    "\"title\":\"Not Found\",\"status\":404}";

// Counters saturate instead of overflowing.
inline void bump(std::atomic<int32_t>* c) {
  int32_t v = c->load(std::memory_order_relaxed);
  while (v < INT32_MAX && !c->compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
  }
}

void route_free(fake_route* r) {
  ku_free(r->name);
  ku_free(r->imdb);
  memset(r, 0, sizeof(*r));
}

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text after the first occurrence of key in url, up to the next '&' or
// the end, whatever its length. Returns its length; *start is null when the
// key does not occur.
size_t query_value(const char* url, const char* key, const char** start) {
  const char* p = strstr(url, key);
  *start = nullptr;
  if (!p) return 0;
  p += strlen(key);
  *start = p;
  return strcspn(p, "&");
}

// Walks the percent-decoded bytes of a query value of n bytes: '%' and two
// more bytes inside the value become one byte (a second byte that is not a
// hexadecimal digit counts as 0); a '%' not followed by a hexadecimal digit
// stays itself, and so does '+'. Decoding as it goes needs no buffer, so a
// value of any length is compared whole.
struct query_decoder {
  const char* s;
  size_t n;
  size_t i = 0;

  // The next decoded byte in *c; false at the end of the value.
  bool next(unsigned char* c) {
    if (i >= n) return false;
    unsigned char b = static_cast<unsigned char>(s[i]);
    int hi = (b == '%' && i + 2 < n) ? hex_val(static_cast<unsigned char>(s[i + 1])) : -1;
    if (hi < 0) {
      *c = b;
      i++;
      return true;
    }
    int lo = hex_val(static_cast<unsigned char>(s[i + 2]));
    *c = static_cast<unsigned char>(hi * 16 + (lo < 0 ? 0 : lo));
    i += 3;
    return true;
  }
};

// True when the decoded value equals name byte for byte (a decoded NUL never
// matches, since name ends at its first one).
bool decoded_equals(const char* s, size_t n, const char* name) {
  query_decoder d{s, n};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  unsigned char c;
  while (d.next(&c)) {
    if (*p == '\0' || *p != c) return false;
    p++;
  }
  return *p == '\0';
}

// True when the decoded value begins with the bytes of prefix.
bool decoded_starts_with(const char* s, size_t n, const char* prefix) {
  query_decoder d{s, n};
  unsigned char c;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(prefix); *p; p++) {
    if (!d.next(&c) || c != *p) return false;
  }
  return true;
}

// Set when the simulated services could not copy an answer: the request
// then failed for lack of the library's own memory, not for the transport's.
thread_local bool t_answer_oom = false;

// Hands out heap copies of a body and an error text; a failed copy turns the
// answer into a transport failure, noted as out of memory.
int32_t answer(char** out_body, const char* body, char** out_err) {
  if (body) {
    *out_body = ku_strdup(body);
    if (!*out_body) {
      t_answer_oom = true;
      if (out_err) *out_err = ku_strdup("fake out of memory");
      return -1;
    }
  }
  return 0;
}

int32_t fail_with(char** out_err, const char* msg) {
  if (out_err) *out_err = ku_strdup(msg);
  return -1;
}

// 1 with the value when the whole text is a base-10 integer above 0 (leading
// white space and a sign allowed, nothing after the digits).
bool fault_status(const char* t, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(t, &end, 10);
  if (end == t || *end != '\0' || errno == ERANGE || v <= 0) return false;
  *out = v;
  return true;
}

int32_t answer_is_movie(const char* url, char** out_body, long* http_code, char** out_err) {
  const char* start;
  size_t n = query_value(url, "imdbId=", &start);
  if (!start) n = query_value(url, "ids=", &start);
  if (!start) start = "";
  for (int32_t i = 0; i < s_nmovies; i++) {
    if (decoded_equals(start, n, s_movies[i].name)) return answer(out_body, s_movies[i].imdb, out_err);
  }
  if (decoded_starts_with(start, n, "tt")) return answer(out_body, "true", out_err);
  *http_code = 404;
  return answer(out_body, kNotFoundBody, out_err);
}

// The success answer of a route as compact JSON, with both texts escaped; a
// heap text released with free, or null when memory ran out. The document
// lives in a buffer on the stack; only the written text is allocated. A text
// that is not valid UTF-8 cannot be written as it is, so the answer is then
// written again with every character beyond ASCII escaped and each invalid
// byte replaced by U+FFFD.
char* lookup_body(const fake_route* r) {
  alignas(16) unsigned char pool[2048];
  yyjson_alc alc;
  if (!yyjson_alc_pool_init(&alc, pool, sizeof pool)) return nullptr;
  yyjson_mut_doc* doc = yyjson_mut_doc_new(&alc);
  if (!doc) return nullptr;
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  char* text = nullptr;
  if (root && yyjson_mut_obj_add_str(doc, root, "imDbId", r->imdb ? r->imdb : "") &&
      yyjson_mut_obj_add_str(doc, root, "title", r->name) &&
      yyjson_mut_obj_add_bool(doc, root, "isTVShow", r->tv != 0)) {
    yyjson_mut_doc_set_root(doc, root);
    yyjson_write_err err;
    text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, ku_json_alc(), nullptr, &err);
    if (!text && err.code == YYJSON_WRITE_ERROR_INVALID_STRING) {
      text = yyjson_mut_write_opts(doc, YYJSON_WRITE_ESCAPE_UNICODE | YYJSON_WRITE_ALLOW_INVALID_UNICODE,
                                   ku_json_alc(), nullptr, nullptr);
    }
  }
  yyjson_mut_doc_free(doc);
  return text;
}

int32_t answer_lookup(const char* url, char** out_body, long* http_code, char** out_err) {
  const char* start;
  size_t n = query_value(url, "id=", &start);
  if (!start) start = "";
  for (int32_t i = 0; i < s_nroutes; i++) {
    const fake_route* r = &s_routes[i];
    if (!decoded_equals(start, n, r->name)) continue;
    if (r->http_code != 0 && r->http_code != 200) {
      *http_code = r->http_code;
      return answer(out_body, r->http_code >= 500 ? "error" : "", out_err);
    }
    *out_body = lookup_body(r);
    if (*out_body) return 0;
    t_answer_oom = true;
    return fail_with(out_err, "fake out of memory");
  }
  *http_code = 404;
  return answer(out_body, kNotFoundBody, out_err);
}

int32_t fake_get(void* ctx, const char* url, char** out_body, long* http_code, char** out_err) {
  (void)ctx;
  char* unused_body = nullptr;
  long unused_code = 0;
  if (!out_body) out_body = &unused_body;
  if (!http_code) http_code = &unused_code;
  *out_body = nullptr;
  *http_code = 200;
  if (out_err) *out_err = nullptr;
  if (!url) url = "";
  bump(&s_matcher_calls);

  int32_t rc;
  tables_guard tg;
  if (s_fault[0]) {
    long status = 0;
    if (strcmp(s_fault, "transport") == 0) {
      rc = fail_with(out_err, "fake transport failure");
    } else if (fault_status(s_fault, &status)) {
      *http_code = status;
      rc = answer(out_body, "error", out_err);
    } else {
      rc = fail_with(out_err, "fake unknown fault");
    }
  } else if (strstr(url, "/api/AAA/IsMovie?imdbId=") || strstr(url, "/api/AAA/GetMovieBasics?ids=")) {
    rc = answer_is_movie(url, out_body, http_code, out_err);
  } else if (strstr(url, "/api/MediaIndex/Corrections")) {
    rc = answer(out_body, s_corrections[0] ? s_corrections : "{}", out_err);
  } else if (strstr(url, "/api/MediaIndex/Find?")) {
    rc = answer(out_body, s_indexed[0] ? s_indexed : "[]", out_err);
  } else if (strstr(url, "/api/AAA/SendMessageQueue?")) {
    bump(&s_queue_calls);
    rc = answer(out_body, "", out_err);
  } else {
    rc = answer_lookup(url, out_body, http_code, out_err);
  }
  if (out_body == &unused_body) ku_free(unused_body);
  return rc;
}

void fake_free_buf(void* ctx, void* p) {
  (void)ctx;
  free(p);
}

const talveros_io s_fake_io = {nullptr, fake_get, nullptr, fake_free_buf};

int32_t fake_kv_find(const char* key) {
  for (int32_t i = 0; i < s_nkv; i++) {
    if (strcmp(s_kv[i].key, key) == 0) return i;
  }
  return -1;
}

// Copies t into a fixed text field; the caller has checked its length.
void set_text(char* field, const char* t) {
  tables_guard tg;
  size_t n = strlen(t);
  memcpy(field, t, n);
  field[n] = '\0';
}

}  // namespace

/* ---- The simulated store (vault result conventions: 0, 1 absent, -1) --- */

int32_t ku_fake_kv_get(const char* key, char** out_value) {
  bump(&s_vault_calls[0]);
  tables_guard tg;
  if (out_value) *out_value = nullptr;
  if (!key || !out_value) return 1;
  int32_t i = fake_kv_find(key);
  if (i < 0) return 1;
  *out_value = ku_strdup(s_kv[i].value);
  return *out_value ? 0 : -1;
}

int32_t ku_fake_kv_set(const char* key, const char* value) {
  bump(&s_vault_calls[1]);
  tables_guard tg;
  if (!key) return -1;
  if (!value) value = "";
  int32_t i = fake_kv_find(key);
  if (i >= 0) {
    char* v = ku_strdup(value);
    if (!v) return -1;
    ku_free(s_kv[i].value);
    s_kv[i].value = v;
    return 0;
  }
  if (s_nkv >= kMaxKv) return -1;
  char* k = ku_strdup(key);
  char* v = k ? ku_strdup(value) : nullptr;
  if (!k || !v) {
    ku_free(k);
    ku_free(v);
    return -1;
  }
  s_kv[s_nkv].key = k;
  s_kv[s_nkv].value = v;
  s_nkv++;
  return 0;
}

int32_t ku_fake_kv_search(const char* prefix, char*** out_keys, size_t* out_count) {
  bump(&s_vault_calls[2]);
  tables_guard tg;
  if (out_keys) *out_keys = nullptr;
  if (out_count) *out_count = 0;
  if (!out_keys || !out_count) return -1;
  if (!prefix) prefix = "";
  size_t plen = strlen(prefix);
  size_t n = 0;
  for (int32_t i = 0; i < s_nkv; i++) {
    if (strncmp(s_kv[i].key, prefix, plen) == 0) n++;
  }
  if (n == 0) return 0;
  char** arr = static_cast<char**>(ku_malloc(n * sizeof(char*)));
  if (!arr) return -1;
  size_t k = 0;
  for (int32_t i = 0; i < s_nkv; i++) {
    if (strncmp(s_kv[i].key, prefix, plen) != 0) continue;
    arr[k] = ku_strdup(s_kv[i].key);
    if (!arr[k]) {
      for (size_t j = 0; j < k; j++) ku_free(arr[j]);
      ku_free(arr);
      return -1;
    }
    k++;
  }
  *out_keys = arr;
  *out_count = n;
  return 0;
}

/* ---- Library-internal ------------------------------------------------- */

const talveros_io* ku_fake_io(void) { return &s_fake_io; }

bool ku_fake_answer_oom_take(void) {
  const bool oom = t_answer_oom;
  t_answer_oom = false;
  return oom;
}

void ku_fake_state_clear(void) {
  tables_guard tg;
  for (int32_t i = 0; i < s_nroutes; i++) route_free(&s_routes[i]);
  s_nroutes = 0;
  for (int32_t i = 0; i < s_nmovies; i++) route_free(&s_movies[i]);
  s_nmovies = 0;
  for (int32_t i = 0; i < s_nkv; i++) {
    ku_free(s_kv[i].key);
    ku_free(s_kv[i].value);
    s_kv[i].key = nullptr;
    s_kv[i].value = nullptr;
  }
  s_nkv = 0;
  s_fault[0] = '\0';
  s_corrections[0] = '\0';
  s_indexed[0] = '\0';
  s_matcher_calls.store(0, std::memory_order_relaxed);
  s_queue_calls.store(0, std::memory_order_relaxed);
  for (auto& c : s_vault_calls) c.store(0, std::memory_order_relaxed);
}

/* ---- Exported controls ------------------------------------------------ */

// None of these runs host code, and nothing they call throws: they need no
// exception boundary.

namespace {

/* Appends {copy of name, copy of value (none for NULL), http_code, tv} to a
 * table with room; out of memory leaves the table as it was. */
int32_t table_add(fake_route* table, int32_t* count, const char* name, const char* value, int32_t http_code,
                  int32_t tv) {
  ku_heap_text n(ku_strdup(name));
  ku_heap_text v(n && value ? ku_strdup(value) : nullptr);
  if (!n || (value && !v)) return ku_fail(KUMCAT_ERR_OOM, "%s", ku_errstr(KUMCAT_ERR_OOM));
  tables_guard tg;
  table[(*count)++] = fake_route{n.release(), v.release(), http_code, 0, tv};
  return KUMCAT_OK;
}

}  // namespace

KU_EXPORT void ku_fake_reset(void) {
  ku_no_scan_guard ng;
  if (ng.refused()) return;
  ku_fake_state_clear();
}

KU_EXPORT int32_t ku_fake_set_matcher(const char* name, const char* imdb_id, int32_t http_code) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!name) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null name");
  if (s_nroutes >= kMaxRoutes) return ku_fail(KUMCAT_ERR_OOM, "route table full");
  if (!imdb_id && http_code != 0 && http_code < 400 && strcmp(name, "*") != 0)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "success route needs an imdb id");
  return table_add(s_routes, &s_nroutes, name, imdb_id, http_code, 0);
}

KU_EXPORT int32_t ku_fake_set_tvshow(const char* name, const char* imdb_id) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!name || !name[0]) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null name");
  if (s_nroutes >= kMaxRoutes) return ku_fail(KUMCAT_ERR_OOM, "route table full");
  return table_add(s_routes, &s_nroutes, name, imdb_id ? imdb_id : "", 0, 1);
}

KU_EXPORT int32_t ku_fake_set_ismovie(const char* imdb_id, int32_t is_movie) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!imdb_id || !imdb_id[0]) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null imdb id");
  if (s_nmovies >= kMaxMovies) return ku_fail(KUMCAT_ERR_OOM, "is-movie table full");
  return table_add(s_movies, &s_nmovies, imdb_id, is_movie ? "true" : "false", 0, 0);
}

KU_EXPORT int32_t ku_fake_fail_matcher(const char* err) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!err || !err[0] || strlen(err) >= sizeof s_fault)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "fault must be \"transport\" or an HTTP code string");
  set_text(s_fault, err);
  return KUMCAT_OK;
}

KU_EXPORT int32_t ku_fake_set_corrections(const char* json) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!json || strlen(json) >= sizeof s_corrections)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "corrections JSON too long or null");
  set_text(s_corrections, json);
  return KUMCAT_OK;
}

KU_EXPORT int32_t ku_fake_set_indexed(const char* json) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!json || strlen(json) >= sizeof s_indexed)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "indexed JSON too long or null");
  set_text(s_indexed, json);
  return KUMCAT_OK;
}

KU_EXPORT int32_t ku_fake_matcher_calls(void) { return s_matcher_calls.load(std::memory_order_relaxed); }

KU_EXPORT int32_t ku_fake_queue_calls(void) { return s_queue_calls.load(std::memory_order_relaxed); }

KU_EXPORT int32_t ku_fake_vault_calls(int32_t kind) {
  return (kind >= 0 && kind < 3) ? s_vault_calls[kind].load(std::memory_order_relaxed) : -1;
}

KU_EXPORT int32_t ku_fake_vault_seed(const char* key, const char* value) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!key) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null key");
  return ku_fake_kv_set(key, value) == 0 ? 0 : -1;
}
