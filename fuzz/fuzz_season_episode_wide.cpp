// Fuzzes the wide reading of season and episode on arbitrary file names.
//
// The name (the input up to its first NUL) is copied into a heap block of
// exactly its length plus the terminator, so a read past the end of the name
// is a heap overflow. Whatever the name, the reading:
//  - answers in one of two shapes: 1 with a season and an episode of 0 to
//    9999 (no number it reads has more than four digits), or 0 with both -1;
//  - allocates nothing (every allocation made on this thread during the call
//    is counted through the sanitizer's allocator hooks);
//  - reads N.mkv and N<tag>.mkv alike for every resolution or codec tag below,
//    whatever N is: a tag begins with a space or a dot, so it joins no word
//    of N, and none of its words is a number, a marker or a keyword.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

// volatile: the stores around a call must stay where they are written.
thread_local volatile bool t_counting = false;
std::atomic<long> g_allocations{0};

void on_malloc(const volatile void*, size_t) {
  if (t_counting) g_allocations++;
}
void on_free(const volatile void*) {}

bool g_hooked = false;

struct Read {
  int32_t rc, season, episode;
  bool operator==(const Read& o) const { return rc == o.rc && season == o.season && episode == o.episode; }
};

// Reads the name from an exact-size heap copy, counting the allocations the
// call makes.
Read read_exact(const char* name, size_t len) {
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) abort();
  memcpy(copy, name, len);
  copy[len] = '\0';
  Read r{0, 12345, -777};
  const long before = g_allocations.load();
  t_counting = true;
  r.rc = ku_parse_season_episode_wide(copy, &r.season, &r.episode);
  t_counting = false;
  if (g_allocations.load() != before) abort();  // the reading allocated
  free(copy);
  if (r.rc == 1) {
    if (r.season < 0 || r.season > 9999 || r.episode < 0 || r.episode > 9999) abort();
  } else if (r.rc != 0 || r.season != -1 || r.episode != -1) {
    abort();
  }
  return r;
}

const char* const kTags[] = {" 1080p", ".720p", " [1080p]", ".2160p", ".x264", ".x265", " HEVC",
                             ".H.264", ".10bit", ".DDP5.1", " (720p)", ".WEB.h264"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (__sanitizer_install_malloc_and_free_hooks) {
    g_hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    if (g_hooked) {
      // The count must see an allocation, or the check above could never fail.
      // Called through a volatile pointer, so the compiler can neither drop
      // the allocation nor move it out from between the stores.
      void* (*volatile alloc)(size_t) = malloc;
      t_counting = true;
      void* p = alloc(16);
      t_counting = false;
      free(p);
      if (g_allocations.load() == 0) abort();
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const size_t len = strnlen(text, size);
  const Read alone = read_exact(text, len);
  if (!(read_exact(text, len) == alone)) abort();  // nothing kept between calls

  const std::string name(text, len);
  const Read plain = read_exact((name + ".mkv").c_str(), len + 4);
  for (const char* tag : kTags) {
    const std::string tagged = name + tag + ".mkv";
    if (!(read_exact(tagged.c_str(), tagged.size()) == plain)) abort();
  }
  return 0;
}
