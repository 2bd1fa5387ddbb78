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
  char* c = (char*)ku_malloc(len + 1);
  if (!c) {
    if (oom) *oom = true;
    return NULL;
  }
  memcpy(c, s, len);
  c[len] = '\0';
  return c;
}

static int streq_or_null(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

static int int_eq_opt(int64_t a, int64_t b) { return a == b; }
static int bool_eq_opt(int32_t a, int32_t b) { return a == b; }

// Adds a string member when the value is present; false when it could not be
// added.
static bool add_str_opt(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* name,
                        const char* value) {
  return !value || yyjson_mut_obj_add_str(doc, root, name, value);
}

static bool add_int_opt(yyjson_mut_doc* doc, yyjson_mut_val* root, const char* name,
                        int64_t value) {
  return value < 0 || yyjson_mut_obj_add_sint(doc, root, name, value);
}

char* mfile_json(const mfile* m, const char* key) {
  if (!m) return NULL;
  yyjson_mut_doc* doc = yyjson_mut_doc_new(ku_json_alc());
  if (!doc) return NULL;
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  if (!root) {
    yyjson_mut_doc_free(doc);
    return NULL;
  }
  yyjson_mut_doc_set_root(doc, root);

  // A record missing a member it should hold would be stored as if complete,
  // so any member that cannot be added makes the whole write fail.
  bool ok = true;
  ok &= add_str_opt(doc, root, "Key", key);
  ok &= add_str_opt(doc, root, "IMDbID", m->imdb_id);
  ok &= add_str_opt(doc, root, "ParentKey", m->parent_key);
  ok &= add_str_opt(doc, root, "FileName", m->file_name);
  ok &= add_str_opt(doc, root, "RuntimeConfigID", m->runtime_config_id);
  ok &= add_str_opt(doc, root, "Path", m->path);
  ok &= add_int_opt(doc, root, "Size", m->size);
  ok &= add_int_opt(doc, root, "Season", m->season);
  ok &= add_int_opt(doc, root, "Episode", m->episode);
  if (m->required_verify >= 0)
    ok &= yyjson_mut_obj_add_bool(doc, root, "RequiredVerify", m->required_verify == 1);
  ok &= add_str_opt(doc, root, "Extension", m->extension);

  char* text = NULL;
  if (ok) text = yyjson_mut_write_opts(doc, 0, ku_json_alc(), NULL, NULL);
  yyjson_mut_doc_free(doc);
  return text;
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
