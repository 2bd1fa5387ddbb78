// Codes and texts, last error, warnings and the log relay.
#include <cstdint>
#include <string>

#include "core/ku_state.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

using kutest::LibraryTest;
using kutest::LogCapture;

namespace {

// Checks what the library reports about itself: code texts, the last error, the warning list and
// the log relay. Texts go in through ku_set_error, ku_add_warning and ku_log and are read back
// through the public getters or a LogCapture. Each channel has a byte limit, and cuts must fall
// between UTF-8 characters, which valid_utf8 confirms by lead and continuation bytes alone,
// without looking for overlong forms or surrogates. The last test reads kumcat_state itself, under
// a guard, to see what shutdown resets.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xF0 >> 3 is 30,
    // so 4. A stray 0x80 fits no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

class Diagnostics : public LibraryTest {};

TEST_F(Diagnostics, FreshLibraryReportsNothing) {
  EXPECT_STREQ("", kumcat_last_error());
  EXPECT_EQ(0, kumcat_last_code());
  EXPECT_EQ(0, kumcat_last_http_code());
  EXPECT_STREQ("", kumcat_last_url());
  EXPECT_EQ(0, kumcat_warning_count());
}

TEST_F(Diagnostics, CodeTexts) {
  struct {
    int32_t code;
    const char* text;
  } rows[] = {
      {0, "OK"},
      {-1, "transport failure"},
      {-2, "HTTP error"},
      {-3, "matcher unavailable (500-class) \xE2\x80\x94 scan halted, NOT unmatched"},
      {-4, "no IMDb match for this name"},
      {-5, "vault backend failure"},
      {-6, "folder walk exceeded max depth"},
      {-7, "cycle detected in folder graph"},
      {-8, "scan cancelled"},
      {-9, "writes are not armed (call kumcat_arm_writes(1))"},
      {-10, "no IO backend installed"},
      {-11, "no storage backend installed"},
      {-12, "no metadata vault installed"},
      {-13, "invalid argument"},
      {-14, "out of memory"},
      {1, "unknown error"},
      {-15, "unknown error"},
      {INT32_MIN, "unknown error"},
      {INT32_MAX, "unknown error"},
  };
  for (auto& r : rows) {
    EXPECT_STREQ(r.text, ku_errstr(r.code)) << r.code;
    EXPECT_EQ(ku_errstr(r.code), kumcat_strerror(r.code)) << r.code;  // the one table
  }
  // Static texts: unchanged by a shutdown, with no lock or state behind them.
  const char* oom = kumcat_strerror(KUMCAT_ERR_OOM);
  kumcat_shutdown();
  EXPECT_EQ(oom, kumcat_strerror(KUMCAT_ERR_OOM));
  EXPECT_STREQ("out of memory", oom);
}

TEST_F(Diagnostics, FailedSetterMessageSurvivesLaterSuccess) {
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_max_depth(0));
  EXPECT_EQ(KUMCAT_OK, kumcat_set_max_depth(3));
  // Success does not clear the last error, so callers must look at the return code first.
  EXPECT_STREQ("max depth must be 1..4096 (got 0)", kumcat_last_error());
}

TEST_F(Diagnostics, LongTextsAreCutAtTheirLimits) {
  std::string big(2000, 'x');
  ku_set_error("%s", big.c_str());
  EXPECT_EQ(std::string(1023, 'x'), kumcat_last_error());
  ku_add_warning("%s", big.c_str());
  EXPECT_EQ(std::string(511, 'x'), kumcat_warning(0));
  LogCapture log;
  log.install();
  ku_log("%s", big.c_str());
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(std::string(511, 'x'), log.lines[0]);
}

// A cut never splits a multi-byte character: the text stops before it.
TEST_F(Diagnostics, CutsStopBeforeAPartialUtf8Character) {
  const std::string e_acute = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80";
  // 1022 + 2 bytes would make 1024, one over the limit, so the whole character goes.
  ku_set_error("%s%s", std::string(1022, 'a').c_str(), e_acute.c_str());
  EXPECT_EQ(std::string(1022, 'a'), kumcat_last_error());
  // 509 + 4 is 513, over 511. Once the emoji is dropped the text ends, and " tail" is not pulled
  // forward.
  ku_add_warning("%s%s tail", std::string(509, 'b').c_str(), emoji.c_str());
  EXPECT_EQ(std::string(509, 'b'), kumcat_warning(0));
  // A character that ends exactly at the limit is kept.
  ku_add_warning("%s%s tail", std::string(507, 'c').c_str(), emoji.c_str());
  EXPECT_EQ(std::string(507, 'c') + emoji, kumcat_warning(1));
  // Precision-limited values are cut the same way.
  std::string host = "http://" + std::string(32, 'h') + e_acute + "rest";
  // The message shows at most 40 bytes of the host: 7 + 32 is 39, and the two-byte character would
  // end at 41.
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_matcher_host(host.c_str()));
  std::string msg = kumcat_last_error();
  EXPECT_EQ("matcher host must be https:// (no http, no host-only) \xE2\x80\x94 got http://" +
                std::string(32, 'h'),
            msg);
  // The result document stays readable with such warnings in it.
  EXPECT_TRUE(valid_utf8(kumcat_warning(0)) && valid_utf8(kumcat_warning(1)));
  EXPECT_STRNE("", kumcat_result_json());
}

