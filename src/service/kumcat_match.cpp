// The catalogue service client: the title matcher, the is-movie question, the
// media-index tables (corrections and indexed keys) and the scan-completed
// message. Every request goes through ku_http_get, with its URL built whole
// whatever the length of the values in it.
//
// The two tables keep the first entry of every key in download order and
// answer lookups through the shared text set, so the first entry wins exactly
// as a scan in table order would find it.
#include "ku_grow.h"
#include "ku_service.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

/* ---- The two tables ---------------------------------------------------- */

// Corrections: the hashes in a text set, and the IMDb id of each (by the
// hash's id) in a parallel array of owned texts.
ku_text_set s_corr_hashes = {};
char** s_corr_imdb = nullptr;
size_t s_capcorr = 0;

// Indexed keys.
ku_text_set s_indexed = {};

/* ---- Request URLs ------------------------------------------------------ */

// One part of a request URL: a text taken as it is, or a value escaped for
// the query (ku_query_escape).
struct url_part {
  const char* s;
  size_t n;
  bool escape;
};
inline url_part lit(const char* s) { return {s, strlen(s), false}; }
inline url_part esc(const char* s) { return {s, strlen(s), true}; }

// A request URL made of its parts, whole: in a buffer of its own when it is
// short (as nearly every URL is), on the heap when it is not. A URL marked
// secret (it holds the queue credential) is wiped when it goes.
class request_url {
 public:
  explicit request_url(bool secret = false) : secret_(secret) { small_[0] = '\0'; }
  ~request_url() {
    if (secret_) wipe(big_ ? big_.get() : small_, len_);
  }
  request_url(const request_url&) = delete;
  request_url& operator=(const request_url&) = delete;

  // false when the heap has no room for a long URL.
  bool build(std::initializer_list<url_part> parts) {
    // An escaped byte takes at most three: a URL that fits its own buffer
    // even so is written without measuring it first.
    size_t most = 0;
    for (const url_part& p : parts) most += p.escape ? 3 * p.n : p.n;
    char* w = small_;
    if (most >= sizeof small_) {
      size_t total = 0;
      for (const url_part& p : parts) total += p.escape ? ku_query_escaped_len(p.s, p.n) : p.n;
      if (total >= sizeof small_) {
        big_.reset(static_cast<char*>(ku_malloc(total + 1)));
        if (!big_) return false;
        w = big_.get();
      }
    }
    char* const start = w;
    for (const url_part& p : parts) {
      if (p.escape) {
        w = ku_query_escape_into(w, p.s, p.n);
      } else {
        memcpy(w, p.s, p.n);
        w += p.n;
      }
    }
    *w = '\0';
    len_ = static_cast<size_t>(w - start);
    return true;
  }
  const char* c_str() const { return big_ ? big_.get() : small_; }
  size_t size() const { return len_; }

  // Overwrites a buffer that held a credential.
  static void wipe(void* p, size_t n) {
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
  }

 private:
  bool secret_;
  char small_[1024];
  ku_heap_text big_;
  size_t len_ = 0;
};

/* ---- The matcher's answer ---------------------------------------------- */

// What the title matcher answered.
struct answer {
  const char* id = nullptr;  // the first "imDbId" when it is a string
  size_t id_len = 0;
  int32_t tv = -1;  // the first "isTVShow" when it is true or false
};

// Non-zero when one of the eight bytes of w is below 0x20 or above 0x7E, or
// is '\\': a byte a plain answer does not hold.
inline uint64_t word_not_plain(uint64_t w) {
  const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const uint64_t low = (w - ones * 0x20) & ~w;          // below 0x20
  const uint64_t del = ((w | high) - ones * 0x7F) & high;  // 0x7F and above (with w's own high bits)
  const uint64_t bs = w ^ (ones * '\\');
  return (low | del | w | ((bs - ones) & ~bs)) & high;
}

// The first '"' from p on, or end. The bytes are printable ASCII (the
// answer was tested whole): words of eight are searched at a time, within
// the text. Texts are short, so no call.
inline const char* find_quote(const char* p, const char* end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    const uint64_t t = w ^ (ones * '"');
    // The lowest byte marked is the first quote (a mark above it may be
    // the borrow of that one, never one below).
    const uint64_t m = (t - ones) & ~t & high;
    if (m) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
#endif
  while (p < end && *p != '"') ++p;
  return p;
}

