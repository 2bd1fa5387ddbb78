// The media record: the JSON text kept in the vault for each file of each
// user. Hosts read it across versions, so member names, their order, their
// JSON types and the rules for leaving members out never change.

#include <stdint.h>
#include <string.h>

#include <utility>

#include <yyjson.h>

#include "ku_scan.h"

// The record is written straight into one buffer, member by member, with
// the escaping of the JSON writer used elsewhere (compact, '"' '\\' and the
// control characters escaped, "\b\t\n\f\r" short forms, others as \u00XX in
// upper case, '/' and non-ASCII as they are) and the same refusal of text
// that is not valid UTF-8.

namespace {

// How each byte is written: 0 as it is (ASCII), 1 as a two-byte escape,
// 2 as \u00XX, 3 starts a multi-byte character, 4 never valid here.
struct escape_table {
  unsigned char kind[256];
  char short_form[256];
  escape_table() {
    for (int c = 0; c < 256; ++c) {
      kind[c] = c < 0x20 ? 2 : c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xF4) ? 3 : 4;
      short_form[c] = 0;
    }
    const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                             {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
    for (const auto& p : pairs) {
      kind[(unsigned char)p[0]] = 1;
      short_form[(unsigned char)p[0]] = p[1];
    }
  }
};
const escape_table k_esc;

}  // namespace

// Non-zero when one of the eight bytes of w needs a closer look: a control
// byte, '"', '\\' or a byte of a multi-byte character.
static inline uint64_t word_needs_care(uint64_t w) {
  const uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const uint64_t ctrl = (w - ones * 0x20) & ~w;
  const uint64_t q = w ^ (ones * '"'), bs = w ^ (ones * '\\');
  return (ctrl | ((q - ones) & ~q) | ((bs - ones) & ~bs) | w) & high;
}

// Copies the leading run of s[0..n) that is written as it is to out, eight
// bytes at a time where it can; returns the run's length.
static inline size_t copy_plain_run(char* out, const unsigned char* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, s + i, 8);
    if (word_needs_care(w)) break;
    memcpy(out + i, &w, 8);
  }
  if (i + 8 > n && n >= 8 && i < n) {
    // The last, partly copied word again, ending at the end of the text.
    uint64_t w;
    memcpy(&w, s + n - 8, 8);
    if (!word_needs_care(w)) {
      memcpy(out + n - 8, &w, 8);
      return n;
    }
  }
  for (; i < n && k_esc.kind[s[i]] == 0; ++i) out[i] = (char)s[i];
  return i;
}

// Writes the n bytes at s as a quoted JSON string at w (room for 6 bytes per
// input byte plus 2), returning the end, or NULL when s is not valid UTF-8.
static char* put_escaped(char* w, const unsigned char* s, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  const unsigned char* end = s + n;
  *w++ = '"';
  for (;;) {
    const size_t run = copy_plain_run(w, s, (size_t)(end - s));
    w += run;
    s += run;
    if (s == end) break;
    unsigned char c = *s;
    switch (k_esc.kind[c]) {
      case 1:
        *w++ = '\\';
        *w++ = k_esc.short_form[c];
        ++s;
        break;
      case 2:
        memcpy(w, "\\u00", 4);
        w[4] = hex[c >> 4];
        w[5] = hex[c & 15];
        w += 6;
        ++s;
        break;
      case 3: {
        const size_t len = ku_utf8_char_len(s);
        if (len == 0) return NULL;
        memcpy(w, s, len);
        w += len;
        s += len;
        break;
      }
      default:
        return NULL;
    }
  }
  *w++ = '"';
  return w;
}

