// Path cleaning, the include and exclude rules and the video-extension test.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

// The text is built from the pointer and the stored length, so a wrong length shows up as a wrong
// string. An empty result must still have storage: a null pointer would give "<no storage>" and
// fail the cases that expect "".
std::string cleaned(const char* p) {
  kubuf b = {};
  EXPECT_EQ(ku_clean_path(p, &b), 0);
  std::string s = b.p ? std::string(b.p, b.n) : std::string("<no storage>");
  ku_buf_free(&b);
  return s;
}

TEST(CleanPath, StripsOnlyOuterSeparators) {
  // Both kinds of slash are stripped from the ends in any mixture, and nothing inside is touched:
  // doubled slashes, dot segments and letter case all stay. A null path cleans to an empty one.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Movies/Action/", "Movies/Action"},
      {"\\Movies\\", "Movies"},
      {"//", ""},
      {"\\/\\", ""},
      {"", ""},
      {nullptr, ""},
      {"a//b", "a//b"},
      {"/\\a\\b/\\", "a\\b"},
      {"Movies/./../TV", "Movies/./../TV"},
      {"CaSe", "CaSe"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(cleaned(c.in), c.out);
  }
}

TEST(CleanPath, ReplacesWhatTheBufferHeld) {
  kubuf b = {};
  ASSERT_EQ(ku_buf_adds(&b, "a much longer earlier text"), 0);
  ASSERT_EQ(ku_clean_path("/ab/", &b), 0);
  EXPECT_STREQ(b.p, "ab");
  EXPECT_EQ(b.n, 2u);
  // Cleaning to nothing must also shorten the buffer and end the text at once, or "ab" would still
  // be readable.
  ASSERT_EQ(ku_clean_path("/", &b), 0);
  EXPECT_STREQ(b.p, "");
  EXPECT_EQ(b.n, 0u);
  ku_buf_free(&b);
  EXPECT_EQ(ku_clean_path("a", nullptr), -1);
}

