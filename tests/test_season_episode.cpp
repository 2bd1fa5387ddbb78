// Season and episode parser: the precedence of its rules, their bounds, and
// that it reads nothing past the terminating zero.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

struct SeCase {
  const char* name;
  int32_t result;
  int32_t season;
  int32_t episode;
};

// Parses a copy of the name in a heap block of exactly its size, so that a
// read past the NUL is caught by AddressSanitizer.
void parse_exact(const char* name, int32_t* rc, int32_t* s, int32_t* e) {
  size_t n = strlen(name) + 1;
  char* copy = static_cast<char*>(malloc(n));
  memcpy(copy, name, n);
  *s = 12345;
  *e = 12345;
  *rc = ku_parse_season_episode(copy, s, e);
  free(copy);
}

const SeCase kCases[] = {
    // Rule 1: season and episode markers.
    {"Show.S01E02.mkv", 1, 1, 2},
    {"show.s1e2.mkv", 1, 1, 2},
    {"Show.S01.E05.mkv", 1, 1, 5},
    {"Show E05 S02.mkv", 1, 2, 5},
    {"SHOW.S2023E01.mkv", 1, 20, 1},
    {"Show.S01E123.mkv", 1, 1, 12},
    {"Show.S01E01E02.mkv", 1, 1, 1},
    {"Show.S01E01-E02.mkv", 1, 1, 1},
    {"Show.S01Ep05.mkv", 1, 1, 5},
    {"Show S00E03.mkv", 1, 1, 3},
    {"Show.S00E01.mkv", 1, 1, 1},
    // Rule 2: number x number.
    {"Show 2x05.mkv", 1, 2, 5},
    {"1x05 Pilot.mkv", 1, 1, 5},
    {"12x05.mkv", 1, 12, 5},
    {"Show S1x2.mkv", 1, 1, 2},
    {"Show 1x5x3.mkv", 1, 5, 3},
    {"Show 3x07 x264.mkv", 1, 3, 7},
    {"Show.1920x1080.E05.mkv", 1, 1, 5},  // the tag is no candidate: rule 4 decides
    {"Show 0x05 E03.mkv", 1, 1, 3},
    {"Show 12x5 and 7x0.mkv", 0, -1, -1},
    {"Show 2X05.mkv", 1, 2, 5},
    {"Show 4x05 end x", 1, 4, 5},     // x at the very end is passed over
    {"Show 4x05 5x.mkv", 1, 4, 5},    // x followed by a non-digit is passed over
    // Resolution tags: a run of three or more digits on either side of the x
    // makes it no candidate, and the search goes on towards the start.
    {"Show 345x6.mkv", 0, -1, -1},
    {"Show 1x100.mkv", 0, -1, -1},
    {"Show 100x1.mkv", 0, -1, -1},
    {"Show.720p.1280x720.mkv", 0, -1, -1},
    {"1920x1080.mkv", 0, -1, -1},
    {"Show 3840x2160.mkv", 0, -1, -1},
    {"Show 2x05 1920x1080.mkv", 1, 2, 5},
    {"Show.2x05.[1280x720].x264.mkv", 1, 2, 5},
    {"Show 3840x2160 4x07.mkv", 1, 4, 7},
    {"Show 2X05 1920X1080.mkv", 1, 2, 5},
    {"Show 3x07.3840X2160.mkv", 1, 3, 7},
    {"Show 12x05x1080.mkv", 1, 12, 5},
    {"Show 1080x12x05.mkv", 1, 12, 5},
    {"Show 0x05 1920x1080 E03.mkv", 1, 1, 3},       // 0x05 still decides and fails
    {"Show 12x5 and 7x0 1280x720.mkv", 0, -1, -1},  // as does 7x0
    {"One Piece 1000 1920x1080.mkv", 1, 21, 1000},  // on to rule 3
    {"Show.S2.1920x1080.mkv", 0, -1, -1},           // and rule 1 still has no episode
    // Rule 3: spaced number.
    {"One Piece 1000 [1080p].mkv", 1, 21, 1000},
    {"Show - 12 [720p].mkv", 1, 1, 12},
    {"Show 891 .mkv", 1, 1, 891},
    {"Show 892 .mkv", 1, 21, 892},
    {"Show 1199 .mkv", 1, 21, 1199},
    {"Show 1200 .mkv", 1, 1, 1200},
    {"Show 2024 720p.mkv", 1, 1, 2024},
    {"Show 12345 7 .mkv", 1, 1, 7},
    {"Show - 0 - 12 .mkv", 0, -1, -1},
    {"Show 05.mkv", 0, -1, -1},
    {"Show 05[x].mkv", 0, -1, -1},
    {"Show\t05\t.mkv", 0, -1, -1},     // only the space byte counts
    {"Show 07", 0, -1, -1},           // the end of the name is no space
    // Rule 4: episode marker alone.
    {"Show E05.mkv", 1, 1, 5},
    {"Show Ep05.mkv", 1, 1, 5},
    {"Se7en.mkv", 1, 1, 7},
    {"Show ep05.mkv", 0, -1, -1},
    // Rule 5: season then "ep".
    {"Show.s01ep05.mkv", 1, 1, 5},
    {"Show.S01EP123.mkv", 1, 1, 123},
    {"Show.Season.1.s01ep02.mkv", 1, 1, 2},
    {"Show.s00ep05.s02ep07.mkv", 1, 2, 7},            // a failed position moves on
    {"Show.s01ep99999999999.s02ep03.mkv", 1, 2, 3},   // a run over 32 bits fails its position
    {"Show.s01ep2147483647.mkv", 1, 1, 2147483647},   // the largest run that fits
    {"Show.s01ep2147483648.mkv", 0, -1, -1},
    // The word check keeps rules 3 and 4 out, in any case.
    {"Season 2 Episode 5.mkv", 0, -1, -1},
    {"Show Season 2 - 05 .mkv", 0, -1, -1},
    {"Show Season 2 E05.mkv", 0, -1, -1},
    {"Show SEASON 2 - 05 .mkv", 0, -1, -1},
    {"Show sEaSoN E05.mkv", 0, -1, -1},
    {"Show Season 3x04.mkv", 1, 3, 4},                // rule 2 still applies
    // No rule.
    {"Movie.2010.mkv", 0, -1, -1},
    {"Show.S", 0, -1, -1},
    {"x", 0, -1, -1},
    {"E", 0, -1, -1},
    {"Ep", 0, -1, -1},
    {"\xC3\xA9\xC3\xA9 \xE2\x80\x94 x.mkv", 0, -1, -1},  // multi-byte bytes are never digits
};

