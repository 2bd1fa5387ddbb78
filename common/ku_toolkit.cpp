// The shared toolkit: heap text copies, the printable rendering, the path
// rules, the text index and the text set (see ku_toolkit.h; the integer
// writer and the UTF-8 test are inline there).
#include "ku_toolkit.h"

// ---- Heap texts -------------------------------------------------------------

char* ku_strndup(const char* s, size_t n) {
  // n + 1 would wrap to 0 here, and the copy would overrun the tiny block returned.
  if (n == SIZE_MAX) return nullptr;
  char* p = static_cast<char*>(ku_malloc(n + 1));
  if (!p) return nullptr;
  if (n) memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

char* ku_strdup(const char* s) { return s ? ku_strndup(s, strlen(s)) : nullptr; }

size_t ku_utf8_repair(char* out, size_t cap, const char* in, size_t max) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(in);
  size_t r = 0, w = 0;
  while (r < max && s[r]) {
    size_t len = ku_utf8_char_len(s + r);
    if (len > max - r) break;  // a character cut at max is left out
    const char* from = len ? in + r : "\xEF\xBF\xBD";
    const size_t out_len = len ? len : 3;
    if (out_len > cap - 1 - w) break;
    memcpy(out + w, from, out_len);
    w += out_len;
    r += len ? len : 1;
  }
  out[w] = '\0';
  return w;
}

// ---- Printable rendering ----------------------------------------------------

int ku_unsafe_to_show(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

namespace {

// Length of the well-formed character at p that lies whole in its left
// bytes, or 0. The bytes are copied first: p[left] and on are not the
// caller's to read.
size_t char_len_within(const unsigned char* p, size_t left) {
  unsigned char b[4] = {0, 0, 0, 0};
  memcpy(b, p, left < 4 ? left : 4);
  const size_t len = ku_utf8_char_len(b);
  return len <= left ? len : 0;
}

}  // namespace

size_t ku_printable(char* out, size_t cap, const char* s, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  size_t w = 0;
  const unsigned char* p = (const unsigned char*)s;
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    size_t len = 0;
    if (c >= 0x80) {
      len = char_len_within(p + i, n - i);
      if (len && ku_unsafe_to_show(ku_utf8_code_point(p + i, len))) len = 0;
    }
    char piece[16];
    size_t pn;
    size_t used = 1;
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      piece[0] = (char)c;
      pn = 1;
    } else if (c == '\\') {
      piece[0] = piece[1] = '\\';
      pn = 2;
    } else if (len) {
      memcpy(piece, p + i, len);
      pn = used = len;
    } else {
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = hex[c >> 4];
      piece[3] = hex[c & 15];
      pn = 4;
    }
    if (cap == 0 || pn > cap - 1 - w) break;
    memcpy(out + w, piece, pn);
    w += pn;
    i += used;
  }
  if (cap) out[w] = '\0';
  return w;
}

// ---- Path rules and video extensions --------------------------------------------

const char* const ku_builtin_video_extensions[KU_BUILTIN_VIDEO_EXTENSIONS] = {
    ".m4v", ".mp4", ".mkv", ".avi", ".rmvb", ".webm", ".m2ts", ".ogv",
    ".flv", ".mpg", ".m3u", ".mov", ".vob",  ".mpeg", ".f4v",  ".rm"};

// ---- Text index ------------------------------------------------------------------

namespace {

// Linear probing: starts at the hash's slot and steps on, wrapping through the mask, to the first
// free one. The capacity must be a power of two and one slot must be free, or the loop would not
// end.
void place(ku_index_slot* slots, size_t cap, uint32_t hash, uint32_t id1) {
  const size_t mask = cap - 1;
  size_t i = hash & mask;
  while (slots[i].id1) i = (i + 1) & mask;
  slots[i].hash = hash;
  slots[i].id1 = id1;
}

}  // namespace

