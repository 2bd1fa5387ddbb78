// The media record: the JSON text kept in the vault for each file of each
// user. Hosts read it across versions, so member names, their order, their
// JSON types and the rules for leaving members out never change.

#include <stdint.h>
#include <string.h>

#include <yyjson.h>

#include "ku_internal.h"

// The text of the string member `name` of obj (first occurrence), with its
// length in *len; NULL when the member is missing or not a string.
static const char* j_str(yyjson_val* obj, const char* name, size_t* len) {
  yyjson_val* v = yyjson_obj_get(obj, name);
  if (!yyjson_is_str(v)) return NULL;
  *len = yyjson_get_len(v);
  return yyjson_get_str(v);
}

// A heap copy of the string member `name`, or NULL (missing, not a string, or
// out of memory; *oom is set in the last case when oom is not NULL).
static char* j_strdup(yyjson_val* obj, const char* name, bool* oom = NULL) {
  size_t len = 0;
  const char* s = j_str(obj, name, &len);
  if (!s) return NULL;
  char* c = ku_strndup(s, len);
  if (!c && oom) *oom = true;
  return c;
}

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
    w = put_escaped(w, (const unsigned char*)v, len);
  }
  template <size_t N>
  void number(const char (&quoted)[N], int64_t v) {
    if (v < 0 || !w) return;
    name(quoted);
    w += ku_int_write(w, v);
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

int32_t mfile_json_into(const mfile* m, const char* key, kubuf* out) {
  if (!m || !out) return -1;
  const char* texts[7] = {key, m->imdb_id, m->parent_key, m->file_name, m->runtime_config_id, m->path, m->extension};
  size_t lens[7];
  // Room for the worst case (every byte a \u00XX escape), made once; the
  // buffer is reused from record to record. Names, quotes, commas, numbers
  // and braces take less than 256 bytes.
  size_t total = 256;
  for (int i = 0; i < 7; ++i) {
    lens[i] = texts[i] ? strlen(texts[i]) : 0;
    if (lens[i] > (SIZE_MAX / 8) - total) return -1;
    total += 6 * lens[i];
  }
  if (out->cap < total) {
    char* grown = (char*)ku_realloc(out->p, total);
    if (!grown) return -1;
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

// A 32-bit field of the record: the member's integer value when it fits,
// otherwise -1.
static int32_t j_int32(yyjson_val* obj, const char* name) {
  yyjson_val* v = yyjson_obj_get(obj, name);
  if (yyjson_is_sint(v)) {
    int64_t x = yyjson_get_sint(v);
    if (x >= INT32_MIN && x <= INT32_MAX) return (int32_t)x;
  } else if (yyjson_is_uint(v)) {
    uint64_t x = yyjson_get_uint(v);
    if (x <= (uint64_t)INT32_MAX) return (int32_t)x;
  }
  return -1;
}

int32_t mfile_parse(const char* text, size_t len, mfile* m, char** key_out) {
  if (key_out) *key_out = NULL;
  if (!m) return 0;
  // The record is filled, not merged: whatever it held is overwritten.
  memset(m, 0, sizeof(*m));
  m->size = 0;
  m->season = -1;
  m->episode = -1;
  m->required_verify = -1;
  if (!text) return 0;

  yyjson_read_err err;
  yyjson_doc* doc = yyjson_read_opts((char*)text, len, 0, ku_json_alc(), &err);
  if (!doc) return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? -1 : 0;
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return 0;
  }

  bool oom = false;
  m->imdb_id = j_strdup(root, "IMDbID", &oom);
  m->file_name = j_strdup(root, "FileName", &oom);
  m->path = j_strdup(root, "Path", &oom);
  m->extension = j_strdup(root, "Extension", &oom);
  m->runtime_config_id = j_strdup(root, "RuntimeConfigID", &oom);
  m->parent_key = j_strdup(root, "ParentKey", &oom);

  yyjson_val* size = yyjson_obj_get(root, "Size");
  if (yyjson_is_sint(size))
    m->size = yyjson_get_sint(size);
  else if (yyjson_is_uint(size) && yyjson_get_uint(size) <= (uint64_t)INT64_MAX)
    m->size = (int64_t)yyjson_get_uint(size);

  m->season = j_int32(root, "Season");
  m->episode = j_int32(root, "Episode");

  yyjson_val* rv = yyjson_obj_get(root, "RequiredVerify");
  if (yyjson_is_bool(rv)) m->required_verify = yyjson_get_bool(rv) ? 1 : 0;

  if (key_out) *key_out = j_strdup(root, "Key", &oom);
  yyjson_doc_free(doc);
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
