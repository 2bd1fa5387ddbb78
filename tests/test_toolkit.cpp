// The shared toolkit: the UTF-8 test, heap text copies, the short copy, the
// integer writer, the printable rendering, the path rules and the built-in
// video extensions (with the library's own path tests, which must agree),
// the text index and the text set.
#include <gtest/gtest.h>

#include <limits.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ku_core.h"
#include "ku_toolkit.h"

namespace {

// ---- UTF-8 ------------------------------------------------------------------

TEST(Utf8, AcceptsExactlyWellFormedText) {
  struct Case {
    const char* bytes;
    int valid;
  } cases[] = {
      {"", 1},
      {"plain ascii", 1},
      {"\xC3\xA9", 1},                 // U+00E9
      {"\xE2\x82\xAC", 1},             // U+20AC
      {"\xF0\x9F\x98\x80", 1},         // U+1F600
      {"\xED\x9F\xBF", 1},             // U+D7FF, last before the surrogates
      {"\xEE\x80\x80", 1},             // U+E000, first after them
      {"\xF4\x8F\xBF\xBF", 1},         // U+10FFFF
      {"a\xC3\xA9z\xF0\x9F\x98\x80", 1},
      {"\xC0\xAF", 0},                 // overlong '/'
      {"\xC1\xBF", 0},                 // overlong
      {"\xE0\x9F\xBF", 0},             // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0},         // overlong four-byte form
      {"\xED\xA0\x80", 0},             // surrogate U+D800
      {"\xED\xBF\xBF", 0},             // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0},         // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},         // lead byte out of range
      {"\xF8\x88\x80\x80\x80", 0},     // five-byte lead
      {"\x80", 0},                     // lone continuation
      {"ab\xBF", 0},                   // continuation after ASCII
      {"\xE2\x82", 0},                 // ends inside a sequence
      {"\xC3", 0},                     // ends after the lead byte
      {"\xC3\x28", 0},                 // bad continuation
      {"\xE2\x28\xA1", 0},             // bad second byte of three
      {"\xF0\x9F\x28\x80", 0},         // bad third byte of four
      {"a\xF0\x9F\x98", 0},            // truncated at the end
      {"\xFF", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ku_utf8_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  EXPECT_EQ(ku_utf8_valid(nullptr), 0);
}

TEST(Utf8, StopsAtTheTerminatingNul) {
  // A sequence cut by the NUL fails without reading the bytes after it.
  const char buf[] = {'\xE2', '\x82', '\0', '\xAC', '\0'};
  EXPECT_EQ(ku_utf8_valid(buf), 0);
  EXPECT_EQ(ku_utf8_char_len(reinterpret_cast<const unsigned char*>(buf)), 0u);
}

TEST(Utf8, CharacterLengthsAndCodePoints) {
  struct Case {
    const char* bytes;
    size_t len;
    uint32_t cp;
  } cases[] = {
      {"A", 1, 0x41},          {"\x7F", 1, 0x7F},         {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},  {"\xE0\xA0\x80", 3, 0x800}, {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},                   {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC3\xA9tail", 2, 0xE9},
  };
  for (const Case& c : cases) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.bytes);
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    ASSERT_EQ(ku_utf8_char_len(p), c.len);
    EXPECT_EQ(ku_utf8_code_point(p, c.len), c.cp);
  }
}

// ---- Heap texts ----------------------------------------------------------------

// ---- Printable rendering -----------------------------------------------------

// Controls, bytes that are not UTF-8 and the characters that change how a
// line reads become \xNN; other UTF-8 stays; the result is cut before
// whatever would not fit whole.
TEST(Printable, EscapesWhatIsNotSafeToShowAndCutsWhole) {
  struct Case {
    std::string in;
    size_t cap;
    const char* out;
  } cases[] = {
      {"plain.mkv", 64, "plain.mkv"},
      {"a\\b", 64, "a\\\\b"},
      {"tab\tnl\n\x7F", 64, "tab\\x09nl\\x0A\\x7F"},
      {std::string("a\0b", 3), 64, "a\\x00b"},                 // a zero byte inside the length
      {"caf\xC3\xA9", 64, "caf\xC3\xA9"},
      {"\xFF\xC3", 64, "\\xFF\\xC3"},                         // not UTF-8, a cut character
      {"\xC0\xAF|\xED\xA0\x80", 64, "\\xC0\\xAF|\\xED\\xA0\\x80"},  // overlong, surrogate
      // The C1 controls, the separators and every bidirectional control.
      {"\xC2\x80|\xC2\x85|\xC2\x9F", 64, "\\xC2\\x80|\\xC2\\x85|\\xC2\\x9F"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", 64, "\\xE2\\x80\\xA8|\\xE2\\x80\\xA9"},
      {"\xD8\x9C|\xE2\x80\x8E|\xE2\x80\x8F", 64, "\\xD8\\x9C|\\xE2\\x80\\x8E|\\xE2\\x80\\x8F"},
      {"\xE2\x80\xAA|\xE2\x80\xAE", 64, "\\xE2\\x80\\xAA|\\xE2\\x80\\xAE"},
      {"\xE2\x81\xA6|\xE2\x81\xA9", 64, "\\xE2\\x81\\xA6|\\xE2\\x81\\xA9"},
      // Their neighbours are text.
      {"\xC2\xA0|\xD8\x9B|\xE2\x80\x8D|\xE2\x80\xAF|\xE2\x81\xAA", 64,
       "\xC2\xA0|\xD8\x9B|\xE2\x80\x8D|\xE2\x80\xAF|\xE2\x81\xAA"},
      {"\xE2\x80\x93", 64, "\xE2\x80\x93"},                       // U+2013 is text
      {"abc\x01", 7, "abc"},                                   // the escape would not fit
      {"ab\xC3\xA9", 4, "ab"},                                // nor the whole character
      {"abc", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.cap, '#');
    size_t n = ku_printable(out.data(), c.cap, c.in.data(), c.in.size());
    EXPECT_STREQ(c.out, out.data()) << testing::PrintToString(c.in);
    EXPECT_EQ(strlen(c.out), n) << testing::PrintToString(c.in);
    EXPECT_EQ(1, ku_utf8_valid(out.data())) << testing::PrintToString(c.in);
  }
}

// The length given ends the input: a character it cuts is escaped, and no
// byte after it is read (each input sits in a buffer of exactly its length,
// which the sanitizer builds check).
TEST(Printable, ReadsNothingBeyondTheLengthGiven) {
  const std::string text = "a\xF0\x9F\x98\x80" "b\xE2\x82\xAC";  // U+1F600, U+20AC
  const char* want[] = {"",
                        "a",
                        "a\\xF0",
                        "a\\xF0\\x9F",
                        "a\\xF0\\x9F\\x98",
                        "a\xF0\x9F\x98\x80",
                        "a\xF0\x9F\x98\x80" "b",
                        "a\xF0\x9F\x98\x80" "b\\xE2",
                        "a\xF0\x9F\x98\x80" "b\\xE2\\x82",
                        "a\xF0\x9F\x98\x80" "b\xE2\x82\xAC"};
  for (size_t n = 0; n <= text.size(); ++n) {
    std::unique_ptr<char[]> exact(new char[n ? n : 1]);
    memcpy(exact.get(), text.data(), n);
    char out[64];
    ku_printable(out, sizeof out, exact.get(), n);
    EXPECT_STREQ(want[n], out) << "n=" << n;
  }
}

// Reading back "\\" as a backslash and "\xNN" as the byte gives the input,
// and what is shown holds no character that is unsafe to show: over every
// single byte, every unsafe character and texts that mix them.
TEST(Printable, ReadsBackToTheBytesAndShowsOnlySafeCharacters) {
  auto read_back = [](const std::string& t) {
    std::string b;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && t[i + 1] == '\\') {
        b += '\\';
        ++i;
      } else if (t[i] == '\\' && t[i + 1] == 'x') {
        b += (char)std::stoi(t.substr(i + 2, 2), nullptr, 16);
        i += 3;
      } else {
        b += t[i];
      }
    }
    return b;
  };
  std::vector<std::string> inputs = {"\\x41", "\\\\", "x\\", "caf\xC3\xA9 \xE2\x80\xAE" "evil\xC2\x85", "\xD8\x9C\xD8"};
  for (int c = 0; c < 256; ++c) inputs.push_back(std::string(1, (char)c) + "z");
  for (uint32_t cp : {0x80u, 0x9Fu, 0x61Cu, 0x200Eu, 0x200Fu, 0x2028u, 0x2029u, 0x202Au, 0x202Eu, 0x2066u, 0x2069u}) {
    ASSERT_TRUE(ku_unsafe_to_show(cp)) << std::hex << cp;
    char b[4];
    b[0] = cp < 0x800 ? (char)(0xC0 | (cp >> 6)) : (char)(0xE0 | (cp >> 12));
    b[1] = cp < 0x800 ? (char)(0x80 | (cp & 0x3F)) : (char)(0x80 | ((cp >> 6) & 0x3F));
    b[2] = (char)(0x80 | (cp & 0x3F));
    inputs.push_back("<" + std::string(b, cp < 0x800 ? 2 : 3) + ">");
  }
  for (const std::string& in : inputs) {
    std::vector<char> out(4 * in.size() + 1);
    size_t n = ku_printable(out.data(), out.size(), in.data(), in.size());
    const std::string shown(out.data(), n);
    EXPECT_EQ(read_back(shown), in) << shown;
    const unsigned char* p = (const unsigned char*)shown.c_str();
    for (size_t i = 0; i < n;) {
      size_t len = ku_utf8_char_len(p + i);
      ASSERT_NE(len, 0u) << shown;
      uint32_t cp = ku_utf8_code_point(p + i, len);
      EXPECT_TRUE(cp >= 0x20 && cp != 0x7F && !ku_unsafe_to_show(cp)) << shown;
      i += len;
    }
  }
}

// ---- Path rules and video extensions ------------------------------------------

TEST(PathRules, TrimDropsOuterSeparatorsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Movies", "Movies"},     {"/Movies/", "Movies"},       {"\\/TV\\Show/\\", "TV\\Show"},
               {"a//b", "a//b"},         {"///", ""},                  {"", ""},
               {"/\\", ""},              {" /x/ ", " /x/ "}};
  for (const Case& c : cases) {
    size_t start = 99;
    size_t len = ku_path_trim(c.in, strlen(c.in), &start);
    EXPECT_EQ(std::string(c.in + start, len), c.out) << c.in;
    if (len == 0) {
      EXPECT_EQ(start, 0u) << c.in;
    }
  }
}