int ku_text_index::reserve(size_t first_cap) {
  if (used >= UINT32_MAX - 1) return -1;  // ids + 1 must fit the slot
  // Keeps the table at most half full: 16 slots hold 8 entries, and the ninth gives 9 * 2 = 18 >
  // 16, which doubles it to 32.
  if (cap != 0 && (used + 1) * 2 <= cap) return 0;
  size_t ncap;
  if (cap == 0) {
    ncap = 16;
    while (ncap < first_cap && ncap <= SIZE_MAX / 2) ncap *= 2;
  } else {
    if (cap > SIZE_MAX / 2) return -1;
    ncap = cap * 2;
  }
  if (ncap > SIZE_MAX / sizeof(ku_index_slot)) return -1;
  ku_index_slot* ns = static_cast<ku_index_slot*>(ku_calloc(ncap, sizeof(ku_index_slot)));
  if (!ns) return -1;
  // The stored hashes let entries move without their texts. The old table is freed only
  // afterwards, so a failed allocation leaves it usable.
  for (size_t i = 0; i < cap; ++i)
    if (slots[i].id1) place(ns, ncap, slots[i].hash, slots[i].id1);
  ku_free(slots);
  slots = ns;
  cap = ncap;
  return 0;
}

// Needs a successful reserve() first, since nothing here checks for room. The id is stored plus
// one because 0 marks a free slot.
void ku_text_index::put(uint32_t hash, uint32_t id) {
  place(slots, cap, hash, id + 1);
  ++used;
}

void ku_text_index::clear() {
  if (slots) memset(slots, 0, cap * sizeof(ku_index_slot));
  used = 0;
}

void ku_text_index::release() {
  ku_free(slots);
  slots = nullptr;
  cap = 0;
  used = 0;
}

// ---- Text set ----------------------------------------------------------------------

size_t ku_text_set::find(const char* s, size_t len) const {
  // Entries hold offsets, not pointers, so they stay valid when realloc moves the arena.
  auto same = [&](size_t id) { return ents[id].len == len && memcmp(arena + ents[id].off, s, len) == 0; };
  if (!unindexed) return index.find(ku_text_hash(s, len), same);
  for (size_t id = 0; id < n; ++id)
    if (same(id)) return id + 1;
  return 0;
}

// Returns 1 if the text is already present, 0 if added, -1 on overflow or lack of memory. Lengths
// and counts change only after every allocation has succeeded, so a failed add leaves the contents
// as they were.
int ku_text_set::add(const char* s, size_t len) {
  if (find(s, len)) return 1;
  if (len > SIZE_MAX - 1 - arena_len) return -1;
  const size_t need = arena_len + len + 1;
  if (need > arena_cap) {
    size_t ncap = arena_cap ? arena_cap : 256;
    while (ncap < need) ncap = ncap > SIZE_MAX / 2 ? need : ncap * 2;
    char* grown = static_cast<char*>(ku_realloc(arena, ncap));
    if (!grown) return -1;
    arena = grown;
    arena_cap = ncap;
  }
  if (n == cap) {
    size_t ncap = cap ? cap * 2 : 16;
    if (ncap < cap || ncap > SIZE_MAX / sizeof(entry)) return -1;
    entry* grown = static_cast<entry*>(ku_realloc(ents, ncap * sizeof(entry)));
    if (!grown) return -1;
    ents = grown;
    cap = ncap;
  }
  // The index only speeds lookups up: without room in it the set goes on
  // unindexed, with the same answers.
  if (!unindexed && index.reserve(64) != 0) {
    index.release();
    unindexed = 1;
  }
  if (len) memcpy(arena + arena_len, s, len);
  arena[arena_len + len] = '\0';
  ents[n].off = arena_len;
  ents[n].len = len;
  arena_len = need;
  if (!unindexed) index.put(ku_text_hash(s, len), static_cast<uint32_t>(n));
  ++n;
  return 0;
}

// Keeps the arena and entry buffers for reuse, unlike release().
void ku_text_set::clear() {
  arena_len = 0;
  n = 0;
  index.clear();
  if (unindexed) {
    // A fresh start may index again.
    index.release();
    unindexed = 0;
  }
}

void ku_text_set::release() {
  ku_free(arena);
  ku_free(ents);
  index.release();
  memset(this, 0, sizeof *this);
}
