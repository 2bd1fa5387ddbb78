/*
 * ku_toolkit.h - the helpers that the library core (src/) and the storage
 * layer (kuffa/) share: heap text copies and an owner for them, the decimal
 * integer writer, the UTF-8 test and the printable rendering, the path-rule
 * and video-extension basics, and one open-addressing text index with the
 * text set built on it. It includes nothing from either layer. The host
 * program links it too, so that it reads names and rules as the library does.
 *
 * Nothing here throws; every allocation goes through the ku_alloc shim, so
 * fault-injection builds see them all.
 */
#ifndef KU_TOOLKIT_H
#define KU_TOOLKIT_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "ku_alloc.h"

/* ======================================================================
 * Heap texts
 * ====================================================================== */

/* A heap copy of the n bytes at s (embedded zeros included) and a
 * terminating zero; null out of memory. s may be null only when n is 0. */
char* ku_strndup(const char* s, size_t n);
/* A heap copy of the text s; null for a null s or out of memory. */
char* ku_strdup(const char* s);

/* Frees a malloc'd block: the deleter of every heap-text owner. */
struct ku_free_deleter {
  void operator()(void* p) const noexcept { free(p); }
};
/* Owner of one malloc'd text (a copy made here, a value the host's vault
 * handed out, a text yyjson wrote through the shim): freed when it goes. */
typedef std::unique_ptr<char, ku_free_deleter> ku_heap_text;

/* ======================================================================
 * Decimal integers
 * ====================================================================== */

/* The most bytes ku_int_write writes: "-9223372036854775808". */
#define KU_INT_TEXT_MAX 20

/* Copies n bytes between buffers that do not overlap. Texts of 8 to 32
 * bytes (a file's key, name and id nearly always) go in overlapping words,
 * with no call. */
static inline void ku_copy_short(char* d, const char* s, size_t n) {
  if (n >= 8 && n <= 32) {
    uint64_t a, b, c, e;
    if (n <= 16) {
      memcpy(&a, s, 8);
      memcpy(&b, s + n - 8, 8);
      memcpy(d, &a, 8);
      memcpy(d + n - 8, &b, 8);
    } else {
      memcpy(&a, s, 8);
      memcpy(&b, s + 8, 8);
      memcpy(&c, s + n - 16, 8);
      memcpy(&e, s + n - 8, 8);
      memcpy(d, &a, 8);
      memcpy(d + 8, &b, 8);
      memcpy(d + n - 16, &c, 8);
      memcpy(d + n - 8, &e, 8);
    }
  } else if (n) {
    memcpy(d, s, n);
  }
}

/* Writes v in decimal at out, with at least min_digits digits (zeros padded
 * after the sign; 1 to 19, other values are clamped) and no terminating
 * zero. Returns the number of bytes written, at most KU_INT_TEXT_MAX. */
static inline size_t ku_int_write(char* out, int64_t v, int min_digits = 1) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static const uint64_t pow10[20] = {1ull,
                                     10ull,
                                     100ull,
                                     1000ull,
                                     10000ull,
                                     100000ull,
                                     1000000ull,
                                     10000000ull,
                                     100000000ull,
                                     1000000000ull,
                                     10000000000ull,
                                     100000000000ull,
                                     1000000000000ull,
                                     10000000000000ull,
                                     100000000000000ull,
                                     1000000000000000ull,
                                     10000000000000000ull,
                                     100000000000000000ull,
                                     1000000000000000000ull,
                                     10000000000000000000ull};
  uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  if (min_digits < 1) min_digits = 1;
  if (min_digits > 19) min_digits = 19;
  /* The digits of u (below 10^19, so at most 19; 0 has one): its bit length
   * times log10(2) (1233 / 4096) is the number of digits or one more. u | 1
   * stands for u in both tests (no power of ten above 1 is odd). */
  const uint64_t u1 = u | 1;
  const int t = ((64 - __builtin_clzll(u1)) * 1233) >> 12;
  const int digits = t - (u1 < pow10[t]) + 1;
  const int width = digits > min_digits ? digits : min_digits;
  const size_t total = (size_t)width + (v < 0 ? 1 : 0);
  char* w = out + total;
  while (u > 0xFFFFFFFFu) {
    const size_t k = (size_t)(u % 100) * 2;
    u /= 100;
    *--w = pairs[k + 1];
    *--w = pairs[k];
  }
  /* The rest in 32-bit steps, cheaper than 64-bit ones. */
  uint32_t u32 = (uint32_t)u;
  while (u32 >= 100) {
    const uint32_t k = (u32 % 100) * 2;
    u32 /= 100;
    *--w = pairs[k + 1];
    *--w = pairs[k];
  }
  u = u32;
  if (u >= 10) {
    *--w = pairs[u * 2 + 1];
    *--w = pairs[u * 2];
  } else {
    *--w = (char)('0' + u);
  }
  for (int pad = width - digits; pad > 0; --pad) *--w = '0';
  if (v < 0) *--w = '-';
  return total;
}

