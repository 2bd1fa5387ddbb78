// Result-code texts, last error, warnings, log relay, text utilities and the
// per-file results table.
#include <stdio.h>
#include <string.h>

#include "ku_internal.h"

namespace {

const char* const k_code_text[] = {
    "OK",
    "transport failure",
    "HTTP error",
    "matcher unavailable (500-class) \xE2\x80\x94 scan halted, NOT unmatched",
    "no IMDb match for this name",
    "vault backend failure",
    "folder walk exceeded max depth",
    "cycle detected in folder graph",
    "scan cancelled",
    "writes are not armed (call kumcat_arm_writes(1))",
    "no IO backend installed",
    "no storage backend installed",
    "no metadata vault installed",
    "invalid argument",
    "out of memory",
};

// Number of bytes of the UTF-8 character that starts with lead byte c, or 1
// for a byte that cannot start one (so it is kept as it is).
size_t utf8_seq_len(unsigned char c) {
  if (c >= 0xC0 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF7) return 4;
  return 1;
}

// Longest prefix of the first len bytes of s that does not end inside a
// multi-byte character.
size_t utf8_safe_len(const char* s, size_t len) {
  size_t p = len;
  int back = 0;
  while (p > 0 && back < 3 && (static_cast<unsigned char>(s[p - 1]) & 0xC0) == 0x80) {
    --p;
    ++back;
  }
  if (p == 0) return len;
  unsigned char lead = static_cast<unsigned char>(s[p - 1]);
  if (lead < 0xC0) return len;  // ASCII or a stray continuation byte: no cut needed
  size_t need = utf8_seq_len(lead);
  return (p - 1) + need > len ? p - 1 : len;
}

// Formats into buf (size bytes); a longer text is cut at the last complete
// UTF-8 character that fits.
void format_cut(char* buf, size_t size, const char* fmt, va_list ap) {
  int n = vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return;
  }
  if (static_cast<size_t>(n) >= size) ku_utf8_trim(buf, size - 1);
}


kumcat_counters s_last_counters;

}  // namespace

const char* ku_errstr(int32_t code) {
  if (code <= 0 && code >= -14) return k_code_text[-code];
  return "unknown error";
}

size_t ku_utf8_trim(char* buf, size_t len) {
  size_t keep = utf8_safe_len(buf, len);
  buf[keep] = '\0';
  return keep;
}

int ku_utf8_prec(const char* s, int max) {
  if (!s || max <= 0) return 0;
  size_t len = strnlen(s, static_cast<size_t>(max) + 1);
  if (len <= static_cast<size_t>(max)) return static_cast<int>(len);
  return static_cast<int>(utf8_safe_len(s, static_cast<size_t>(max)));
}

void ku_set_error(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  format_cut(buf, sizeof buf, fmt, ap);
  va_end(ap);
  char* copy = ku_strdup(buf);
  ku_lock();
  char* old = kumcat_state.last_error;
  kumcat_state.last_error = copy;
  ku_unlock();
  ku_free(old);
}

void ku_add_warning(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  format_cut(buf, sizeof buf, fmt, ap);
  va_end(ap);
  char* copy = ku_strdup(buf);
  if (!copy) return;
  ku_guard g;
  ku_state& s = kumcat_state;
  if (s.nwarn == s.capwarn) {
    int32_t ncap = s.capwarn ? s.capwarn * 2 : 8;
    char** grown = static_cast<char**>(ku_realloc(s.warn, sizeof(char*) * static_cast<size_t>(ncap)));
    if (!grown) {
      ku_free(copy);
      return;
    }
    s.warn = grown;
    s.capwarn = ncap;
  }
  s.warn[s.nwarn++] = copy;
}

