// The media record: the JSON text kept in the vault for each file of each
// user. Hosts read it across versions, so member names, their order, their
// JSON types and the rules for leaving members out never change.

#include <stdint.h>
#include <string.h>

#include <yyjson.h>

#include "ku_internal.h"

static int streq_or_null(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

static int int_eq_opt(int64_t a, int64_t b) { return a == b; }
static int bool_eq_opt(int32_t a, int32_t b) { return a == b; }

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

  template <size_t N>
  void name(const char (&quoted)[N]) {
    if (!first) *w++ = ',';
    first = false;
    memcpy(w, quoted, N - 1);
    w += N - 1;
  }
  template <size_t N>
  void text(const char (&quoted)[N], const char* v, size_t len) {
    if (!v || !w) return;
    name(quoted);
    w = put_text(w, v, len);
  }
  template <size_t N>
  void number(const char (&quoted)[N], int64_t v) {
    if (v < 0 || !w) return;
    name(quoted);
    w = put_number(w, v);
  }
  template <size_t N>
  void flag(const char (&quoted)[N], int32_t v) {
    if (v < 0 || !w) return;
    name(quoted);
    if (v == 1) {
      memcpy(w, "true", 4);
      w += 4;
    } else {
      memcpy(w, "false", 5);
      w += 5;
    }
  }
};

}  // namespace

