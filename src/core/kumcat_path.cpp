// Path filters: the cleaned form of a path, the include and exclude rules and
// the video-extension test.
//
// Rule entries are cleaned once, when a list is set (ku_clean_rules); each
// test then only compares bytes, under the state lock or against a scan's
// copy of the lists (ku_settings), and allocates nothing.

#include <stdint.h>
#include <string.h>

#include "ku_state.h"

int32_t ku_clean_path(const char* path, kubuf* out) { return ku_clean_path_n(path, path ? strlen(path) : 0, out); }

int32_t ku_clean_path_n(const char* path, size_t len, kubuf* out) {
  if (!out) return -1;
  size_t start = 0;
  const size_t n = path ? ku_path_trim(path, len, &start) : 0;
  // Empty the buffer first; adding zero bytes below also leaves it empty
  // (and gives it storage when it had none).
  if (out->p) {
    out->n = 0;
    out->p[0] = '\0';
  }
  return ku_buf_add(out, path ? path + start : "", n);
}

// A heap copy of the cleaned rule entry in *out (NULL when it cleans to the
// empty text) and its length in *len. Returns 0, or -1 out of memory.
static int32_t clean_cfg(const char* entry, char** out, size_t* len) {
  size_t start = 0;
  const size_t n = entry ? ku_path_trim(entry, strlen(entry), &start) : 0;
  const char* s = entry ? entry + start : "";
  *out = NULL;
  *len = 0;
  if (n == 0) return 0;
  char* c = ku_strndup(s, n);
  if (!c) return -1;
  *out = c;
  *len = n;
  return 0;
}

int32_t ku_clean_rules(char* const* entries, int32_t n, char*** out, size_t** out_len,
                       int32_t* out_n) {
  if (!out || !out_len || !out_n) return -1;
  *out = NULL;
  *out_len = NULL;
  *out_n = 0;
  if (!entries || n <= 0) return 0;
  char** list = (char**)ku_calloc((size_t)n, sizeof(char*));
  size_t* lens = (size_t*)ku_calloc((size_t)n, sizeof(size_t));
  if (!list || !lens) {
    ku_free(list);
    ku_free(lens);
    return -1;
  }
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    char* c;
    size_t len;
    if (clean_cfg(entries[i], &c, &len) != 0) {
      for (int32_t j = 0; j < k; j++) ku_free(list[j]);
      ku_free(list);
      ku_free(lens);
      return -1;
    }
    if (!c) continue;
    list[k] = c;
    lens[k] = len;
    k++;
  }
  if (k == 0) {
    ku_free(list);
    ku_free(lens);
    return 0;
  }
  *out = list;
  *out_len = lens;
  *out_n = k;
  return 0;
}

int32_t ku_path_included_in(const ku_rule_view& r, const char* path, size_t pathlen, int32_t is_folder) {
  for (int32_t i = 0; i < r.n_exclude; i++) {
    if (r.exclude[i] && ku_rule_takes(r.exclude[i], r.exclude_len[i], path, pathlen)) return 0;
  }
  // The raw count decides whether an include list is set: a list whose
  // entries all clean to the empty text still restricts files.
  if (!r.include_set) return 1;
  for (int32_t i = 0; i < r.n_include; i++) {
    const char* cfg = r.include[i];
    size_t cfglen = r.include_len[i];
    if (!cfg) continue;
    // The entry takes the path, or the path is on the way down to it.
    if (ku_include_rule_takes(cfg, cfglen, path, pathlen)) return 1;
  }
  return is_folder ? 1 : 0;
}

// The state's lists as the tests read them; lock held.
static ku_rule_view state_rules_locked(void) {
  const ku_state& st = kumcat_state;
  ku_rule_view r{};
  if (st.exclude_clean && st.exclude_clean_len) {
    r.exclude = st.exclude_clean;
    r.exclude_len = st.exclude_clean_len;
    r.n_exclude = st.n_exclude_clean;
  }
  if (st.include_clean && st.include_clean_len) {
    r.include = st.include_clean;
    r.include_len = st.include_clean_len;
    r.n_include = st.n_include_clean;
  }
  r.include_set = st.n_include > 0;
  if (st.video_exts) {
    r.exts = st.video_exts;
    r.n_exts = st.n_video_exts;
  }
  return r;
}

int32_t ku_path_included(const char* cleaned_path, int32_t is_folder) {
  const char* path = cleaned_path ? cleaned_path : "";
  size_t pathlen = strlen(path);
  ku_guard g;
  return ku_path_included_in(state_rules_locked(), path, pathlen, is_folder);
}

int32_t ku_path_included_with(const ku_settings& s, const char* cleaned_path, size_t len, int32_t is_folder) {
  if (!s.rules_ok) return ku_path_included(cleaned_path, is_folder);
  return ku_path_included_in(s.rules, cleaned_path ? cleaned_path : "", cleaned_path ? len : 0, is_folder);
}

void ku_ext_of(const char* name, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!name) return;
  ku_ext_of_n(name, strlen(name), out, size);
}

size_t ku_ext_of_n(const char* name, size_t name_len, char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!name) return 0;
  /* The last '.', searched from the end: an extension is short. */
  const char* dot = name + name_len;
  while (dot > name && *--dot != '.') {
  }
  if (dot == name) return 0; /* no '.', or only the first byte */
  const size_t n = name_len - (size_t)(dot - name);
  if (n > KU_VIDEO_EXTENSION_MAX || n >= size) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = dot[i];
    out[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
  }
  out[n] = '\0';
  return n;
}

int32_t ku_is_video_ext_in(const ku_rule_view& r, const char* ext) {
  if (!ext || !*ext) return 0;
  if (r.n_exts > 0 && r.exts) {
    for (int32_t i = 0; i < r.n_exts; i++)
      if (r.exts[i] && strcmp(r.exts[i], ext) == 0) return 1;
    return 0;
  }
  for (const char* builtin : ku_builtin_video_extensions)
    if (strcmp(builtin, ext) == 0) return 1;
  return 0;
}

int32_t ku_is_video_ext(const char* ext) {
  if (!ext || !*ext) return 0;
  ku_guard g;
  return ku_is_video_ext_in(state_rules_locked(), ext);
}

int32_t ku_is_video_ext_with(const ku_settings& s, const char* ext) {
  if (!s.rules_ok) return ku_is_video_ext(ext);
  return ku_is_video_ext_in(s.rules, ext);
}