// What each rule takes, and the same answers from the library's own path
// test with the rule as its only exclude or include rule.
TEST(PathRules, TakesTheSamePathsAsTheLibrarysTest) {
  struct Case {
    const char* rule;
    const char* path;  // cleaned
    int takes;         // as an exclude rule (and an include rule)
    int on_the_way;    // an include rule lets the path through on the way down
  } cases[] = {
      {"Movies", "Movies", 1, 0},          {"Movies", "Movies/a.mkv", 1, 0}, {"/Movies/", "Movies/x/y.mkv", 1, 0},
      {"Movies", "Movies2/a.mkv", 0, 0},   {"Movie", "Movies/a.mkv", 0, 0},  {"Movies/a", "Movies", 0, 1},
      {"Movies/a.mkv", "Movies/a", 0, 0},  {"TV/Show/S1", "TV", 0, 1},       {"TV/Show/S1", "TV/Show", 0, 1},
      {"TV\\Show", "TV/Show/e.mkv", 0, 0}, {"movies", "Movies/a.mkv", 0, 0}, {"/", "Movies/a.mkv", 0, 0},
      {"Movies", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " | " + c.path);
    size_t at;
    size_t len = ku_path_trim(c.rule, strlen(c.rule), &at);
    const char* rule = c.rule + at;
    const size_t plen = strlen(c.path);
    EXPECT_EQ(ku_rule_takes(rule, len, c.path, plen), c.takes);
    EXPECT_EQ(ku_include_rule_takes(rule, len, c.path, plen), c.takes || c.on_the_way);

    ku_scoped_buf cleaned;
    ASSERT_EQ(ku_clean_path_n(c.rule, strlen(c.rule), &cleaned), 0);
    EXPECT_EQ(std::string(cleaned.p ? cleaned.p : "", cleaned.n), std::string(rule, len));
    const char* list[] = {rule};
    const size_t lens[] = {len};
    ku_rule_view excl{};
    excl.exclude = list;
    excl.exclude_len = lens;
    excl.n_exclude = len ? 1 : 0;
    EXPECT_EQ(ku_path_included_in(excl, c.path, plen, 0), !c.takes);
    ku_rule_view incl{};
    incl.include = list;
    incl.include_len = lens;
    incl.n_include = len ? 1 : 0;
    incl.include_set = 1;
    EXPECT_EQ(ku_path_included_in(incl, c.path, plen, 0), c.takes || c.on_the_way);
  }
}

