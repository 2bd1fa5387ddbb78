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

// Writes s as a quoted JSON string at w (room for 6 bytes per input byte
// plus 2), returning the end, or NULL when s is not valid UTF-8.
static char* put_escaped(char* w, const unsigned char* s) {
  static const char hex[] = "0123456789ABCDEF";
  *w++ = '"';
  for (;;) {
    const unsigned char* run = s;
    while (k_esc.kind[*s] == 0 && *s) ++s;
    memcpy(w, run, (size_t)(s - run));
    w += s - run;
    unsigned char c = *s;
    if (!c) break;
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

static char* put_int(char* w, int64_t v) { return w + ku_int_write(w, v); }

namespace {

struct member {
  const char* name;  // with its quotes and colon, e.g. "\"Key\":"
  const char* text;  // string value, or NULL
  int64_t num;       // number value when text is NULL and num >= 0
  int kind;          // 0 string, 1 integer, 2 boolean
};

}  // namespace

char* mfile_json(const mfile* m, const char* key) {
  if (!m) return NULL;
  const member members[] = {
      {"\"Key\":", key, -1, 0},
      {"\"IMDbID\":", m->imdb_id, -1, 0},
      {"\"ParentKey\":", m->parent_key, -1, 0},
      {"\"FileName\":", m->file_name, -1, 0},
      {"\"RuntimeConfigID\":", m->runtime_config_id, -1, 0},
      {"\"Path\":", m->path, -1, 0},
      {"\"Size\":", NULL, m->size, 1},
      {"\"Season\":", NULL, m->season, 1},
      {"\"Episode\":", NULL, m->episode, 1},
      {"\"RequiredVerify\":", NULL, m->required_verify < 0 ? -1 : (m->required_verify == 1), 2},
      {"\"Extension\":", m->extension, -1, 0},
  };
  const size_t count = sizeof members / sizeof members[0];
  // Room for the worst case (every byte a \u00XX escape); the text lives
  // only until the vault has taken it.
  size_t total = 2;  // the braces
  for (size_t i = 0; i < count; ++i) {
    const member& mb = members[i];
    if (mb.kind == 0) {
      if (!mb.text) continue;
      total += strlen(mb.name) + 6 * strlen(mb.text) + 3;  // quotes and a comma
    } else if (mb.num >= 0) {
      total += strlen(mb.name) + 21;  // digits or true/false, and a comma
    }
  }
  char* out = (char*)ku_malloc(total + 1);
  if (!out) return NULL;
  char* w = out;
  *w++ = '{';
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    const member& mb = members[i];
    if (mb.kind == 0 ? !mb.text : mb.num < 0) continue;
    if (!first) *w++ = ',';
    first = false;
    size_t nl = strlen(mb.name);
    memcpy(w, mb.name, nl);
    w += nl;
    if (mb.kind == 0) {
      w = put_escaped(w, (const unsigned char*)mb.text);
      if (!w) {
        ku_free(out);
        return NULL;
      }
    } else if (mb.kind == 1) {
      w = put_int(w, mb.num);
    } else {
      const char* b = mb.num ? "true" : "false";
      memcpy(w, b, strlen(b));
      w += strlen(b);
    }
  }
  *w++ = '}';
  *w = '\0';
  return out;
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
