// Item keys, the stable hash of their UTF-16 form, and the vault key formats.
//
// The hash and every key format are stored data shared with the host: the
// same text must give the same value on every platform and in every version.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ku_internal.h"

namespace {

// The hash of no units at all; also the value of the empty text.
constexpr int32_t kEmptyHash = 371857150;

// Decodes one strict UTF-8 character at *p (which is not the terminating
// zero) and advances *p past it. Returns 0 and leaves *p alone on an invalid
// lead byte, a missing continuation byte, an overlong form, a surrogate value
// or a value above U+10FFFF.
int decode_one(const unsigned char** p, uint32_t* cp) {
  const unsigned char* s = *p;
  uint32_t c = s[0];
  int extra;
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    *p = s + 1;
    return 1;
  } else if (c >= 0xC0 && c <= 0xDF) {
    extra = 1;
    min = 0x80;
    c &= 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    min = 0x800;
    c &= 0x0F;
  } else if (c >= 0xF0 && c <= 0xF7) {
    extra = 3;
    min = 0x10000;
    c &= 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i <= extra; i++) {
    // The terminating zero is not a continuation byte, so this never reads
    // past the end of the text.
    if ((s[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  *p = s + 1 + extra;
  return 1;
}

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
    uint32_t cp;
    if (!decode_one(&p, &cp)) return -1;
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
int32_t kumcat_stable_hash_utf8(const char* utf8) {
  if (!utf8) return 0;
  const unsigned char* p = (const unsigned char*)utf8;
  hash_lanes l;
  while (*p) {
    uint32_t cp;
    if (!decode_one(&p, &cp)) return 0;
    if (cp > 0xFFFF) {
      l.feed((uint16_t)(0xD800 + ((cp - 0x10000) >> 10)));
      l.feed((uint16_t)(0xDC00 + (cp & 0x3FF)));
    } else {
      l.feed((uint16_t)cp);
    }
  }
  return lanes_result(l);
}

void ku_vault_prefixed_key(char* out, size_t n, const char* user_id, const char* key) {
  if (!out || n == 0) return;
  snprintf(out, n, KU_VAULT_PREFIX "_%s_%s", user_id ? user_id : "", key ? key : "");
}

// Formats "<label>_<hash>" of the item key into out; the caller has checked
// item_key, out and n.
static int32_t hash_key(const char* label, const char* item_key, char* out, size_t n,
                        const char* too_long) {
  int r = snprintf(out, n, "%s_%d", label, (int)kumcat_stable_hash_utf8(item_key));
  if (r < 0 || (size_t)r >= n) {
    ku_set_error("%s longer than %zu", too_long, n);
    return KUMCAT_ERR_INVALID_ARG;
  }
  return KUMCAT_OK;
}

extern "C" {

int32_t kumcat_derive_key(const char* path, int64_t size, char* out, size_t n) {
  try {
    if (!out || n == 0) {
      ku_set_error("null output buffer");
      return KUMCAT_ERR_INVALID_ARG;
    }
    if (!path) {
      ku_set_error("null path");
      return KUMCAT_ERR_INVALID_ARG;
    }
    int r = snprintf(out, n, "%s_%lld", path, (long long)size);
    if (r < 0 || (size_t)r >= n) {
      ku_set_error("key longer than %zu", n);
      return KUMCAT_ERR_INVALID_ARG;
    }
    return KUMCAT_OK;
  } catch (...) {
    return KUMCAT_ERR_OOM;
  }
}

int32_t kumcat_vault_key(const char* item_key, char* out, size_t n) {
  try {
    if (!item_key || !out || n == 0) {
      ku_set_error("null argument");
      return KUMCAT_ERR_INVALID_ARG;
    }
    return hash_key("MatchedIMDbId", item_key, out, n, "vault key");
  } catch (...) {
    return KUMCAT_ERR_OOM;
  }
}

int32_t kumcat_correction_key(const char* item_key, char* out, size_t n) {
  try {
    if (!item_key || !out || n == 0) {
      ku_set_error("null argument");
      return KUMCAT_ERR_INVALID_ARG;
    }
    return hash_key("CorrectIMDbId", item_key, out, n, "correction key");
  } catch (...) {
    return KUMCAT_ERR_OOM;
  }
}

}  // extern "C"
