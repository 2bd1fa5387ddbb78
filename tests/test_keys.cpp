// Item keys, the stable hash and the key formatters.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

struct HashCase {
  const char* name;
  const char* utf8;
  std::vector<uint16_t> units;
  int32_t hash;
};

// Fixed values: hosts compute the same hashes, so these never change.
const HashCase kHashCases[] = {
    {"empty", "", {}, 371857150},
    {"a", "a", {0x61}, 372029373},
    {"ab", "ab", {0x61, 0x62}, 1093630535},
    {"abc", "abc", {0x61, 0x62, 0x63}, 1099313834},
    {"e_acute", "\xC3\xA9", {0x00E9}, 372029253},
    {"emoji", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, 1126268081},
    // The raw sum of these two units is -2147483648, which has no absolute
    // value in 32 bits and maps to 0.
    {"raw_int_min", "\xE6\x8D\xA0\xE1\xB6\xBA", {0x6360, 0x1DBA}, 0},
};

TEST(StableHash, FixedValuesFromUtf8AndUnits) {
  for (const HashCase& c : kHashCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kumcat_stable_hash_utf8(c.utf8), c.hash);
    EXPECT_EQ(kumcat_stable_hash_utf16(c.units.data(), c.units.size()), c.hash);

    int32_t n = ku_utf8_to_utf16_units(c.utf8, nullptr, 0);
    ASSERT_EQ(n, (int32_t)c.units.size());
    std::vector<uint16_t> got(c.units.size() + 1, 0xFFFF);
    EXPECT_EQ(ku_utf8_to_utf16_units(c.utf8, got.data(), c.units.size()), n);
    got.resize(c.units.size());
    EXPECT_EQ(got, c.units);
  }
}

// ASCII is hashed two bytes at a time: runs of either parity, before, after
// and between other characters, hash as their units do.
TEST(StableHash, AsciiRunsOfEitherParityHashAsTheirUnits) {
  for (const char* s : {"x", "xy", "xyz", "d0001/f000001.bin_1048576", "a\xC3\xA9", "ab\xC3\xA9", "abc\xC3\xA9z",
                        "\xC3\xA9" "abc", "a\xF0\x9F\x98\x80" "bc", "ab\xE2\x98\x83" "cd\xC3\xA9" "e"}) {
    SCOPED_TRACE(s);
    std::vector<uint16_t> units(strlen(s) + 1);
    int32_t n = ku_utf8_to_utf16_units(s, units.data(), units.size());
    ASSERT_GE(n, 0);
    EXPECT_EQ(kumcat_stable_hash_utf16(units.data(), (size_t)n), kumcat_stable_hash_utf8(s));
  }
}

TEST(StableHash, ZeroUnitEndsTheText) {
  const uint16_t a0[] = {0x61, 0};
  const uint16_t a0b[] = {0x61, 0, 0x62, 0x63};
  const uint16_t ab0c[] = {0x61, 0x62, 0, 0x63};
  const uint16_t lead0[] = {0, 0x61};
  EXPECT_EQ(kumcat_stable_hash_utf16(a0, 2), 372029373);   // as "a"
  EXPECT_EQ(kumcat_stable_hash_utf16(a0b, 4), 372029373);  // as "a"
  EXPECT_EQ(kumcat_stable_hash_utf16(ab0c, 4), 1093630535);  // as "ab"
  EXPECT_EQ(kumcat_stable_hash_utf16(lead0, 2), 371857150);  // as ""
}

TEST(Utf8ToUtf16, InvalidTextsAreRefusedAndHashToZero) {
  const char* bad[] = {
      "\xFF",                 // never a lead byte
      "\x80",                 // lone continuation byte
      "ab\xBF",               // continuation byte after ASCII
      "\xC0\x80",             // overlong NUL
      "\xC1\xBF",             // overlong U+007F
      "\xE0\x80\x80",         // overlong 3-byte form
      "\xE0\x9F\xBF",         // overlong U+07FF
      "\xF0\x8F\xBF\xBF",     // overlong U+FFFF
      "\xED\xA0\x80",         // surrogate U+D800
      "\xED\xBF\xBF",         // surrogate U+DFFF
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "\xF7\xBF\xBF\xBF",     // far above U+10FFFF
      "\xF8\x88\x80\x80\x80", // 5-byte lead
      "\xF9\x80\x80\x80",     // 5-byte lead with three continuations
      "\xC3",                 // missing continuation at the end
      "\xE2\x82",             // one continuation short
      "\xC3x",                // ASCII where a continuation must be
      "ok\xF0\x9F\x98",       // emoji cut short
  };
  for (const char* s : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    EXPECT_EQ(ku_utf8_to_utf16_units(s, nullptr, 0), -1);
    uint16_t out[8];
    EXPECT_EQ(ku_utf8_to_utf16_units(s, out, 8), -1);
    EXPECT_EQ(kumcat_stable_hash_utf8(s), 0);
  }
  EXPECT_EQ(ku_utf8_to_utf16_units(nullptr, nullptr, 0), -1);
  EXPECT_EQ(kumcat_stable_hash_utf8(nullptr), 0);
}