TEST(VideoExtensions, BuiltInListIsTheOneAScanUses) {
  int32_t n = 0;
  const char* const* lib = kumcat_default_video_extensions(&n);
  ASSERT_EQ(n, KU_BUILTIN_VIDEO_EXTENSIONS);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_STREQ(ku_builtin_video_extensions[i], lib[i]) << i;
    const size_t len = strlen(ku_builtin_video_extensions[i]);
    EXPECT_TRUE(len >= 2 && len <= KU_VIDEO_EXTENSION_MAX) << i;
  }
  // The longest extension the library's test reads from a name.
  const std::string longest = "." + std::string(KU_VIDEO_EXTENSION_MAX - 1, 'x');
  char ext[KU_VIDEO_EXTENSION_MAX + 8];
  EXPECT_EQ(ku_ext_of_n(("a" + longest).c_str(), longest.size() + 1, ext, sizeof ext), longest.size());
  EXPECT_EQ(ku_ext_of_n(("a" + longest + "x").c_str(), longest.size() + 2, ext, sizeof ext), 0u);
}

TEST(TextCopy, CopiesExactlyTheBytesAsked) {
  struct Case {
    std::string src;
    size_t n;
  } cases[] = {{"hello", 5}, {"hello", 3}, {std::string("a\0b", 3), 3}, {"", 0}};
  for (const Case& c : cases) {
    ku_heap_text copy(ku_strndup(c.src.data(), c.n));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy.get(), c.n), c.src.substr(0, c.n));
    EXPECT_EQ(copy.get()[c.n], '\0');
  }
  ku_heap_text none(ku_strndup(nullptr, 0));
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none.get(), "");

  EXPECT_EQ(ku_strdup(nullptr), nullptr);
  const char* src = "abc";
  ku_heap_text dup(ku_strdup(src));
  ASSERT_NE(dup, nullptr);
  EXPECT_NE(dup.get(), src);
  EXPECT_STREQ(dup.get(), "abc");
}