void ku_log(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  format_cut(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ku_lock();
  kumcat_log_fn cb = kumcat_state.logger;
  void* ud = kumcat_state.logger_ud;
  ku_unlock();
  if (cb) cb(buf, ud);
}

// ---- Growable buffer ----------------------------------------------------

int32_t ku_buf_add(kubuf* b, const char* s, size_t n) {
  if (!b) return -1;
  if (!s || n == 0) {
    if (!b->p) {
      b->p = static_cast<char*>(ku_malloc(8));
      if (!b->p) {
        b->cap = 0;
        return -1;
      }
      b->cap = 8;
    }
    b->p[0] = '\0';
    b->n = 0;
    return 0;
  }
  if (n > SIZE_MAX - b->n - 1) return -1;
  size_t need = n + b->n + 1;
  if (need > b->cap) {
    size_t ncap = b->cap ? b->cap : 256;
    while (ncap < need) {
      if (ncap > SIZE_MAX / 2) {
        ncap = need;
        break;
      }
      ncap *= 2;
    }
    char* grown = static_cast<char*>(ku_realloc(b->p, ncap));
    if (!grown) return -1;
    b->p = grown;
    b->cap = ncap;
  }
  memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = '\0';
  return 0;
}

int32_t ku_buf_adds(kubuf* b, const char* s) { return ku_buf_add(b, s, s ? strlen(s) : 0); }

void ku_buf_free(kubuf* b) {
  if (!b) return;
  ku_free(b->p);
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
}

// ---- Query escaping and credential masking ------------------------------

// The unreserved bytes of RFC 3986, which a query value keeps as they are.
struct qchar_table {
  bool ok[256] = {};
  qchar_table() {
    for (int c = 0; c < 256; ++c)
      ok[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '~';
  }
};
static const qchar_table k_qchar;

static inline int qchar_ok(unsigned char c) { return k_qchar.ok[c]; }

char* ku_query_escape(const char* s) {
  if (!s) return nullptr;
  size_t len = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    len += qchar_ok(*p) ? 1 : 3;
  char* out = static_cast<char*>(ku_malloc(len + 1));
  if (!out) return nullptr;
  static const char hex[] = "0123456789ABCDEF";
  char* w = out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (qchar_ok(*p)) {
      *w++ = static_cast<char>(*p);
    } else {
      *w++ = '%';
      *w++ = hex[*p >> 4];
      *w++ = hex[*p & 15];
    }
  }
  *w = '\0';
  return out;
}

// Length of the credential key ("password=", "code=", "apikey=",
// "api_key=") that ends with the '=' at eq, or 0. The key must start at or
// after from. Keys hold no '=' before their last byte, so the first '=' that
// ends a key also ends the earliest-beginning occurrence.
static size_t credential_key_ending_at(const char* from, const char* eq) {
  static const char* const keys[] = {"password=", "code=", "apikey=", "api_key="};
  size_t avail = static_cast<size_t>(eq - from) + 1;
  for (const char* k : keys) {
    size_t n = strlen(k);
    if (n <= avail && memcmp(eq + 1 - n, k, n) == 0) return n;
  }
  return 0;
}

char* ku_redact_url(const char* url) {
  if (!url) return ku_strdup("");
  size_t len = strlen(url);
  size_t n_eq = 0;
  for (const char* p = url; (p = strchr(p, '=')) != nullptr; ++p) ++n_eq;
  // Each masked value shrinks to "***", so the output needs at most three
  // more bytes per '='.
  char* out = static_cast<char*>(ku_malloc(len + 3 * n_eq + 1));
  if (!out) return ku_strdup("");
  char* w = out;
  const char* rd = url;
  const char* scan = url;
  while (*rd) {
    const char* eq = strchr(scan, '=');
    size_t klen = 0;
    while (eq && (klen = credential_key_ending_at(rd, eq)) == 0) eq = strchr(eq + 1, '=');
    if (!eq) {
      size_t rest = strlen(rd);
      memcpy(w, rd, rest);
      w += rest;
      break;
    }
    size_t upto = static_cast<size_t>(eq + 1 - rd);
    memcpy(w, rd, upto);
    w += upto;
    memcpy(w, "***", 3);
    w += 3;
    const char* amp = strchr(eq + 1, '&');
    if (!amp) break;
    rd = scan = amp;
  }
  *w = '\0';
  return out;
}

// ---- Results table ------------------------------------------------------

int32_t ku_result_add(const kumcat_result_rec* r) {
  if (!r) return -1;
  ku_guard g;
  ku_state& s = kumcat_state;
  if (s.nres == s.capres) {
    if (s.capres > INT32_MAX / 2) return -1;
    int32_t ncap = s.capres ? s.capres * 2 : 64;
    auto* grown = static_cast<kumcat_result_rec*>(
        ku_realloc(s.res, sizeof(kumcat_result_rec) * static_cast<size_t>(ncap)));
    if (!grown) return -1;
    s.res = grown;
    s.capres = ncap;
  }
  if (r->outcome == KUMCAT_OUTCOME_UNMATCHED && s.n_unmatched == s.cap_unmatched) {
    int32_t ncap = s.cap_unmatched ? s.cap_unmatched * 2 : 64;
    auto* grown = static_cast<int32_t*>(
        ku_realloc(s.unmatched_idx, sizeof(int32_t) * static_cast<size_t>(ncap)));
    if (!grown) return -1;
    s.unmatched_idx = grown;
    s.cap_unmatched = ncap;
  }
  // The three texts share one block that starts with the key, so a result
  // costs one allocation and one free.
  const char* texts[3] = {r->key ? r->key : "", r->path ? r->path : "", r->imdb_id ? r->imdb_id : ""};
  size_t lens[3];
  for (int i = 0; i < 3; ++i) lens[i] = strlen(texts[i]) + 1;
  char* block = static_cast<char*>(ku_malloc(lens[0] + lens[1] + lens[2]));
  if (!block) return -1;
  kumcat_result_rec rec;
  rec.key = block;
  rec.path = block + lens[0];
  rec.imdb_id = rec.path + lens[1];
  memcpy(rec.key, texts[0], lens[0]);
  memcpy(rec.path, texts[1], lens[1]);
  memcpy(rec.imdb_id, texts[2], lens[2]);
  rec.outcome = r->outcome;
  rec.season = r->season;
  rec.episode = r->episode;
  if (rec.outcome == KUMCAT_OUTCOME_UNMATCHED) s.unmatched_idx[s.n_unmatched++] = s.nres;
  s.res[s.nres++] = rec;
  return 0;
}

static void results_free_texts_locked(void) {
  ku_state& s = kumcat_state;
  for (int32_t i = 0; i < s.nres; ++i) ku_free(s.res[i].key);  // the block of all three texts
  s.nres = 0;
  s.n_unmatched = 0;
}

void ku_results_clear(void) {
  ku_guard g;
  results_free_texts_locked();
}

void ku_results_free_locked(void) {
  ku_state& s = kumcat_state;
  results_free_texts_locked();
  ku_free(s.res);
  s.res = nullptr;
  s.capres = 0;
  ku_free(s.unmatched_idx);
  s.unmatched_idx = nullptr;
  s.cap_unmatched = 0;
}

void ku_last_counters_copy(kumcat_counters* out) {
  if (out) *out = s_last_counters;
}

void ku_last_counters_store(const kumcat_counters* in) {
  if (in) s_last_counters = *in;
}