// A text of at most 16 bytes that needs no escaping, written quoted at w in
// two overlapping words (or byte by byte below eight); NULL for any other.
static inline char* put_short_plain(char* w, const char* v, size_t len) {
  if (len > 16) return NULL;
  if (len >= 8) {
    uint64_t a, b;
    memcpy(&a, v, 8);
    memcpy(&b, v + len - 8, 8);
    if (word_needs_care(a) || word_needs_care(b)) return NULL;
    w[0] = '"';
    memcpy(w + 1, &a, 8);
    memcpy(w + 1 + len - 8, &b, 8);
  } else {
    for (size_t i = 0; i < len; ++i)
      if (k_esc.kind[(unsigned char)v[i]] != 0) return NULL;
    w[0] = '"';
    for (size_t i = 0; i < len; ++i) w[1 + i] = v[i];
  }
  w[1 + len] = '"';
  return w + len + 2;
}

// One member's text value, quoted and escaped at w; the end, or NULL when
// the text is not valid UTF-8. Kept out of line: every text member shares
// this one copy.
KU_NOINLINE static char* put_text(char* w, const char* v, size_t len) {
  char* e = put_short_plain(w, v, len);
  return e ? e : put_escaped(w, (const unsigned char*)v, len);
}

// A number member's value, in decimal at w; the end.
KU_NOINLINE static char* put_number(char* w, int64_t v) { return w + ku_int_write(w, v); }

namespace {

// Writes the members of a record one after the other, commas between them.
// Once a text cannot be written, nothing more is.
struct member_writer {
  char* w;
  bool first = true;

  void name(const mfile_member& d) {
    if (!first) *w++ = ',';
    first = false;
    memcpy(w, d.quoted, d.quoted_len);
    w += d.quoted_len;
  }
  void text(const mfile_member& d, const char* v, size_t len) {
    if (!v || !w) return;
    name(d);
    w = put_text(w, v, len);
  }
  void number(const mfile_member& d, int64_t v) {
    if (v < 0 || !w) return;
    name(d);
    w = put_number(w, v);
  }
  void flag(const mfile_member& d, int32_t v) {
    if (v < 0 || !w) return;
    name(d);
    if (v == 1) {
      memcpy(w, "true", 4);
      w += 4;
    } else {
      memcpy(w, "false", 5);
      w += 5;
    }
  }
};

// The text member I holds (the key for the key member); unused for others.
template <size_t I>
inline const char* text_of(const mfile* m, const char* key) {
  constexpr const mfile_member& d = k_mfile_members[I];
  if constexpr (d.kind == mfile_kind::key) return key;
  if constexpr (d.kind == mfile_kind::text) return m->*d.text;
  return nullptr;
}

// Member I written: each expands to its own code, with the name's length
// and the field's place known at compile time.
template <size_t I>
inline void write_member(member_writer& mw, const mfile* m, const char* key, const size_t* lens) {
  constexpr const mfile_member& d = k_mfile_members[I];
  if constexpr (d.is_text()) mw.text(d, text_of<I>(m, key), lens[mfile_text_slot_at(I)]);
  if constexpr (d.kind == mfile_kind::int64) mw.number(d, m->*d.i64);
  if constexpr (d.kind == mfile_kind::int32) mw.number(d, m->*d.i32);
  if constexpr (d.kind == mfile_kind::flag) mw.flag(d, m->*d.i32);
}

template <size_t... I>
inline void write_members(member_writer& mw, const mfile* m, const char* key, const size_t* lens,
                          std::index_sequence<I...>) {
  (write_member<I>(mw, m, key, lens), ...);
}

// The texts of the record, one per slot of mfile_lengths.
template <size_t... I>
inline void gather_texts(const char** texts, const mfile* m, const char* key, std::index_sequence<I...>) {
  ((k_mfile_members[I].is_text() ? (void)(texts[mfile_text_slot_at(I)] = text_of<I>(m, key)) : (void)0), ...);
}

constexpr auto k_member_seq = std::make_index_sequence<k_mfile_member_count>();

}  // namespace

