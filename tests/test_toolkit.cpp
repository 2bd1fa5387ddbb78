// The shared toolkit: the UTF-8 test, heap text copies, the short copy, the
// integer writer, the printable rendering, the text index and the text set.
#include <gtest/gtest.h>

#include <limits.h>

#include <string>
#include <vector>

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
      {"caf\xC3\xA9", 64, "caf\xC3\xA9"},
      {"\xFF\xC3", 64, "\\xFF\\xC3"},                         // not UTF-8, a cut character
      {"\xC2\x85|\xE2\x80\xAE|\xE2\x81\xA6", 64,                // U+0085, U+202E, U+2066
       "\\xC2\\x85|\\xE2\\x80\\xAE|\\xE2\\x81\\xA6"},
      {"\xE2\x80\x93", 64, "\xE2\x80\x93"},                       // U+2013 is text
      {"abc\x01", 7, "abc"},                                   // the escape would not fit
      {"ab\xC3\xA9", 4, "ab"},                                // nor the whole character
      {"abc", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.cap, '#');
    size_t n = ku_printable(out.data(), c.cap, c.in.data(), c.in.size());
    EXPECT_STREQ(c.out, out.data()) << c.in;
    EXPECT_EQ(strlen(c.out), n) << c.in;
    EXPECT_EQ(1, ku_utf8_valid(out.data())) << c.in;
  }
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