TEST(SeasonEpisode, ExampleTable) {
  for (const SeCase& c : kCases) {
    int32_t rc, s, e;
    parse_exact(c.name, &rc, &s, &e);
    EXPECT_EQ(c.result, rc) << c.name;
    EXPECT_EQ(c.season, s) << c.name;
    EXPECT_EQ(c.episode, e) << c.name;
  }
}

TEST(SeasonEpisode, NullAndEmptyInputs) {
  int32_t s = 7, e = 7;
  EXPECT_EQ(0, ku_parse_season_episode(nullptr, &s, &e));
  EXPECT_EQ(-1, s);
  EXPECT_EQ(-1, e);
  s = e = 7;
  EXPECT_EQ(0, ku_parse_season_episode("", &s, &e));
  EXPECT_EQ(-1, s);
  EXPECT_EQ(-1, e);
  // Missing output pointers: no crash, no result.
  e = 7;
  EXPECT_EQ(0, ku_parse_season_episode("Show.S01E02.mkv", nullptr, &e));
  EXPECT_EQ(-1, e);
  s = 7;
  EXPECT_EQ(0, ku_parse_season_episode("Show.S01E02.mkv", &s, nullptr));
  EXPECT_EQ(-1, s);
}

// Every prefix of every table name, each in an exact-size block: the parser
// must stop at whichever byte now ends the name.
TEST(SeasonEpisode, EveryPrefixStaysInBounds) {
  for (const SeCase& c : kCases) {
    std::string full(c.name);
    for (size_t n = 1; n <= full.size(); n++) {
      int32_t rc, s, e;
      parse_exact(full.substr(0, n).c_str(), &rc, &s, &e);
      if (rc) {
        EXPECT_GT(s, 0) << full.substr(0, n);
        EXPECT_GT(e, 0) << full.substr(0, n);
      } else {
        EXPECT_EQ(-1, s) << full.substr(0, n);
        EXPECT_EQ(-1, e) << full.substr(0, n);
      }
    }
  }
}

}  // namespace