// Whether every byte is printable ASCII other than '\\': then a text runs
// to the next '"', whatever it holds.
inline bool all_plain(const char* s, size_t n) {
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      memcpy(&w, s + i, 8);
      if (word_not_plain(w)) return false;
    }
    if (i < n) {
      // The last eight bytes, overlapping the words already tested.
      uint64_t w;
      memcpy(&w, s + n - 8, 8);
      if (word_not_plain(w)) return false;
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
  }
  return true;
}

// Reads an answer written in the plainest JSON: one object whose members
// have keys and values of printable ASCII without escapes, and values that
// are such texts, true, false or null, with spaces between them (no other
// whitespace). Any such text is valid JSON that reads just so; anything else
// (numbers, nesting, escapes, other bytes) is left to the JSON library:
// false.
bool read_plain_answer(const char* s, size_t n, answer* a) {
  if (!all_plain(s, n)) return false;
  const char* p = s;
  const char* const end = s + n;
  bool seen_id = false, seen_tv = false;
  while (p < end && *p == ' ') ++p;
  if (p == end || *p++ != '{') return false;
  while (p < end && *p == ' ') ++p;
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      while (p < end && *p == ' ') ++p;
      if (p == end || *p != '"') return false;
      const char* key = ++p;
      p = find_quote(p, end);
      if (p == end) return false;
      const size_t key_len = static_cast<size_t>(p++ - key);
      while (p < end && *p == ' ') ++p;
      if (p == end || *p++ != ':') return false;
      while (p < end && *p == ' ') ++p;
      if (p == end) return false;
      const bool is_id = !seen_id && key_len == 6 && memcmp(key, "imDbId", 6) == 0;
      const bool is_tv = !seen_tv && key_len == 8 && memcmp(key, "isTVShow", 8) == 0;
      seen_id = seen_id || is_id;
      seen_tv = seen_tv || is_tv;
      const size_t left = static_cast<size_t>(end - p);
      if (*p == '"') {
        const char* v = ++p;
        p = find_quote(p, end);
        if (p == end) return false;
        if (is_id) {
          a->id = v;
          a->id_len = static_cast<size_t>(p - v);
        }
        ++p;
      } else if (left >= 4 && memcmp(p, "true", 4) == 0) {
        if (is_tv) a->tv = 1;
        p += 4;
      } else if (left >= 5 && memcmp(p, "false", 5) == 0) {
        if (is_tv) a->tv = 0;
        p += 5;
      } else if (left >= 4 && memcmp(p, "null", 4) == 0) {
        p += 4;
      } else {
        return false;
      }
      while (p < end && *p == ' ') ++p;
      if (p == end) return false;
      if (*p == '}') {
        ++p;
        break;
      }
      if (*p++ != ',') return false;
    }
  }
  while (p < end && *p == ' ') ++p;
  return p == end;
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
  ku_scoped_buf body;
  int32_t rc = ku_http_get(url, &body);
  if (rc != KUMCAT_OK) return rc;
  bool oom = false;
  *doc = parse_body(&body, &oom);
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


}  // namespace

/* ======================================================================
 * Title matcher and is-movie question
 * ====================================================================== */