int32_t mfile_json_into(const mfile* m, const char* key, kubuf* out, const mfile_lengths* known) {
  if (!m || !out) return -1;
  const char* texts[k_mfile_text_count];
  gather_texts(texts, m, key, k_member_seq);
  size_t lens[k_mfile_text_count];
  // Room for the worst case (every byte a \u00XX escape), made once; the
  // buffer is reused from record to record. Names, quotes, commas, numbers
  // and braces take less than 256 bytes.
  size_t total = 256;
  for (size_t i = 0; i < k_mfile_text_count; ++i) {
    lens[i] = !texts[i] ? 0 : known && known->v[i] != SIZE_MAX ? known->v[i] : strlen(texts[i]);
    if (lens[i] > (SIZE_MAX / 8) - total) return -1;
    total += 6 * lens[i];
  }
  if (out->cap < total) {
    char* grown = (char*)ku_realloc(out->p, total);
    if (!grown) return KUMCAT_ERR_OOM;
    out->p = grown;
    out->cap = total;
  }
  member_writer mw{out->p + 1};
  out->p[0] = '{';
  write_members(mw, m, key, lens, k_member_seq);
  if (!mw.w) {
    out->n = 0;
    out->p[0] = '\0';
    return -1;
  }
  *mw.w++ = '}';
  *mw.w = '\0';
  out->n = (size_t)(mw.w - out->p);
  return 0;
}

char* mfile_json(const mfile* m, const char* key) {
  kubuf b = {NULL, 0, 0};
  if (mfile_json_into(m, key, &b) != 0) {
    ku_buf_free(&b);
    return NULL;
  }
  return b.p;
}

namespace {

static_assert(k_mfile_member_count < 64, "the reader marks the members it has seen in one word");

// Every member's name is written quoted, with its colon.
constexpr bool names_quoted() {
  for (const mfile_member& d : k_mfile_members)
    if (d.quoted_len < 4 || d.quoted[0] != '"' || d.quoted[d.quoted_len - 2] != '"' ||
        d.quoted[d.quoted_len - 1] != ':')
      return false;
  return true;
}
static_assert(names_quoted(), "a member name is written as \"Name\":");

// A number of the record in [lo, hi], or absent for any other value.
int64_t number_value(yyjson_val* v, int64_t lo, int64_t hi, int64_t absent) {
  if (yyjson_is_sint(v)) {
    const int64_t x = yyjson_get_sint(v);
    if (x >= lo && x <= hi) return x;
  } else if (yyjson_is_uint(v)) {
    const uint64_t x = yyjson_get_uint(v);
    if (x <= (uint64_t)hi) return (int64_t)x;
  }
  return absent;
}

// The member of the table with the exact name k[0..n), or -1.
int member_of(const char* k, size_t n) {
  for (size_t i = 0; i < k_mfile_member_count; ++i) {
    const mfile_member& d = k_mfile_members[i];
    if (d.name_len() == n && memcmp(d.name(), k, n) == 0) return (int)i;
  }
  return -1;
}

// The text of a string value, or NULL for any other value.
char* text_value(yyjson_val* v) { return yyjson_is_str(v) ? const_cast<char*>(yyjson_get_str(v)) : NULL; }

// The blank record: every text absent, every number its absent value.
void set_blank(mfile* m) {
  memset(m, 0, sizeof(*m));
  for (const mfile_member& d : k_mfile_members) {
    if (d.kind == mfile_kind::int64) m->*d.i64 = d.absent;
    if (d.kind == mfile_kind::int32 || d.kind == mfile_kind::flag) m->*d.i32 = (int32_t)d.absent;
  }
}

// Member d read from v; a value not of d's kind leaves it absent.
void read_member(const mfile_member& d, yyjson_val* v, mfile* m, const char** key_out) {
  switch (d.kind) {
    case mfile_kind::key:
      if (key_out) *key_out = text_value(v);
      break;
    case mfile_kind::text:
      m->*d.text = text_value(v);
      break;
    case mfile_kind::int64:
      m->*d.i64 = number_value(v, INT64_MIN, INT64_MAX, d.absent);
      break;
    case mfile_kind::int32:
      m->*d.i32 = (int32_t)number_value(v, INT32_MIN, INT32_MAX, d.absent);
      break;
    case mfile_kind::flag:
      if (yyjson_is_bool(v)) m->*d.i32 = yyjson_get_bool(v) ? 1 : 0;
      break;
  }
}

}  // namespace