// Every length on either side of the word paths (8, 16, 32) lands exactly
// n bytes: nothing before the destination or after its n-th byte changes.
TEST(ShortCopy, WritesExactlyTheBytesAskedAtEveryLength) {
  const std::string src = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t at = 0; at < 3; ++at) {  // unaligned destinations too
      std::string dst(48, '#');
      ku_copy_short(&dst[1 + at], src.data() + at, n);
      const std::string want = std::string(1 + at, '#') + src.substr(at, n) + std::string(48 - 1 - at - n, '#');
      EXPECT_EQ(dst, want) << "n=" << n << " at=" << at;
    }
  }
}

// ---- Integer writer --------------------------------------------------------------

TEST(IntWriter, WritesDecimalWithOptionalZeroPadding) {
  struct Case {
    int64_t v;
    int min_digits;
    const char* want;
  } cases[] = {
      {0, 1, "0"},
      {7, 1, "7"},
      {-1, 1, "-1"},
      {1099313834, 1, "1099313834"},
      {5000000000LL, 1, "5000000000"},
      {INT64_MAX, 1, "9223372036854775807"},
      {INT64_MIN, 1, "-9223372036854775808"},
      {5, 6, "000005"},
      {123456, 6, "123456"},
      {1234567, 6, "1234567"},
      {-5, 3, "-005"},
      {3, 0, "3"},                       // clamped up to one digit
      {1, 40, "0000000000000000001"},    // clamped down to 19
      {INT64_MIN, 19, "-9223372036854775808"},
      // Either side of every power of ten.
      {9, 1, "9"},
      {10, 1, "10"},
      {99, 1, "99"},
      {100, 1, "100"},
      {999999999, 1, "999999999"},
      {1000000000, 1, "1000000000"},
      {-1000000000, 1, "-1000000000"},
      {999999999999999999LL, 1, "999999999999999999"},
      {1000000000000000000LL, 1, "1000000000000000000"},
      {0, 5, "00000"},
  };
  for (const Case& c : cases) {
    char out[KU_INT_TEXT_MAX + 4];
    memset(out, 'Z', sizeof out);
    size_t n = ku_int_write(out, c.v, c.min_digits);
    EXPECT_EQ(std::string(out, n), c.want) << c.v << " min " << c.min_digits;
    EXPECT_LE(n, (size_t)KU_INT_TEXT_MAX);
    EXPECT_EQ(out[n], 'Z') << "no terminating zero is written";
  }
}