TEST(Utf8ToUtf16, BoundaryValuesDecode) {
  struct {
    const char* s;
    std::vector<uint16_t> units;
  } cases[] = {
      {"\x7F", {0x7F}},
      {"\xC2\x80", {0x80}},
      {"\xDF\xBF", {0x7FF}},
      {"\xE0\xA0\x80", {0x800}},
      {"\xED\x9F\xBF", {0xD7FF}},
      {"\xEE\x80\x80", {0xE000}},
      {"\xEF\xBF\xBF", {0xFFFF}},
      {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.s)));
    uint16_t out[4] = {0};
    ASSERT_EQ(ku_utf8_to_utf16_units(c.s, out, 4), (int32_t)c.units.size());
    EXPECT_EQ(std::vector<uint16_t>(out, out + c.units.size()), c.units);
  }
}

TEST(Utf8ToUtf16, CapacityTooSmallKeepsUnitsStoredBefore) {
  // "a" then U+1F600: the pair does not fit in the one remaining slot.
  uint16_t out[2] = {0, 0x1234};
  EXPECT_EQ(ku_utf8_to_utf16_units("a\xF0\x9F\x98\x80", out, 2), -1);
  EXPECT_EQ(out[0], 0x61);
  EXPECT_EQ(out[1], 0x1234);
  EXPECT_EQ(ku_utf8_to_utf16_units("ab", out, 1), -1);
  EXPECT_EQ(ku_utf8_to_utf16_units("", out, 0), 0);
  // Counting ignores the capacity.
  EXPECT_EQ(ku_utf8_to_utf16_units("a\xF0\x9F\x98\x80", nullptr, 0), 3);
}

class KeyExports : public testing::Test {
 protected:
  void TearDown() override { kumcat_shutdown(); }
};

TEST_F(KeyExports, DeriveKey) {
  char out[64];
  ASSERT_EQ(kumcat_derive_key("Movies/a.mkv", -1, out, sizeof out), KUMCAT_OK);
  EXPECT_STREQ(out, "Movies/a.mkv_-1");
  ASSERT_EQ(kumcat_derive_key("x", 5000000000LL, out, sizeof out), KUMCAT_OK);
  EXPECT_STREQ(out, "x_5000000000");
  ASSERT_EQ(kumcat_derive_key("", 0, out, sizeof out), KUMCAT_OK);
  EXPECT_STREQ(out, "_0");

  // "Movies/a.mkv_-1" is 15 bytes: 16 fits exactly, 15 does not.
  ASSERT_EQ(kumcat_derive_key("Movies/a.mkv", -1, out, 16), KUMCAT_OK);
  memset(out, 'z', sizeof out);
  EXPECT_EQ(kumcat_derive_key("Movies/a.mkv", -1, out, 15), KUMCAT_ERR_INVALID_ARG);
  EXPECT_STREQ(out, "Movies/a.mkv_-");
  EXPECT_STREQ(kumcat_last_error(), "key longer than 15");
  EXPECT_EQ(kumcat_derive_key("Movies/a.mkv", -1, out, 1), KUMCAT_ERR_INVALID_ARG);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(kumcat_last_error(), "key longer than 1");
}