int32_t mfile_parse_view(const char* text, size_t len, ku_json_reader* reader, mfile* m, const char** key_out) {
  if (key_out) *key_out = NULL;
  if (!m) return 0;
  // The record is filled, not merged: whatever it held is overwritten.
  set_blank(m);
  if (!text || !reader) return 0;

  bool oom = false;
  yyjson_doc* doc = reader->read(text, len, &oom);
  if (!doc) return oom ? -1 : 0;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) return 0;

  // One pass over the members; a name that occurs again is ignored, so the
  // first occurrence counts.
  uint64_t seen = 0;
  size_t idx, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(root, idx, max, k, v) {
    const int which = member_of(yyjson_get_str(k), yyjson_get_len(k));
    if (which < 0 || ((seen >> which) & 1)) continue;
    seen |= (uint64_t)1 << which;
    read_member(k_mfile_members[which], v, m, key_out);
  }
  return 0;
}

int32_t mfile_parse(const char* text, size_t len, mfile* m, char** key_out) {
  if (key_out) *key_out = NULL;
  ku_json_reader reader;
  const char* key = NULL;
  mfile view;
  const int32_t rc = mfile_parse_view(text, len, &reader, &view, key_out ? &key : NULL);
  if (!m) return 0;
  *m = view;
  if (rc != 0) return rc;
  // Owned copies of the texts the view borrows from the document.
  bool oom = false;
  for (const mfile_member& d : k_mfile_members) {
    if (d.kind != mfile_kind::text || !(m->*d.text)) continue;
    m->*d.text = ku_strdup(m->*d.text);
    if (!(m->*d.text)) oom = true;
  }
  if (key_out && key) {
    *key_out = ku_strdup(key);
    if (!*key_out) oom = true;
  }
  return oom ? -1 : 0;
}

void mfile_merge_into(mfile* into, const mfile* cur) {
  if (!into || !cur) return;
  for (const mfile_member& d : k_mfile_members) {
    if (d.merge == mfile_merge::keep || d.kind == mfile_kind::key) continue;
    const bool always = d.merge == mfile_merge::always;
    switch (d.kind) {
      case mfile_kind::text: {
        char* v = cur->*d.text;
        if (always || (d.merge == mfile_merge::when_known && v && *v)) into->*d.text = v;
        break;
      }
      case mfile_kind::int64: {
        const int64_t v = cur->*d.i64;
        if (always || (d.merge == mfile_merge::when_known ? v >= 0 : v == 0)) into->*d.i64 = v;
        break;
      }
      default: {
        const int32_t v = cur->*d.i32;
        if (always || (d.merge == mfile_merge::when_known ? v >= 0 : v == 0)) into->*d.i32 = v;
        break;
      }
    }
  }
}

int32_t mfile_same(const mfile* old_rec, const mfile* cur) {
  if (!old_rec || !cur) return old_rec == cur;
  for (const mfile_member& d : k_mfile_members) {
    if (d.merge == mfile_merge::keep) continue;
    switch (d.kind) {
      case mfile_kind::key:
        break;
      case mfile_kind::text: {
        const char *a = old_rec->*d.text, *b = cur->*d.text;
        if ((!a || !b) ? a != b : strcmp(a, b) != 0) return 0;
        break;
      }
      case mfile_kind::int64:
        if (old_rec->*d.i64 != cur->*d.i64) return 0;
        break;
      default:
        if (old_rec->*d.i32 != cur->*d.i32) return 0;
        break;
    }
  }
  return 1;
}

void mfile_free(mfile* m) {
  if (!m) return;
  for (const mfile_member& d : k_mfile_members)
    if (d.kind == mfile_kind::text) ku_free(m->*d.text);
  memset(m, 0, sizeof(*m));
}
