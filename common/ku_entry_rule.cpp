/*
 * ku_entry_rule.cpp - the entry rule. It runs over the name and path of
 * every listed entry, so both are measured once, and a text of ASCII bytes
 * only (nearly every one) skips the closer UTF-8 test.
 */
#include "ku_entry_rule.h"

#include "ku_toolkit.h"

namespace {

/* Length of s, and in *ascii whether every byte of it is below 0x80 (then it
 * is valid UTF-8 without a closer look). Words of eight bytes are tested at a
 * time, never past the terminating NUL. */
size_t text_scan(const char* s, int* ascii) {
  const size_t n = strlen(s);
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, s + i, 8);
    acc |= w;
  }
  if (i < n && n >= 8) {
    /* The last eight bytes, overlapping the words already seen. */
    uint64_t w;
    memcpy(&w, s + n - 8, 8);
    acc |= w;
  } else {
    for (; i < n; i++) acc |= (unsigned char)s[i];
  }
  *ascii = (acc & 0x8080808080808080ull) == 0;
  return n;
}

/* The UTF-8 test, kept out of line where it is the rare case (a text with
 * bytes above 0x7F, an optional field) so the hot path stays small. */
__attribute__((noinline)) int utf8_ok(const char* s) { return ku_utf8_valid(s); }

/* The reason an optional text field is refused, or null. */
const char* text_field_fault(bool has, const char* text, const char* missing, const char* not_utf8) {
  if (!has) return NULL;
  if (text == NULL) return missing;
  return utf8_ok(text) ? NULL : not_utf8;
}

/* The tests after the name and the path: the folder flag and the fields. */
const char* fields_fault(const ku_entry_facts& e) {
  if (e.is_folder != 0 && e.is_folder != 1) return "is_folder not 0/1";
  if (e.has_size && e.size < 0) return "F_SIZE with negative size";
  if (e.has_mtime && e.mtime_ms < 0) return "F_MTIME with negative mtime";
  if (e.has_year && (e.year < 1800 || e.year > 9999)) return "F_YEAR outside 1800..9999";
  if (const char* why = text_field_fault(e.has_title, e.title, "F_TITLE with NULL title", "title is not valid UTF-8"))
    return why;
  if (const char* why = text_field_fault(e.has_id, e.id, "F_ID with NULL id", "id is not valid UTF-8")) return why;
  return text_field_fault(e.has_locator, e.locator, "F_LOCATOR with NULL locator", "locator is not valid UTF-8");
}

}  // namespace

const char* ku_entry_fault(const ku_entry_facts& e, const ku_listed_folder& listed, bool lookup, size_t* name_len,
                           size_t* path_len) {
  const char* name = e.name;
  if (name == NULL) return "name is NULL";
  int ascii;
  const size_t nl = text_scan(name, &ascii);
  if (!lookup && nl == 0) return "empty name";
  if (name[0] == '.' && (nl == 1 || (nl == 2 && name[1] == '.'))) return "name is '.' or '..' (cycle)";
  if (memchr(name, '/', nl) != NULL) return "name contains '/'";
  if (!ascii && !utf8_ok(name)) return "name is not valid UTF-8";
  const char* path = e.path;
  if (path == NULL || path[0] == '\0') return "path is empty";
  const size_t pl = text_scan(path, &ascii);
  if (!ascii && !utf8_ok(path)) return "path is not valid UTF-8";
  if (!lookup && listed.text != NULL) {
    size_t a = pl;
    while (a > 0 && path[a - 1] == '/') a--;
    if (a == listed.len && memcmp(path, listed.text, a) == 0) return "path equals the listed folder (self-loop)";
  }
  if (const char* why = fields_fault(e)) return why;
  if (name_len != NULL) *name_len = nl;
  if (path_len != NULL) *path_len = pl;
  return NULL;
}
