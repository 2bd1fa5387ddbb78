// The two readings of season and episode side by side: a table of release
// names with what each reading gives, the parse call's arguments, reads that
// stay inside the name, and tags that change nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "episode_names.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

using episode_names::Row;
using episode_names::kRows;

struct Read {
  int32_t rc, season, episode;
};

// Parses a copy of the name in a heap block of exactly its size, so that a
// read past the terminating zero is caught by AddressSanitizer.
Read parse_exact(const std::string& name, int32_t mode) {
  char* copy = static_cast<char*>(malloc(name.size() + 1));
  memcpy(copy, name.c_str(), name.size() + 1);
  Read r{0, 12345, 12345};
  r.rc = kumcat_parse_episode(copy, mode, &r.season, &r.episode);
  free(copy);
  return r;
}

void expect_read(const Read& r, int32_t season, int32_t episode, const std::string& what) {
  EXPECT_EQ(season >= 0 ? 1 : 0, r.rc) << what;
  EXPECT_EQ(season, r.season) << what;
  EXPECT_EQ(episode, r.episode) << what;
}

TEST(EpisodeReadings, TableInBothModes) {
  for (const Row& row : kRows) {
    expect_read(parse_exact(row.name, KUMCAT_EPISODES_FIXED), row.fixed_season, row.fixed_episode,
                std::string("fixed: ") + row.name);
    expect_read(parse_exact(row.name, KUMCAT_EPISODES_WIDE), row.wide_season, row.wide_episode,
                std::string("wide: ") + row.name);
  }
}

// The parse call records no text, so it cannot disturb the message of a
// setter that failed on another thread.
TEST(EpisodeReadings, ParseCallArguments) {
  kumcat_shutdown();
  ku_set_error("before");
  for (int32_t mode : {KUMCAT_EPISODES_FIXED, KUMCAT_EPISODES_WIDE}) {
    int32_t s = 7, e = 7;
    EXPECT_EQ(0, kumcat_parse_episode(nullptr, mode, &s, &e));
    EXPECT_EQ(-1, s);
    EXPECT_EQ(-1, e);
    s = e = 7;
    EXPECT_EQ(0, kumcat_parse_episode("", mode, &s, &e));
    EXPECT_EQ(-1, s);
    EXPECT_EQ(-1, e);
    s = 7;
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_parse_episode("Show.S01E02.mkv", mode, &s, nullptr));
    EXPECT_EQ(-1, s);
    e = 7;
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_parse_episode("Show.S01E02.mkv", mode, nullptr, &e));
    EXPECT_EQ(-1, e);
  }
  for (int32_t mode : {-1, 2, 100}) {
    int32_t s = 7, e = 7;
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_parse_episode("Show.S01E02.mkv", mode, &s, &e)) << mode;
    EXPECT_EQ(-1, s);
    EXPECT_EQ(-1, e);
  }
  EXPECT_STREQ("before", kumcat_last_error());
  kumcat_shutdown();
}

TEST(EpisodeReadings, SettingRefusesUnknownModesAndShutdownRestoresFixed) {
  kumcat_shutdown();
  for (int32_t mode : {-1, 2}) {
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_episode_reading(mode));
    EXPECT_EQ("episode reading must be KUMCAT_EPISODES_FIXED or KUMCAT_EPISODES_WIDE (got " + std::to_string(mode) +
                  ")",
              kumcat_last_error());
  }
  EXPECT_EQ(KUMCAT_OK, kumcat_set_episode_reading(KUMCAT_EPISODES_WIDE));
  {
    ku_settings s;
    EXPECT_EQ(KUMCAT_EPISODES_WIDE, s.fresh().episode_reading);
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_episode_reading(3));
    EXPECT_EQ(KUMCAT_EPISODES_WIDE, s.fresh().episode_reading) << "a refused mode keeps the setting";
    kumcat_shutdown();
    EXPECT_EQ(KUMCAT_EPISODES_FIXED, s.fresh().episode_reading);
  }
}

// Every prefix of every name, each in a block of exactly its size: the wide
// reading stays inside the name and answers in its two shapes only.
TEST(EpisodeReadings, EveryPrefixStaysInBounds) {
  for (const Row& row : kRows) {
    const std::string full(row.name);
    for (size_t n = 0; n <= full.size(); n++) {
      const std::string part = full.substr(0, n);
      const Read r = parse_exact(part, KUMCAT_EPISODES_WIDE);
      if (r.rc == 1) {
        EXPECT_GE(r.season, 0) << part;
        EXPECT_GE(r.episode, 0) << part;
      } else {
        EXPECT_EQ(0, r.rc) << part;
        EXPECT_EQ(-1, r.season) << part;
        EXPECT_EQ(-1, r.episode) << part;
      }
    }
  }
}

// The name less its extension, and the extension with its dot ("" when the
// name ends in none of the table's extensions).
void split_extension(const std::string& name, std::string* stem, std::string* ext) {
  static const char* const kExts[] = {".mkv", ".mp4", ".avi", ".m4v", ".ts", ".webm"};
  for (const char* x : kExts) {
    const size_t n = strlen(x);
    if (name.size() >= n && name.compare(name.size() - n, n, x) == 0) {
      *stem = name.substr(0, name.size() - n);
      *ext = x;
      return;
    }
  }
  *stem = name;
  ext->clear();
}

// A resolution or codec tag added before the extension (or at the end of a
// name without one) gives the same reading.
TEST(EpisodeReadings, TagsBeforeTheExtensionChangeNothing) {
  static const char* const kTags[] = {" 1080p", ".720p", " [1080p]", ".2160p", ".x264",  ".x265",
                                      " HEVC",  ".H.264", ".10bit",  ".DDP5.1", " (720p)"};
  for (const Row& row : kRows) {
    std::string stem, ext;
    split_extension(row.name, &stem, &ext);
    const Read plain = parse_exact(row.name, KUMCAT_EPISODES_WIDE);
    for (const char* tag : kTags) {
      const std::string tagged = stem + tag + ext;
      const Read r = parse_exact(tagged, KUMCAT_EPISODES_WIDE);
      EXPECT_EQ(plain.rc, r.rc) << tagged;
      EXPECT_EQ(plain.season, r.season) << tagged;
      EXPECT_EQ(plain.episode, r.episode) << tagged;
    }
  }
}

// Names far longer than any release name: the numbers near the start are
// still read, and a name of a megabyte is read in one bounded pass.
TEST(EpisodeReadings, LongNames) {
  std::string words;
  for (int i = 0; i < 5000; i++) words += " Word";
  Read r = parse_exact("Show S02E05" + words + ".mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, 2, 5, "long name with a marker");
  r = parse_exact("Show - 07" + words + ".mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, 1, 7, "long name with a dash");
  r = parse_exact(std::string(1 << 20, 'a') + " - 07.mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, 1, 7, "one long word");
  r = parse_exact(std::string(1 << 20, '.') + ".mkv", KUMCAT_EPISODES_WIDE);
  expect_read(r, -1, -1, "no words");
}

}  // namespace