// ---- Text index ----------------------------------------------------------------------

struct IndexedTexts {
  std::vector<std::string> texts;
  ku_text_index index = {};
  ~IndexedTexts() { index.release(); }
  uint32_t find(const std::string& s, uint32_t hash) const {
    return index.find(hash, [&](uint32_t id) { return texts[id] == s; });
  }
  bool add(const std::string& s, uint32_t hash) {
    if (index.reserve(16) != 0) return false;
    if (find(s, hash)) return true;
    texts.push_back(s);
    index.put(hash, (uint32_t)texts.size() - 1);
    return true;
  }
};

TEST(TextIndex, FindsEveryEntryThroughCollisionsWrapsAndGrowth) {
  IndexedTexts ix;
  EXPECT_EQ(ix.find("x", 1), 0u) << "an empty index finds nothing";
  // Equal hashes, hashes that land on the last slot (probing wraps to the
  // first), then enough entries to grow the slots several times.
  struct Case {
    std::string text;
    uint32_t hash;
  } fixed[] = {{"a", 7}, {"b", 7}, {"c", 7}, {"d", 15}, {"e", 15}, {"f", 31}, {"", 7}};
  for (const Case& c : fixed) ASSERT_TRUE(ix.add(c.text, c.hash));
  for (int i = 0; i < 5000; ++i) {
    std::string s = "path/" + std::to_string(i);
    ASSERT_TRUE(ix.add(s, ku_text_hash(s.data(), s.size())));
  }
  EXPECT_EQ(ix.index.used, ix.texts.size());
  EXPECT_GE(ix.index.cap, 2 * ix.index.used) << "the load stays at most one half";
  for (const Case& c : fixed) {
    uint32_t id1 = ix.find(c.text, c.hash);
    ASSERT_NE(id1, 0u) << c.text;
    EXPECT_EQ(ix.texts[id1 - 1], c.text);
    EXPECT_EQ(ix.find(c.text, c.hash + 1), 0u) << "another hash is another key";
  }
  for (int i = 0; i < 5000; ++i) {
    std::string s = "path/" + std::to_string(i);
    ASSERT_EQ(ix.find(s, ku_text_hash(s.data(), s.size())), (uint32_t)(7 + i + 1)) << s;
  }
  EXPECT_EQ(ix.find("path/5000", ku_text_hash("path/5000", 9)), 0u);

  ix.index.clear();
  EXPECT_EQ(ix.index.used, 0u);
  EXPECT_EQ(ix.find("a", 7), 0u);
  EXPECT_NE(ix.index.cap, 0u) << "clearing keeps the slots";
}

TEST(TextIndex, FirstAllocationSizeIsAPowerOfTwo) {
  struct Case {
    size_t first;
    size_t want;
  } cases[] = {{0, 16}, {16, 16}, {17, 32}, {1000, 1024}, {1024, 1024}};
  for (const Case& c : cases) {
    ku_text_index ix = {};
    ASSERT_EQ(ix.reserve(c.first), 0);
    EXPECT_EQ(ix.cap, c.want) << c.first;
    ix.release();
    EXPECT_EQ(ix.cap, 0u);
  }
}