TEST(CleanRules, KeepsNonEmptyCleanedEntriesInOrder) {
  char e0[] = "/Movies/", e1[] = "", e2[] = "/", e3[] = "TV\\Shows\\", e4[] = "\\\\";
  char* entries[] = {e0, e1, e2, e3, e4};
  char** out = nullptr;
  size_t* len = nullptr;
  // Starts at -1 so that a count of 0 later can only have been written by the call.
  int32_t n = -1;
  ASSERT_EQ(ku_clean_rules(entries, 5, &out, &len, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(out[0], "Movies");
  EXPECT_EQ(len[0], 6u);
  EXPECT_STREQ(out[1], "TV\\Shows");
  EXPECT_EQ(len[1], 8u);
  // The caller owns each string as well as the two arrays, and the strings must go first because
  // the array holds their pointers.
  for (int32_t i = 0; i < n; i++) free(out[i]);
  free(out);
  free(len);

  // Only empty entries, or none at all: no arrays.
  char* empties[] = {e1, e2};
  // Here out and len still hold pointers freed above. The call must treat them purely as outputs
  // and overwrite them with null.
  ASSERT_EQ(ku_clean_rules(empties, 2, &out, &len, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, nullptr);
  ASSERT_EQ(ku_clean_rules(entries, 0, &out, &len, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, nullptr);
}

#ifdef KUMCAT_FAULT_INJECTION
TEST(CleanRules, OutOfMemoryLeavesNothingBehind) {
  char e0[] = "/a/", e1[] = "b", e2[] = "c/";
  char* entries[] = {e0, e1, e2};
  // The failure moves one allocation later each round until the call succeeds with all three
  // entries. Every earlier round must return -1 with null arrays and a count of 0, so that a
  // caller has nothing to release.
  for (long k = 1;; k++) {
    char** out = nullptr;
    size_t* len = nullptr;
    int32_t n = -1;
    ku_alloc_fail_at(k);
    int32_t rc = ku_clean_rules(entries, 3, &out, &len, &n);
    ku_alloc_fail_at(0);
    if (rc == 0) {
      ASSERT_EQ(n, 3);
      for (int32_t i = 0; i < n; i++) free(out[i]);
      free(out);
      free(len);
      break;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, nullptr);
    EXPECT_EQ(n, 0);
    ASSERT_LT(k, 100);
  }
}
#endif

// One question to the rules: expect is 1 if the path is let through and 0 if not.
struct Check {
  const char* path;  // cleaned
  int32_t is_folder;
  int32_t expect;
};

// The include and exclude entries are given raw, with outer slashes, because the setters clean
// them; the paths in checks are already clean.
struct RuleCase {
  const char* name;
  std::vector<const char*> include;
  std::vector<const char*> exclude;
  std::vector<Check> checks;
};

// The rules are state shared by the whole process, so each test ends with a shutdown to keep its
// lists from reaching the next one.
class PathRules : public testing::Test {
 protected:
  void TearDown() override { kumcat_shutdown(); }
  // Replaces both lists at once. An empty vector clears its list; its data pointer may be null,
  // which the setters accept together with a count of 0.
  static void set(const std::vector<const char*>& inc, const std::vector<const char*>& exc) {
    ASSERT_EQ(kumcat_set_include_paths(inc.data(), (int32_t)inc.size()), KUMCAT_OK);
    ASSERT_EQ(kumcat_set_exclude_paths(exc.data(), (int32_t)exc.size()), KUMCAT_OK);
  }
};

const RuleCase kRuleCases[] = {
    {"no rules", {}, {}, {{"", 1, 1}, {"x.mkv", 0, 1}, {"a/b/c.mkv", 0, 1}}},
    {"exclude /Movies/",
     {},
     {"/Movies/"},
     {{"Movies", 1, 0},
      {"Movies/x.mkv", 0, 0},
      {"Movies/Sub", 1, 0},
      {"Movies2/x.mkv", 0, 1},
      {"Movies2", 1, 1},
      {"Movies\\x.mkv", 0, 1},  // only '/' separates after the entry
      {"movies/x.mkv", 0, 1},   // case-sensitive
      {"Mov", 1, 1}}},
    {"include Movies",
     {"Movies"},
     {},
     {{"Movies/x.mkv", 0, 1},
      {"Movies", 1, 1},
      {"x.mkv", 0, 0},
      {"TV", 1, 1},
      {"TV/x.mkv", 0, 0},
      {"Movies2/y.mkv", 0, 0},
      {"movies/x.mkv", 0, 0},
      {"", 1, 1}}},
    {"include Movies/Action",
     {"Movies/Action"},
     {},
     {{"Movies/a.mkv", 0, 0},
      {"Movies", 0, 1},  // an ancestor of the entry
      {"Movies/Action/b.mkv", 0, 1},
      {"Movies/Action", 0, 1},
      {"Movies/Act", 0, 0},
      {"Mov", 0, 0},
      {"", 0, 0}}},
    {"include Movies, exclude Movies/Old",
     {"Movies"},
     {"Movies/Old"},
     {{"Movies/Old/z.mkv", 0, 0},
      {"Movies/Old", 1, 0},
      {"Movies/New/z.mkv", 0, 1},
      {"Movies/Older/z.mkv", 0, 1}}},
    {"exclude wins over an equal include", {"A"}, {"A"}, {{"A", 1, 0}, {"A/x.mkv", 0, 0}}},
    {"include only entries that clean to empty",
     {"", "/"},
     {},
     {{"TV", 1, 1}, {"", 1, 1}, {"x.mkv", 0, 0}, {"TV/x.mkv", 0, 0}}},
    {"exclude only entries that clean to empty",
     {},
     {"", "\\"},
     {{"TV", 1, 1}, {"x.mkv", 0, 1}}},
    {"second include entry matches",
     {"\\Music\\", "/TV/"},
     {},
     {{"TV/s01e01.mkv", 0, 1}, {"Music/a.mkv", 0, 1}, {"Other/a.mkv", 0, 0}}},
};

TEST_F(PathRules, Table) {
  for (const RuleCase& c : kRuleCases) {
    SCOPED_TRACE(c.name);
    set(c.include, c.exclude);
    for (const Check& k : c.checks) {
      SCOPED_TRACE(std::string(k.path) + (k.is_folder ? " (folder)" : " (file)"));
      EXPECT_EQ(ku_path_included(k.path, k.is_folder), k.expect);
    }
  }
}

TEST_F(PathRules, ReplacedAndClearedLists) {
  set({"Movies"}, {"Movies/Old"});
  EXPECT_EQ(ku_path_included("TV/x.mkv", 0), 0);
  EXPECT_EQ(ku_path_included("Movies/Old/x.mkv", 0), 0);
  set({"TV"}, {});
  EXPECT_EQ(ku_path_included("TV/x.mkv", 0), 1);
  // The exclusion is gone by now, but this path is still refused because it lies outside TV. Only
  // after the include list is cleared below does it pass.
  EXPECT_EQ(ku_path_included("Movies/Old/x.mkv", 0), 0);
  EXPECT_EQ(kumcat_set_include_paths(nullptr, 0), KUMCAT_OK);
  EXPECT_EQ(ku_path_included("Movies/Old/x.mkv", 0), 1);

  // A refused list leaves the previous rules in force.
  set({"TV"}, {});
  // The null comes last, so the two good entries before it show that a list is applied whole or
  // not at all.
  const char* with_null[] = {"A", "B", nullptr};
  EXPECT_EQ(kumcat_set_include_paths(with_null, 3), KUMCAT_ERR_INVALID_ARG);
  EXPECT_EQ(ku_path_included("TV/x.mkv", 0), 1);
  EXPECT_EQ(ku_path_included("A/x.mkv", 0), 0);

  kumcat_shutdown();
  EXPECT_EQ(ku_path_included("Movies/x.mkv", 0), 1);
  EXPECT_EQ(ku_path_included(nullptr, 0), 1);
}

// Lists replaced from another thread while paths are tested: every test reads
// one whole list (the sanitizer builds catch a torn or freed read).
TEST_F(PathRules, ListsReplacedWhileTested) {
  // The setter swaps the roles of these lists. With a included and b excluded, A/Deep passes; the
  // other way round it is refused. Between the two calls the lists are mixed, so either answer is
  // valid and only the range is checked.
  const char* a[] = {"A", "A/Deep/Er"};
  const char* b[] = {"B"};
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; i < 2000; i++) {
      kumcat_set_include_paths(i % 2 ? a : b, i % 2 ? 2 : 1);
      kumcat_set_exclude_paths(i % 2 ? b : a, i % 2 ? 1 : 2);
    }
    stop = true;
  });
  int32_t checks = 0;
  // At least 100 checks are made even if the setter finishes before the loop gets going.
  while (!stop || checks < 100) {
    int32_t r = ku_path_included("A/Deep", 0);
    EXPECT_TRUE(r == 0 || r == 1);
    checks++;
  }
  // The thread uses the arrays and the flag on this stack frame by reference, so it must end
  // before the test returns.
  setter.join();
}

TEST(ExtOf, LowerCasedLastDotToEnd) {
  const std::string dot63 = "." + std::string(62, 'x');  // 63 bytes: kept
  const std::string dot64 = "." + std::string(63, 'x');  // 64 bytes: too long
  // Named variables, because the table keeps only their c_str pointers. The 63-byte extension and
  // its terminator just fill the 64-byte output; one byte more gives an empty result, not a
  // shortened one.
  const std::string name63 = "a" + dot63, name64 = "a" + dot64;
  struct {
    const char* name;
    std::string ext;
  } cases[] = {
      {"Movie.MKV", ".mkv"},
      {".hidden", ""},
      {"a.b.Mp4", ".mp4"},
      {"noext", ""},
      {"", ""},
      {nullptr, ""},
      {"trailing.", "."},
      {"a..", "."},
      {"x.\xC3\x84VI", ".\xC3\x84vi"},  // only A-Z are lowered
      {"x.A_Z-[]", ".a_z-[]"},
      {name63.c_str(), dot63},
      {name64.c_str(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    char out[64];
    // The filler keeps an untouched buffer from passing as the empty result that several cases
    // expect.
    memset(out, 'q', sizeof out);
    ku_ext_of(c.name, out, sizeof out);
    EXPECT_EQ(std::string(out), c.ext);
  }
}

class VideoExt : public testing::Test {
 protected:
  void TearDown() override { kumcat_shutdown(); }
};

TEST_F(VideoExt, BuiltInTableThenConfiguredList) {
  int32_t n = 0;
  const char* const* builtin = kumcat_default_video_extensions(&n);
  ASSERT_EQ(n, 16);
  for (int32_t i = 0; i < n; i++) EXPECT_EQ(ku_is_video_ext(builtin[i]), 1) << builtin[i];
  // A match needs the whole text with its dot and exact case; neither a prefix such as .mk nor a
  // longer .mkvx will do.
  for (const char* no : {".txt", ".MKV", "mkv", ".", "", ".mk", ".mkvx"})
    EXPECT_EQ(ku_is_video_ext(no), 0) << no;
  EXPECT_EQ(ku_is_video_ext(nullptr), 0);

  const char* xyz[] = {".xyz"};
  // A configured list replaces the built-in table instead of adding to it, so .mkv stops matching.
  ASSERT_EQ(kumcat_set_video_extensions(xyz, 1), KUMCAT_OK);
  EXPECT_EQ(ku_is_video_ext(".xyz"), 1);
  EXPECT_EQ(ku_is_video_ext(".mkv"), 0);

  // Entries are compared as stored: only the lower-case dotted form matches.
  const char* upper[] = {"MKV", ".MKV", ".mp4"};
  ASSERT_EQ(kumcat_set_video_extensions(upper, 3), KUMCAT_OK);
  char ext[64];
  // Gives ".mkv", which equals neither "MKV" nor ".MKV" in the list. The second name gives ".mp4",
  // which is listed in just that form.
  ku_ext_of("Movie.MKV", ext, sizeof ext);
  EXPECT_EQ(ku_is_video_ext(ext), 0);
  ku_ext_of("Movie.MP4", ext, sizeof ext);
  EXPECT_EQ(ku_is_video_ext(ext), 1);

  // An empty list does not mean that no extension matches: it brings the built-in table back.
  ASSERT_EQ(kumcat_set_video_extensions(nullptr, 0), KUMCAT_OK);
  EXPECT_EQ(ku_is_video_ext(".mkv"), 1);
  EXPECT_EQ(ku_is_video_ext(".xyz"), 0);
}

}  // namespace