TEST_F(KeyExports, HashKeysAndTheirBufferLimit) {
  char out[64];
  // The hash of "abc" has ten digits: the suffix needs 24 bytes and its NUL.
  ASSERT_EQ(kumcat_vault_key("abc", out, 25), KUMCAT_OK);
  EXPECT_STREQ(out, "MatchedIMDbId_1099313834");
  EXPECT_EQ(kumcat_vault_key("abc", out, 24), KUMCAT_ERR_INVALID_ARG);
  EXPECT_STREQ(out, "MatchedIMDbId_109931383");
  EXPECT_STREQ(kumcat_last_error(), "vault key longer than 24");

  ASSERT_EQ(kumcat_correction_key("abc", out, 25), KUMCAT_OK);
  EXPECT_STREQ(out, "CorrectIMDbId_1099313834");
  EXPECT_EQ(kumcat_correction_key("abc", out, 24), KUMCAT_ERR_INVALID_ARG);
  EXPECT_STREQ(kumcat_last_error(), "correction key longer than 24");

  ASSERT_EQ(kumcat_correction_key("", out, sizeof out), KUMCAT_OK);
  EXPECT_STREQ(out, "CorrectIMDbId_371857150");
  // An invalid item key hashes to 0 like any other text; the call succeeds.
  ASSERT_EQ(kumcat_vault_key("\xFF", out, sizeof out), KUMCAT_OK);
  EXPECT_STREQ(out, "MatchedIMDbId_0");
}

TEST_F(KeyExports, RefusalsInOrder) {
  struct Call {
    const char* what;
    int32_t (*fn)(char*);
    const char* msg;
  };
  char buf[32];
  const Call calls[] = {
      {"derive null out and null path",
       [](char*) { return kumcat_derive_key(nullptr, 1, nullptr, 8); }, "null output buffer"},
      {"derive n 0", [](char* o) { return kumcat_derive_key("p", 1, o, 0); },
       "null output buffer"},
      {"derive null path", [](char* o) { return kumcat_derive_key(nullptr, 1, o, 32); },
       "null path"},
      {"vault null key", [](char* o) { return kumcat_vault_key(nullptr, o, 32); },
       "null argument"},
      {"vault null out", [](char*) { return kumcat_vault_key("abc", nullptr, 8); },
       "null argument"},
      {"vault n 0", [](char* o) { return kumcat_vault_key("abc", o, 0); }, "null argument"},
      {"correction null key", [](char* o) { return kumcat_correction_key(nullptr, o, 32); },
       "null argument"},
      {"correction null out", [](char*) { return kumcat_correction_key("abc", nullptr, 8); },
       "null argument"},
      {"correction n 0", [](char* o) { return kumcat_correction_key("abc", o, 0); },
       "null argument"},
  };
  // Each call starts from a clean message so it shows its own refusal.
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    kumcat_shutdown();
    EXPECT_EQ(c.fn(buf), KUMCAT_ERR_INVALID_ARG);
    EXPECT_STREQ(kumcat_last_error(), c.msg);
  }
}

TEST(VaultPrefixedKey, FormatsWholeWhateverTheLength) {
  char key[32];
  ASSERT_EQ(kumcat_vault_key("abc", key, sizeof key), KUMCAT_OK);
  const std::string long_user(5000, 'u');
  struct Case {
    const char* user;
    const char* key;
    std::string want;
  } cases[] = {
      {"u1", key, std::string("TALVEROS_IMediaKeyVault_u1_") + key},
      {long_user.c_str(), key, "TALVEROS_IMediaKeyVault_" + long_user + "_" + key},
      {"u1", "", "TALVEROS_IMediaKeyVault_u1_"},
      {"", "k", "TALVEROS_IMediaKeyVault__k"},
      {nullptr, nullptr, "TALVEROS_IMediaKeyVault__"},
  };
  kubuf out = {nullptr, 0, 0};
  ASSERT_EQ(0, ku_buf_adds(&out, "left over from before"));
  for (const Case& c : cases) {
    ASSERT_EQ(ku_vault_prefixed_key(&out, c.user, c.key), 0);
    EXPECT_EQ(std::string(out.p, out.n), c.want);
    EXPECT_EQ(strlen(out.p), out.n);
  }
  ku_buf_free(&out);
}

TEST_F(KeyExports, DeriveKeyOfALongPathFitsABufferLargeEnough) {
  const std::string path(6000, 'p');
  std::vector<char> out(path.size() + 4);
  ASSERT_EQ(kumcat_derive_key(path.c_str(), 12, out.data(), out.size()), KUMCAT_OK);
  EXPECT_EQ(path + "_12", out.data());
  EXPECT_EQ(kumcat_derive_key(path.c_str(), 12, out.data(), out.size() - 1), KUMCAT_ERR_INVALID_ARG);
  EXPECT_EQ(path + "_1", out.data());
}

}  // namespace
