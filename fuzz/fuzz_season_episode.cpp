// Fuzzes the season and episode parser on arbitrary file names.
//
// The name is copied, up to its first NUL, into a heap buffer of exactly its
// length plus the terminator, so a read past the end of the name is a heap
// overflow. Whatever the name, the parser either reports two numbers above 0
// or reports nothing and leaves both outputs at -1. A resolution tag set off
// by a dot at either end of the name never changes the answer.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

void check(const char* name) {
  // Outputs start as values the parser must overwrite on every path.
  int32_t season = 12345, episode = -777;
  int32_t r = ku_parse_season_episode(name, &season, &episode);
  if (r == 1) {
    if (season <= 0 || episode <= 0) abort();
  } else if (r == 0) {
    if (season != -1 || episode != -1) abort();
  } else {
    abort();
  }
  // Nothing is kept between calls: the same name gives the same answer.
  int32_t s2 = 0, e2 = 0;
  if (ku_parse_season_episode(name, &s2, &e2) != r || s2 != season || e2 != episode) abort();
}

// The name with text joined before or after it, in an exact-size block.
char* joined(const char* a, const char* b) {
  size_t na = strlen(a), nb = strlen(b);
  char* p = static_cast<char*>(malloc(na + nb + 1));
  if (!p) return nullptr;
  memcpy(p, a, na);
  memcpy(p + na, b, nb + 1);
  return p;
}

// A dot and a tag such as 1920x1080 hold no marker, no word, no space and no
// x with fewer than three digits on both sides, so no rule reads them.
void check_tags(const char* name) {
  int32_t season = 0, episode = 0;
  int32_t r = ku_parse_season_episode(name, &season, &episode);
  if (!name[0]) return;  // the empty name is refused before any rule
  static const char* const kTags[] = {"1920x1080", "1280X720", "3840x2160"};
  for (const char* tag : kTags) {
    std::string before = std::string(tag) + ".", after = "." + std::string(tag);
    for (int side = 0; side < 2; side++) {
      char* t = side ? joined(name, after.c_str()) : joined(before.c_str(), name);
      if (!t) return;
      int32_t s2 = 0, e2 = 0;
      int32_t r2 = ku_parse_season_episode(t, &s2, &e2);
      free(t);
      if (r2 != r || s2 != season || e2 != episode) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t len = strnlen(reinterpret_cast<const char*>(data), size);
  char* name = static_cast<char*>(malloc(len + 1));
  if (!name) return 0;
  memcpy(name, data, len);
  name[len] = '\0';
  check(name);
  check_tags(name);
  free(name);

  int32_t s = 5, e = 5;
  if (ku_parse_season_episode(nullptr, &s, &e) != 0 || s != -1 || e != -1) abort();
  return 0;
}