int32_t ku_match_file_into(const ku_settings& s, const char* name_for_lookup, size_t name_len, int32_t* is_tv_out,
                           kubuf* imdb_out) {
  if (is_tv_out) *is_tv_out = -1;
  if (!name_for_lookup || !name_for_lookup[0]) return ku_fail(KUMCAT_ERR_INVALID_ARG, "empty lookup name");
  if (!imdb_out) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null imdb output");
  if (!s.matcher_host[0]) return ku_fail(KUMCAT_ERR_NO_IO, "matcher host not set");
  static const char kPath[] = "/api/lookup?id=", kSuffix[] = "&read=true&version=v2";
  request_url url;
  if (!url.build({{s.matcher_host, s.matcher_host_len, false}, lit(kPath), {name_for_lookup, name_len, true},
                  lit(kSuffix)}))
    return KUMCAT_ERR_OOM;
  if (s.lookup_url_plain < 0) s.lookup_url_plain = ku_url_plain(s.matcher_host, kPath, kSuffix) ? 1 : 0;
  ku_body body;
  int64_t status = 0;
  int32_t rc = ku_http_request(s.io_mode, s.io, url.c_str(), url.size(), &body, &status, s.lookup_url_plain == 1);
  if (rc != KUMCAT_OK) {
    if (rc == KUMCAT_ERR_TRANSPORT) return KUMCAT_ERR_MATCHER_DOWN;
    if (rc == KUMCAT_ERR_HTTP) return status == 404 ? KUMCAT_ERR_NO_MATCH : KUMCAT_ERR_HTTP;
    return rc;
  }

  // The answer, read in place when it is plain, else by the JSON library
  // (whose document holds its own copy of the text).
  answer a;
  ku_json_reader reader;
  if (!read_plain_answer(body.text(), body.size(), &a)) {
    bool oom = false;
    yyjson_doc* doc = reader.read(body.text(), body.size(), &oom);
    body.release();
    if (!doc) return oom ? KUMCAT_ERR_OOM : KUMCAT_ERR_NO_MATCH;
    yyjson_val* root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) return KUMCAT_ERR_NO_MATCH;
    yyjson_val* id = yyjson_obj_get(root, "imDbId");
    if (yyjson_is_str(id)) {
      // Handed on as a C text: the id up to a NUL it may hold.
      a.id = yyjson_get_str(id);
      a.id_len = strlen(a.id);
    }
    yyjson_val* flag = yyjson_obj_get(root, "isTVShow");
    if (yyjson_is_bool(flag)) a.tv = yyjson_get_bool(flag) ? 1 : 0;
  }
  // An id that is empty is no match. Emptied, then the id: adding nothing
  // first gives the text its room.
  rc = KUMCAT_ERR_NO_MATCH;
  if (a.id && a.id_len > 0) {
    rc = KUMCAT_OK;
    if (imdb_out->p && imdb_out->cap > a.id_len) {
      memcpy(imdb_out->p, a.id, a.id_len);
      imdb_out->p[a.id_len] = '\0';
      imdb_out->n = a.id_len;
    } else if (ku_buf_add(imdb_out, nullptr, 0) != 0 || ku_buf_add(imdb_out, a.id, a.id_len) != 0) {
      rc = KUMCAT_ERR_OOM;
    }
  }
  body.release();
  if (rc == KUMCAT_OK && is_tv_out) *is_tv_out = a.tv;
  return rc;
}

int32_t ku_match_file_with(const ku_settings& s, const char* name_for_lookup, int32_t* is_tv_out,
                           char** imdb_out) {
  if (imdb_out) *imdb_out = nullptr;
  kubuf id = {nullptr, 0, 0};
  int32_t rc = ku_match_file_into(s, name_for_lookup, name_for_lookup ? strlen(name_for_lookup) : 0, is_tv_out,
                                  imdb_out ? &id : nullptr);
  if (rc == KUMCAT_OK)
    *imdb_out = id.p;
  else
    ku_buf_free(&id);
  return rc;
}

int32_t ku_match_file(const char* name_for_lookup, int32_t* is_tv_out, char** imdb_out) {
  ku_settings s;
  return ku_match_file_with(s.fresh(), name_for_lookup, is_tv_out, imdb_out);
}

int32_t ku_is_movie_with(const ku_settings& s, const char* imdb_id, int32_t* is_movie_out) {
  return ku_is_movie_n(s, imdb_id, imdb_id ? strlen(imdb_id) : 0, is_movie_out);
}

int32_t ku_is_movie_n(const ku_settings& s, const char* imdb_id, size_t id_len, int32_t* is_movie_out) {
  if (is_movie_out) *is_movie_out = 1;
  if (!imdb_id || !imdb_id[0]) return ku_fail(KUMCAT_ERR_INVALID_ARG, "empty imdb id");
  if (!is_movie_out) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null is-movie output");
  static const char kOrigin[] = KU_ACCOUNT_BASE_URL, kPath[] = "/api/AAA/IsMovie?imdbId=";
  static const bool plain = ku_url_plain(kOrigin, kPath, "");
  request_url url;
  if (!url.build({lit(kOrigin), lit(kPath), {imdb_id, id_len, true}})) return KUMCAT_ERR_OOM;

  ku_body body;
  int32_t rc = ku_http_request(s.io_mode, s.io, url.c_str(), url.size(), &body, nullptr, plain);
  if (rc != KUMCAT_OK) return rc == KUMCAT_ERR_TRANSPORT ? KUMCAT_ERR_MATCHER_DOWN : rc;
  *is_movie_out = (body.size() >= 4 && memcmp(body.text(), "true", 4) == 0) ? 1 : 0;
  body.release();
  return KUMCAT_OK;
}

int32_t ku_is_movie(const char* imdb_id, int32_t* is_movie_out) {
  ku_settings s;
  return ku_is_movie_with(s.fresh(), imdb_id, is_movie_out);
}

/* ======================================================================
 * Media-index tables
 * ====================================================================== */