/* ======================================================================
 * UTF-8
 * ====================================================================== */

/* Length in bytes (1 to 4) of the well-formed UTF-8 character that starts at
 * s, or 0 when the bytes there are not one (a stray continuation byte, a lead
 * byte that never starts a character, a missing continuation, an overlong
 * form, a surrogate or a value above U+10FFFF). A zero byte counts as a
 * one-byte character. Never reads past a zero byte. */
static inline size_t ku_utf8_char_len(const unsigned char* s) {
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  unsigned lo = 0x80, hi = 0xBF; /* range of the first continuation byte */
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((s[k] & 0xC0) != 0x80) return 0;
  return len;
}

/* The code point of the len-byte character at s (len from ku_utf8_char_len). */
static inline uint32_t ku_utf8_code_point(const unsigned char* s, size_t len) {
  switch (len) {
    case 1:
      return s[0];
    case 2:
      return ((uint32_t)(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3:
      return ((uint32_t)(s[0] & 0x0F) << 12) | ((uint32_t)(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return ((uint32_t)(s[0] & 0x07) << 18) | ((uint32_t)(s[1] & 0x3F) << 12) |
             ((uint32_t)(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  }
}

/* 1 when the text up to its terminating zero is well-formed UTF-8 (the
 * empty text is), 0 when it is not or s is null. Inline: the storage layer
 * runs it over the name and path of every listed entry. */
static inline int ku_utf8_valid(const char* s) {
  if (!s) return 0;
  const unsigned char* p = (const unsigned char*)s;
  for (;;) {
    while (*p && *p < 0x80) ++p;
    if (!*p) return 1;
    const size_t len = ku_utf8_char_len(p);
    if (len == 0) return 0;
    p += len;
  }
}

/* Copies at most max bytes of the text in (up to its NUL) into out (cap
 * bytes, at least 4) as well-formed UTF-8: a byte that does not start a whole
 * well-formed character becomes U+FFFD. The copy stops before a character
 * that does not fit, and is always terminated; returns its length. */
size_t ku_utf8_repair(char* out, size_t cap, const char* in, size_t max);

/* 1 for a character that is not safe to show as it is in a message or on a
 * terminal although it is well-formed: the C1 controls (U+0080..U+009F), the
 * line and paragraph separators (U+2028, U+2029) and every bidirectional
 * control (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069); else 0. */
int ku_unsafe_to_show(uint32_t cp);

/* Writes into out (cap bytes, at least 1) a rendering of the n bytes at s
 * (which need no terminating zero) that is safe to show in a message or on a
 * terminal: printable ASCII as it is, '\\' doubled, well-formed UTF-8
 * characters as they are except those ku_unsafe_to_show() names, and every
 * other byte (controls, DEL, the bytes of those characters, bytes that are
 * not UTF-8, zero bytes) as \xNN in upper-case hex. The result is
 * NUL-terminated, valid UTF-8, and cut before an escape or a character that
 * would not fit whole; 4 * n + 1 bytes always hold all of it. Returns its
 * length. Reading "\\\\" as '\\' and "\\xNN" as the byte NN gives the bytes
 * back. */
size_t ku_printable(char* out, size_t cap, const char* s, size_t n);

/* ======================================================================
 * Path rules and video extensions: the forms the library's include and
 * exclude rules and its extension test use, for every part that must read
 * a path or a file name the way a scan does.
 * ====================================================================== */

/* The span of the n bytes at s without their leading and trailing '/' and
 * '\\' (the cleaned form of a path or a rule): its offset into *start (0
 * when it is empty) and, returned, its length. Separators inside are kept. */
static inline size_t ku_path_trim(const char* s, size_t n, size_t* start) {
  size_t b = 0;
  while (b < n && (s[b] == '/' || s[b] == '\\')) ++b;
  while (n > b && (s[n - 1] == '/' || s[n - 1] == '\\')) --n;
  *start = n > b ? b : 0;
  return n - b;
}

/* 1 when the cleaned rule (rlen bytes) takes the cleaned path (plen bytes):
 * the rule is the path, or a folder above it (the path goes on with '/'
 * after it). Byte for byte; an empty rule takes nothing. Both the exclude
 * and the include rules take a path so. */
static inline int ku_rule_takes(const char* rule, size_t rlen, const char* path, size_t plen) {
  if (rlen == 0 || rlen > plen || memcmp(rule, path, rlen) != 0) return 0;
  return rlen == plen || path[rlen] == '/';
}

/* 1 when an include rule lets the cleaned path through: it takes the path,
 * or the path is a folder on the way down to it. */
static inline int ku_include_rule_takes(const char* rule, size_t rlen, const char* path, size_t plen) {
  return ku_rule_takes(rule, rlen, path, plen) || (plen < rlen && ku_rule_takes(path, plen, rule, rlen));
}

/* The built-in video extensions (lower case, with their dot), in order:
 * the list a scan uses when no other is set. */
#define KU_BUILTIN_VIDEO_EXTENSIONS 16
extern const char* const ku_builtin_video_extensions[KU_BUILTIN_VIDEO_EXTENSIONS];

/* The longest extension of a file name (dot included) the extension test
 * reads; a name whose last '.' starts a longer one has no extension. */
#define KU_VIDEO_EXTENSION_MAX 63

/* ======================================================================
 * Open-addressing text index
 *
 * Maps texts kept elsewhere (in an array the caller owns) to their ids. Each
 * slot holds a 32-bit hash and the id + 1 (0 marks an empty slot); probing is
 * linear, the slot count a power of two, the load at most one half. A probe
 * compares the stored hash first and asks the caller to compare texts only
 * when it matches, and growing re-inserts from the stored hashes alone.
 * ====================================================================== */

/* The index's hash of n bytes: 64-bit FNV-1a, folded to 32 bits. */
static inline uint32_t ku_text_hash(const char* s, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= (unsigned char)s[i];
    h *= 1099511628211ull;
  }
  return (uint32_t)(h ^ (h >> 32));
}

struct ku_index_slot {
  uint32_t hash;
  uint32_t id1; /* id + 1; 0 for an empty slot */
};

/* All zero is the empty index (no slots). */
struct ku_text_index {
  ku_index_slot* slots;
  size_t cap; /* 0 or a power of two */
  size_t used;

  /* Makes room for one more entry: the first call allocates first_cap slots
   * (rounded up to a power of two, at least 16), later ones double the slots
   * when the load would pass one half. 0, or -1 out of memory or past the
   * largest id, with the index unchanged. */
  int reserve(size_t first_cap);
  /* Inserts id under hash, after a successful reserve; an equal text already
   * indexed is not looked for (find first when the first entry must win). */
  void put(uint32_t hash, uint32_t id);
  /* The id + 1 of the entry under hash for which same(id) is true, or 0. */
  template <class Same>
  uint32_t find(uint32_t hash, Same same) const {
    if (cap == 0) return 0;
    const size_t mask = cap - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const ku_index_slot& s = slots[i];
      if (s.id1 == 0) return 0;
      if (s.hash == hash && same(s.id1 - 1)) return s.id1;
    }
  }
  /* Empties the index and keeps its slots. */
  void clear();
  /* Frees the slots; the index is empty again. */
  void release();
};

/* ======================================================================
 * Text set: owned texts in the order added, each with its id (its position),
 * looked up through a ku_text_index. Texts may hold zero bytes; each is kept
 * with its length and a terminating zero. When the index cannot grow, the set
 * drops it and answers by scanning its texts: the answers stay the same.
 * All zero is the empty set.
 * ====================================================================== */

struct ku_text_set {
  struct entry {
    size_t off; /* in arena */
    size_t len;
  };
  char* arena;
  size_t arena_len;
  size_t arena_cap;
  entry* ents;
  size_t n;
  size_t cap;
  ku_text_index index;
  int unindexed; /* 1 once the index was dropped */

  /* Sizes the index for its first entries; 0, or -1 out of memory. */
  int reserve_index(size_t slots) { return index.reserve(slots); }
  /* Adds a copy of the len bytes at s unless they are a member already:
   * 0 added, 1 already a member (nothing changes), -1 out of memory (nothing
   * changes). */
  int add(const char* s, size_t len);
  /* The id + 1 of the member equal to the len bytes at s, or 0. */
  size_t find(const char* s, size_t len) const;
  /* The member with the given id (below n) and its length. */
  const char* text(size_t id) const { return arena + ents[id].off; }
  size_t length(size_t id) const { return ents[id].len; }
  /* Empties the set and keeps its memory. */
  void clear();
  /* Frees everything; the set is empty again. */
  void release();
};

#endif /* KU_TOOLKIT_H */
