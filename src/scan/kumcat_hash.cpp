// Item keys, the stable hash of their UTF-16 form, and the vault key formats.
//
// The hash and every key format are stored data shared with the host: the
// same text must give the same value on every platform and in every version.

#include <stdint.h>
#include <string.h>

#include "ku_scan.h"

namespace {

// The hash of no units at all; also the value of the empty text.
constexpr int32_t kEmptyHash = 371857150;

// Feeds units into the two lanes of the hash in order: even positions to h1,
// odd positions to h2; a zero unit ends the text.
struct hash_lanes {
  uint32_t h1 = 5381;
  uint32_t h2 = 5381;
  size_t pos = 0;
  bool stopped = false;

  void feed(uint16_t unit) {
    if (stopped) return;
    if (unit == 0) {
      stopped = true;
      return;
    }
    if ((pos & 1) == 0)
      h1 = (h1 * 33u) ^ unit;
    else
      h2 = (h2 * 33u) ^ unit;
    pos++;
  }
};

}  // namespace

// Absolute value as a signed 32-bit number; the one value without a positive
// counterpart, -2147483648, maps to 0.
static int32_t stable_abs(uint32_t raw) {
  if (raw == 0x80000000u) return 0;
  if (raw & 0x80000000u) return (int32_t)(0u - raw);
  return (int32_t)raw;
}

static int32_t lanes_result(const hash_lanes& l) {
  return stable_abs(l.h1 + l.h2 * 1566083941u);
}

int32_t ku_utf8_to_utf16_units(const char* utf8, uint16_t* out, size_t cap) {
  if (!utf8) return -1;
  const unsigned char* p = (const unsigned char*)utf8;
  size_t n = 0;
  while (*p) {
    const size_t len = ku_utf8_char_len(p);
    if (len == 0) return -1;
    const uint32_t cp = ku_utf8_code_point(p, len);
    p += len;
    size_t need = cp > 0xFFFF ? 2 : 1;
    // The count is returned as a 32-bit number; a text too long for it is
    // refused rather than reported with a wrapped count.
    if (n + need > (size_t)INT32_MAX) return -1;
    if (out) {
      if (cap - n < need) return -1;
      if (need == 1) {
        out[n] = (uint16_t)cp;
      } else {
        out[n] = (uint16_t)(0xD800 + ((cp - 0x10000) >> 10));
        out[n + 1] = (uint16_t)(0xDC00 + (cp & 0x3FF));
      }
    }
    n += need;
  }
  return (int32_t)n;
}

int32_t kumcat_stable_hash_utf16(const uint16_t* u, size_t len) {
  if (len == 0 || !u) return kEmptyHash;
  hash_lanes l;
  for (size_t i = 0; i < len && !l.stopped; i++) l.feed(u[i]);
  return lanes_result(l);
}

// Hashes the UTF-16 form of the text as it is decoded, so no unit array is
// needed and a valid text always gets its real hash, whatever memory is left.
// ASCII bytes are units of their own, two at a time (one for each lane).
int32_t kumcat_stable_hash_utf8(const char* utf8) { return utf8 ? ku_stable_hash_n(utf8, strlen(utf8)) : 0; }

int32_t ku_stable_hash_n(const char* utf8, size_t n) {
  if (!utf8) return 0;
  const unsigned char* p = (const unsigned char*)utf8;
  hash_lanes l;
  // Eight ASCII bytes at a time, within the text's length.
  const unsigned char* const words_end = p + (n & ~static_cast<size_t>(7));
  while (p < words_end) {
    uint64_t w;
    memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) break;
    for (int k = 0; k < 8; k += 2) {
      l.h1 = (l.h1 * 33u) ^ p[k];
      l.h2 = (l.h2 * 33u) ^ p[k + 1];
    }
    l.pos += 8;
    p += 8;
  }
  for (;;) {
    const unsigned a = p[0];
    if (a == 0 || a >= 0x80) break;
    const unsigned b = p[1];
    if (b == 0 || b >= 0x80) {
      l.feed((uint16_t)a);
      ++p;
      break;
    }
    l.h1 = (l.h1 * 33u) ^ a;
    l.h2 = (l.h2 * 33u) ^ b;
    l.pos += 2;
    p += 2;
  }
  while (*p) {
    if (*p < 0x80) {
      l.feed(*p++);
      continue;
    }
    const size_t len = ku_utf8_char_len(p);
    if (len == 0) return 0;
    const uint32_t cp = ku_utf8_code_point(p, len);
    p += len;
    if (cp > 0xFFFF) {
      l.feed((uint16_t)(0xD800 + ((cp - 0x10000) >> 10)));
      l.feed((uint16_t)(0xDC00 + (cp & 0x3FF)));
    } else {
      l.feed((uint16_t)cp);
    }
  }
  return lanes_result(l);
}

int32_t ku_vault_prefixed_key(kubuf* out, const char* user_id, const char* key) {
  const char* const parts[] = {KUMCAT_VAULT_KEY_PREFIX, user_id ? user_id : "", "_", key ? key : ""};
  if (ku_buf_add(out, NULL, 0) != 0) return -1;  // adding nothing empties the buffer
  for (const char* p : parts) {
    const size_t n = strlen(p);
    if (n && ku_buf_add(out, p, n) != 0) return -1;
  }
  return 0;
}

namespace {

// Writes into a caller's buffer of n bytes (n > 0), cutting the text at n - 1
// bytes and always terminating it, as a bounded printf does.
struct cut_writer {
  char* out;
  size_t n;
  size_t len = 0;
  bool fits = true;

  cut_writer(char* o, size_t size) : out(o), n(size) { out[0] = '\0'; }
  void add(const char* s, size_t k) {
    size_t room = n - 1 - len;
    if (k > room) {
      k = room;
      fits = false;
    }
    memcpy(out + len, s, k);
    len += k;
    out[len] = '\0';
  }
  void add_int(int64_t v) {
    char digits[KU_INT_TEXT_MAX];
    add(digits, ku_int_write(digits, v));
  }
};

// Formats "<prefix><hash>" of the item key into out; the caller has checked
// item_key, out and n.
int32_t hash_key(const char* prefix, const char* item_key, char* out, size_t n, const char* too_long) {
  cut_writer w(out, n);
  w.add(prefix, strlen(prefix));
  w.add_int(kumcat_stable_hash_utf8(item_key));
  if (!w.fits) return ku_fail(KUMCAT_ERR_INVALID_ARG, "%s longer than %zu", too_long, n);
  return KUMCAT_OK;
}

}  // namespace

KU_EXPORT int32_t kumcat_derive_key(const char* path, int64_t size, char* out, size_t n) {
  if (!out || n == 0) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null output buffer");
  if (!path) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null path");
  cut_writer w(out, n);
  w.add(path, strlen(path));
  w.add("_", 1);
  w.add_int(size);
  if (!w.fits) return ku_fail(KUMCAT_ERR_INVALID_ARG, "key longer than %zu", n);
  return KUMCAT_OK;
}

KU_EXPORT int32_t kumcat_vault_key(const char* item_key, char* out, size_t n) {
  if (!item_key || !out || n == 0) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null argument");
  return hash_key(KUMCAT_RECORD_KEY_PREFIX, item_key, out, n, "vault key");
}

KU_EXPORT int32_t kumcat_correction_key(const char* item_key, char* out, size_t n) {
  if (!item_key || !out || n == 0) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null argument");
  return hash_key(KUMCAT_CORRECTION_KEY_PREFIX, item_key, out, n, "correction key");
}