TEST(TextIndex, HashIsFnv1aFolded) {
  // 64-bit FNV-1a of "" is its offset basis; the fold keeps both halves.
  const uint64_t basis = 14695981039346656037ull;
  EXPECT_EQ(ku_text_hash("", 0), (uint32_t)(basis ^ (basis >> 32)));
  uint64_t h = (basis ^ 'a') * 1099511628211ull;
  EXPECT_EQ(ku_text_hash("a", 1), (uint32_t)(h ^ (h >> 32)));
  EXPECT_NE(ku_text_hash("ab", 2), ku_text_hash("ba", 2));
}

// ---- Text set -------------------------------------------------------------------------

// Runs every set case both indexed and after the set dropped its index (as it
// does when the index cannot grow): the answers are the same.
class TextSet : public ::testing::TestWithParam<bool> {
 protected:
  ku_text_set set = {};
  void SetUp() override {
    if (GetParam()) set.unindexed = 1;
  }
  void TearDown() override { set.release(); }
};

TEST_P(TextSet, AddsOnceFindsByIdAndKeepsOrder) {
  const std::string zero("a\0b", 3);
  struct Case {
    std::string text;
    int added;  // what add returns
  } cases[] = {{"Movies", 0}, {"TV", 0}, {"Movies", 1}, {"", 0}, {"", 1},
               {zero, 0},     {"a", 0},  {zero, 1},     {"movies", 0}};
  std::vector<std::string> members;
  for (const Case& c : cases) {
    EXPECT_EQ(set.add(c.text.data(), c.text.size()), c.added) << testing::PrintToString(c.text);
    if (c.added == 0) members.push_back(c.text);
  }
  ASSERT_EQ(set.n, members.size());
  for (size_t id = 0; id < members.size(); ++id) {
    EXPECT_EQ(std::string(set.text(id), set.length(id)), members[id]);
    EXPECT_EQ(set.text(id)[set.length(id)], '\0');
    EXPECT_EQ(set.find(members[id].data(), members[id].size()), id + 1);
  }
  EXPECT_EQ(set.find("a\0c", 3), 0u);
  EXPECT_EQ(set.find("Movie", 5), 0u);

  set.clear();
  EXPECT_EQ(set.n, 0u);
  EXPECT_EQ(set.find("Movies", 6), 0u);
  EXPECT_EQ(set.add("TV", 2), 0);
  EXPECT_EQ(set.find("TV", 2), 1u);
}

TEST_P(TextSet, ManyMembersWithLongTexts) {
  std::string long_text(10000, 'x');
  for (int i = 0; i < 3000; ++i) {
    std::string s = std::to_string(i) + (i % 100 == 0 ? long_text : "");
    ASSERT_EQ(set.add(s.data(), s.size()), 0);
  }
  for (int i = 0; i < 3000; ++i) {
    std::string s = std::to_string(i) + (i % 100 == 0 ? long_text : "");
    ASSERT_EQ(set.find(s.data(), s.size()), (size_t)i + 1) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Index, TextSet, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Unindexed" : "Indexed"; });

#ifdef KUMCAT_FAULT_INJECTION
// Every allocation failure while a set grows leaves it as it was (or
// without its index, with the same answers).
TEST(TextSetAllocFailure, EveryFailureLeavesTheMembersFindable) {
  for (long k = 1; k <= 40; ++k) {
    ku_text_set set = {};
    std::vector<std::string> members;
    ku_alloc_fail_at(k);
    for (int i = 0; i < 200; ++i) {
      std::string s = "member-" + std::to_string(i);
      int r = set.add(s.data(), s.size());
      ASSERT_NE(r, 1);
      if (r == 0) members.push_back(s);
    }
    ku_alloc_fail_at(0);
    ASSERT_EQ(set.n, members.size()) << "k=" << k;
    for (size_t id = 0; id < members.size(); ++id)
      EXPECT_EQ(set.find(members[id].data(), members[id].size()), id + 1) << "k=" << k;
    set.release();
  }
}
#endif

}  // namespace