TEST_F(Diagnostics, Utf8PrecisionHelper) {
  struct {
    const char* text;
    int max;
    int prec;
  } rows[] = {
      {"abc", 10, 3},
      {"abcdefgh", 5, 5},
      {"ab\xC3\xA9", 3, 2},             // inside a two-byte character
      {"ab\xC3\xA9", 4, 4},             // the text is not longer than max
      {"ab\xC3\xA9z", 4, 4},            // a character that ends at max is kept
      {"a\xE2\x82\xACz", 2, 1},         // inside a three-byte character, both places
      {"a\xE2\x82\xACz", 3, 1},
      {"a\xF0\x9F\x98\x80z", 4, 1},     // inside a four-byte character
      {"a\xF0\x9F\x98\x80z", 5, 5},
      {"ab\x80\x80z", 3, 3},            // stray continuation bytes: no character to keep whole
      {"ab\xC3\x28z", 3, 2},            // a lead byte without its continuation
  };
  for (const auto& r : rows) EXPECT_EQ(r.prec, ku_utf8_prec(r.text, r.max)) << r.text << " " << r.max;
  EXPECT_EQ(0, ku_utf8_prec(nullptr, 4));
  // Trimming a text already cut in a buffer stops before the broken character.
  char buf[] = "ab\xE2\x82";
  EXPECT_EQ(2u, ku_utf8_trim(buf, 4));
  EXPECT_STREQ("ab", buf);
}

// Past the first two chunks of the list (64 and 128 entries); every warning
// stays readable in order, and each text stays where it was first returned.
TEST_F(Diagnostics, WarningsGrowAndIndexOutsideGivesEmpty) {
  const char* first = nullptr;
  for (int i = 0; i < 200; ++i) {
    ku_add_warning("w%d", i);
    // Taken while the list holds one entry, so the later check covers every growth step.
    if (i == 0) first = kumcat_warning(0);
  }
  ASSERT_EQ(200, kumcat_warning_count());
  for (int i = 0; i < 200; ++i) EXPECT_EQ("w" + std::to_string(i), kumcat_warning(i));
  EXPECT_STREQ("w0", first);
  EXPECT_STREQ("", kumcat_warning(-1));
  EXPECT_STREQ("", kumcat_warning(200));
  kumcat_shutdown();
  EXPECT_EQ(0, kumcat_warning_count());
}

TEST_F(Diagnostics, LoggerMayCallBackIntoTheLibrary) {
  LogCapture log;
  std::string seen;
  // The hook reads, sets and adds a warning from inside ku_log, which works only if no lock those
  // calls need is held while the logger runs.
  log.hook = [&](const char*) {
    seen = kumcat_last_error();
    kumcat_set_max_depth(9);
    ku_add_warning("from logger");
  };
  log.install();
  ku_set_error("before");
  ku_log("line %d", 1);
  EXPECT_EQ("before", seen);
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("line 1", log.lines[0]);
  EXPECT_EQ(1, kumcat_warning_count());
  kumcat_set_logger(nullptr, nullptr);
  ku_log("dropped");
  EXPECT_EQ(1u, log.lines.size());
}

TEST_F(Diagnostics, ShutdownRestoresFreshState) {
  ku_set_error("x");
  ku_add_warning("w");
  kumcat_set_walk_root("/a");
  kumcat_arm_writes(1);
  kumcat_shutdown();
  // No separate start call is needed after a shutdown.
  EXPECT_EQ(KUMCAT_OK, kumcat_set_max_depth(5));
  ku_guard g;
  EXPECT_EQ(5, kumcat_state.max_depth);
  EXPECT_EQ(-1, kumcat_state.io_mode);
  EXPECT_EQ(0, kumcat_state.armed);
  // The stored pointer is null here, although kumcat_last_error() reports an empty string for a
  // fresh library.
  EXPECT_EQ(nullptr, kumcat_state.last_error);
  EXPECT_EQ(nullptr, kumcat_state.warnings);
  EXPECT_STREQ("", kumcat_state.walk_root);
}

}  // namespace
