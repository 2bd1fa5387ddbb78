// Fuzzes the season and episode parser on arbitrary file names.
//
// The name is copied, up to its first NUL, into a heap buffer of exactly its
// length plus the terminator, so a read past the end of the name is a heap
// overflow. Whatever the name, the parser either reports two numbers above 0
// or reports nothing and leaves both outputs at -1.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ku_internal.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t len = strnlen(reinterpret_cast<const char*>(data), size);
  char* name = static_cast<char*>(malloc(len + 1));
  if (!name) return 0;
  memcpy(name, data, len);
  name[len] = '\0';
  check(name);
  free(name);

  int32_t s = 5, e = 5;
  if (ku_parse_season_episode(nullptr, &s, &e) != 0 || s != -1 || e != -1) abort();
  return 0;
}
