// Query escaping and credential masking: how a value travels in a request's
// query, and the masked form of a URL that diagnostics show.
#include <string.h>

#include "ku_service.h"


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

size_t ku_query_escaped_len(const char* s, size_t n) {
  size_t len = n;
  for (size_t i = 0; i < n; ++i) len += qchar_ok(static_cast<unsigned char>(s[i])) ? 0 : 2;
  return len;
}

char* ku_query_escape_into(char* out, const char* s, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
  char* w = out;
  size_t i = 0;
  for (;;) {
    // Eight bytes that all stay as they are go in one copy; a word with a
    // byte to escape, and the bytes after the last whole word, one by one.
    size_t stop = n;
    if (n - i >= 8) {
      const unsigned char* q = u + i;
      if (k_qchar.ok[q[0]] & k_qchar.ok[q[1]] & k_qchar.ok[q[2]] & k_qchar.ok[q[3]] & k_qchar.ok[q[4]] &
          k_qchar.ok[q[5]] & k_qchar.ok[q[6]] & k_qchar.ok[q[7]]) {
        memcpy(w, q, 8);
        w += 8;
        i += 8;
        continue;
      }
      stop = i + 8;
    }
    if (i == n) break;
    for (; i < stop; ++i) {
      const unsigned char c = u[i];
      if (qchar_ok(c)) {
        *w++ = static_cast<char>(c);
      } else {
        *w++ = '%';
        *w++ = hex[c >> 4];
        *w++ = hex[c & 15];
      }
    }
  }
  return w;
}

char* ku_query_escape(const char* s) {
  if (!s) return nullptr;
  const size_t n = strlen(s);
  char* out = static_cast<char*>(ku_malloc(ku_query_escaped_len(s, n) + 1));
  if (!out) return nullptr;
  *ku_query_escape_into(out, s, n) = '\0';
  return out;
}

// Length of the credential key ("password=", "code=", "apikey=",
// "api_key=") that ends with the '=' at eq, or 0. The key must start at or
// after from. Keys hold no '=' before their last byte, so the first '=' that
// ends a key also ends the earliest-beginning occurrence.
static size_t credential_key_ending_at(const char* from, const char* eq) {
  const size_t avail = static_cast<size_t>(eq - from) + 1;
  auto ends_with = [&](const char* key, size_t n) { return n <= avail && memcmp(eq + 1 - n, key, n) == 0; };
  // Each key ends with its own letter before the '=' ("apikey" and "api_key"
  // share theirs), so one byte picks the key to compare.
  if (avail < 5) return 0;
  switch (eq[-1]) {
    case 'd':
      return ends_with("password=", 9) ? 9 : 0;
    case 'e':
      return ends_with("code=", 5) ? 5 : 0;
    case 'y':
      return ends_with("apikey=", 7) ? 7 : ends_with("api_key=", 8) ? 8 : 0;
    default:
      return 0;
  }
}

// Room that the masked form needs, NUL included: each masked value shrinks
// to "***", so at most three more bytes per '='.
size_t ku_redacted_bound(const char* url, size_t len) {
  size_t n_eq = 0;
  const char* end = url + len;
  for (const char* p = url; (p = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)))) != nullptr;
       ++p)
    ++n_eq;
  return len + 3 * n_eq + 1;
}

size_t ku_redact_into(const char* url, size_t len, char* out) {
  char* w = out;
  const char* rd = url;
  const char* end = url + len;
  const char* scan = url;
  while (rd < end) {
    const char* eq = static_cast<const char*>(memchr(scan, '=', static_cast<size_t>(end - scan)));
    while (eq && credential_key_ending_at(rd, eq) == 0)
      eq = static_cast<const char*>(memchr(eq + 1, '=', static_cast<size_t>(end - eq - 1)));
    if (!eq) {
      memcpy(w, rd, static_cast<size_t>(end - rd));
      w += end - rd;
      break;
    }
    const size_t upto = static_cast<size_t>(eq + 1 - rd);
    memcpy(w, rd, upto);
    w += upto;
    memcpy(w, "***", 3);
    w += 3;
    const char* amp = static_cast<const char*>(memchr(eq + 1, '&', static_cast<size_t>(end - eq - 1)));
    if (!amp) break;
    rd = scan = amp;
  }
  *w = '\0';
  return static_cast<size_t>(w - out);
}

char* ku_redact_url(const char* url) {
  if (!url) return ku_strdup("");
  const size_t len = strlen(url);
  char* out = static_cast<char*>(ku_malloc(ku_redacted_bound(url, len)));
  if (!out) return ku_strdup("");
  ku_redact_into(url, len, out);
  return out;
}