int32_t mfile_json_into(const mfile* m, const char* key, kubuf* out, const size_t* known) {
  if (!m || !out) return -1;
  const char* texts[7] = {key, m->imdb_id, m->parent_key, m->file_name, m->runtime_config_id, m->path, m->extension};
  size_t lens[7];
  // Room for the worst case (every byte a \u00XX escape), made once; the
  // buffer is reused from record to record. Names, quotes, commas, numbers
  // and braces take less than 256 bytes.
  size_t total = 256;
  for (int i = 0; i < 7; ++i) {
    lens[i] = !texts[i] ? 0 : known && known[i] != SIZE_MAX ? known[i] : strlen(texts[i]);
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
  mw.text("\"Key\":", key, lens[0]);
  mw.text("\"IMDbID\":", m->imdb_id, lens[1]);
  mw.text("\"ParentKey\":", m->parent_key, lens[2]);
  mw.text("\"FileName\":", m->file_name, lens[3]);
  mw.text("\"RuntimeConfigID\":", m->runtime_config_id, lens[4]);
  mw.text("\"Path\":", m->path, lens[5]);
  mw.number("\"Size\":", m->size);
  mw.number("\"Season\":", m->season);
  mw.number("\"Episode\":", m->episode);
  mw.flag("\"RequiredVerify\":", m->required_verify);
  mw.text("\"Extension\":", m->extension, lens[6]);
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

// A 32-bit field of the record: the value when it is an integer that fits,
// otherwise -1.
static int32_t int32_value(yyjson_val* v) {
  if (yyjson_is_sint(v)) {
    int64_t x = yyjson_get_sint(v);
    if (x >= INT32_MIN && x <= INT32_MAX) return (int32_t)x;
  } else if (yyjson_is_uint(v)) {
    uint64_t x = yyjson_get_uint(v);
    if (x <= (uint64_t)INT32_MAX) return (int32_t)x;
  }
  return -1;
}

namespace {

// The members the reader takes, by their exact names.
enum record_member {
  R_KEY, R_IMDB, R_PARENT, R_FILE, R_CONFIG, R_PATH, R_SIZE, R_SEASON, R_EPISODE, R_VERIFY, R_EXT, R_COUNT
};

int member_of(const char* k, size_t n) {
  struct name {
    const char* text;
    size_t len;
    int member;
  };
  static const name names[] = {
      {"Key", 3, R_KEY},           {"IMDbID", 6, R_IMDB},           {"ParentKey", 9, R_PARENT},
      {"FileName", 8, R_FILE},     {"RuntimeConfigID", 15, R_CONFIG}, {"Path", 4, R_PATH},
      {"Size", 4, R_SIZE},         {"Season", 6, R_SEASON},         {"Episode", 7, R_EPISODE},
      {"RequiredVerify", 14, R_VERIFY}, {"Extension", 9, R_EXT},
  };
  for (const name& nm : names)
    if (nm.len == n && memcmp(nm.text, k, n) == 0) return nm.member;
  return -1;
}

// The text of a string value, or NULL for any other value.
char* text_value(yyjson_val* v) { return yyjson_is_str(v) ? const_cast<char*>(yyjson_get_str(v)) : NULL; }

}  // namespace

int32_t mfile_parse_view(const char* text, size_t len, ku_json_reader* reader, mfile* m, const char** key_out) {
  if (key_out) *key_out = NULL;
  if (!m) return 0;
  // The record is filled, not merged: whatever it held is overwritten.
  memset(m, 0, sizeof(*m));
  m->size = 0;
  m->season = -1;
  m->episode = -1;
  m->required_verify = -1;
  if (!text || !reader) return 0;

  bool oom = false;
  yyjson_doc* doc = reader->read(text, len, &oom);
  if (!doc) return oom ? -1 : 0;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) return 0;

  // One pass over the members; a name that occurs again is ignored, so the
  // first occurrence counts.
  bool seen[R_COUNT] = {};
  size_t idx, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(root, idx, max, k, v) {
    const int which = member_of(yyjson_get_str(k), yyjson_get_len(k));
    if (which < 0 || seen[which]) continue;
    seen[which] = true;
    switch (which) {
      case R_KEY:
        if (key_out) *key_out = text_value(v);
        break;
      case R_IMDB:
        m->imdb_id = text_value(v);
        break;
      case R_PARENT:
        m->parent_key = text_value(v);
        break;
      case R_FILE:
        m->file_name = text_value(v);
        break;
      case R_CONFIG:
        m->runtime_config_id = text_value(v);
        break;
      case R_PATH:
        m->path = text_value(v);
        break;
      case R_EXT:
        m->extension = text_value(v);
        break;
      case R_SIZE:
        if (yyjson_is_sint(v))
          m->size = yyjson_get_sint(v);
        else if (yyjson_is_uint(v) && yyjson_get_uint(v) <= (uint64_t)INT64_MAX)
          m->size = (int64_t)yyjson_get_uint(v);
        break;
      case R_SEASON:
        m->season = int32_value(v);
        break;
      case R_EPISODE:
        m->episode = int32_value(v);
        break;
      case R_VERIFY:
        if (yyjson_is_bool(v)) m->required_verify = yyjson_get_bool(v) ? 1 : 0;
        break;
    }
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
  char** texts[] = {&m->imdb_id, &m->file_name, &m->path, &m->extension, &m->runtime_config_id, &m->parent_key};
  for (char** t : texts) {
    if (!*t) continue;
    *t = ku_strdup(*t);
    if (!*t) oom = true;
  }
  if (key_out && key) {
    *key_out = ku_strdup(key);
    if (!*key_out) oom = true;
  }
  return oom ? -1 : 0;
}

int32_t mfile_same(const mfile* old_rec, const mfile* cur) {
  if (!old_rec || !cur) return old_rec == cur;
  return int_eq_opt(old_rec->size, cur->size) && streq_or_null(old_rec->imdb_id, cur->imdb_id) &&
         int_eq_opt(old_rec->season, cur->season) &&
         int_eq_opt(old_rec->episode, cur->episode) &&
         streq_or_null(old_rec->runtime_config_id, cur->runtime_config_id) &&
         bool_eq_opt(old_rec->required_verify, cur->required_verify);
}

void mfile_free(mfile* m) {
  if (!m) return;
  ku_free(m->imdb_id);
  ku_free(m->file_name);
  ku_free(m->path);
  ku_free(m->extension);
  ku_free(m->runtime_config_id);
  ku_free(m->parent_key);
  memset(m, 0, sizeof(*m));
}