void ku_matcher_state_reset(void) {
  for (size_t i = 0; i < s_corr_hashes.n; i++) ku_free(s_corr_imdb[i]);
  ku_free(s_corr_imdb);
  s_corr_imdb = nullptr;
  s_capcorr = 0;
  s_corr_hashes.release();
  s_indexed.release();
}

int32_t ku_corrections_load(void) {
  ku_matcher_state_reset();

  yyjson_doc* doc = nullptr;
  int32_t rc = fetch_json(KU_MEDIAINDEX_BASE_URL "/api/MediaIndex/Corrections", &doc);
  if (rc != KUMCAT_OK) return rc;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return ku_fail(KUMCAT_ERR_HTTP, "Corrections response is not a JSON object");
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
    // Room for this entry's id first, so an added hash always has its id.
    if (!ku_room_for_one(&s_corr_imdb, s_corr_hashes.n, &s_capcorr, 256)) {
      rc = KUMCAT_ERR_OOM;
      break;
    }
    ku_heap_text imdb(ku_strdup(val));
    if (!imdb) {
      rc = KUMCAT_ERR_OOM;
      break;
    }
    const size_t id = s_corr_hashes.n;
    const int added = s_corr_hashes.add(key, klen);
    if (added < 0) {
      rc = KUMCAT_ERR_OOM;
      break;
    }
    if (added == 0) s_corr_imdb[id] = imdb.release();  // a later duplicate is dropped
  }
  yyjson_doc_free(doc);
  return rc;
}

const char* ku_corrections_get(const char* hash_str) {
  if (!hash_str || s_corr_hashes.n == 0) return nullptr;
  size_t id1 = s_corr_hashes.find(hash_str, strlen(hash_str));
  return id1 ? s_corr_imdb[id1 - 1] : nullptr;
}

int32_t ku_find_indexed(const char* user_id, const char* cfg_id) {
  s_indexed.clear();

  request_url url;
  if (!url.build({lit(KU_MEDIAINDEX_BASE_URL "/api/MediaIndex/Find?userId="), esc(user_id ? user_id : ""),
                  lit("&runtimeId="), esc(cfg_id ? cfg_id : "")}))
    return KUMCAT_ERR_OOM;

  yyjson_doc* doc = nullptr;
  int32_t rc = fetch_json(url.c_str(), &doc);
  if (rc != KUMCAT_OK) return rc;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_arr(root)) {
    yyjson_doc_free(doc);
    return ku_fail(KUMCAT_ERR_HTTP, "Find response is not an array");
  }

  rc = KUMCAT_OK;
  size_t idx, max;
  yyjson_val* el;
  yyjson_arr_foreach(root, idx, max, el) {
    if (!yyjson_is_str(el) || yyjson_get_len(el) == 0) continue;
    if (s_indexed.add(yyjson_get_str(el), yyjson_get_len(el)) < 0) {
      rc = KUMCAT_ERR_OOM;
      break;
    }
  }
  yyjson_doc_free(doc);
  return rc;
}

int32_t ku_indexed_has(const char* key) {
  if (!key) return 0;
  return s_indexed.find(key, strlen(key)) ? 1 : 0;
}

/* ======================================================================
 * Scan-completed message
 * ====================================================================== */

int32_t ku_notify_scan_complete(const char* user_id, const char* cfg_id) {
  // One copy of the credential serves both the test and the request.
  char secret[256];
  ku_queue_secret_copy(secret, sizeof secret);
  if (!secret[0])
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "no queue credential — call kumcat_set_queue_credential()");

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
  request_url url(true);
  const bool built = written && url.build({lit(KU_ACCOUNT_BASE_URL
                                               "/api/AAA/SendMessageQueue?queue=mediaindexcompleted&value="),
                                           esc(written), lit("&password="), esc(secret)});
  json_text_free(written);
  request_url::wipe(secret, sizeof secret);
  if (!built) return KUMCAT_ERR_OOM;

  ku_scoped_buf body;
  return ku_http_get(url.c_str(), &body);
}

static int32_t notify_scan_complete(const char* user_id, const char* cfg_id) {
  if (!user_id || !user_id[0] || !cfg_id || !cfg_id[0])
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "null user/config id");
  const int32_t armed = ku_check_armed(ku_writes_armed());
  if (armed != KUMCAT_OK) return armed;
  return ku_notify_scan_complete(user_id, cfg_id);
}

KU_EXPORT int32_t kumcat_notify_scan_complete(const char* user_id, const char* cfg_id) {
  return ku_boundary([&] { return notify_scan_complete(user_id, cfg_id); });
}
