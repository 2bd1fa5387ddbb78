// The episode reading a host chooses, as a scan applies it: what the records
// and results hold under each reading, and that the choice holds still for
// the length of a scan.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_scan_fixture.h"

namespace {

using scantest::Result;
using scantest::ScanTest;

class ScanEpisodes : public ScanTest {
 protected:
  // Four series files the simulated matcher marks as TV shows.
  void series_tree() {
    tree(R"({"name":"","children":[
      {"name":"Show.S00E01.Pilot.mkv","size":5},
      {"name":"Show - 07.mkv","size":6},
      {"name":"Show.S01.1080p.mkv","size":7},
      {"name":"Show.S01E02.mkv","size":8}]})");
    fake_services();
    int n = 0;
    for (const char* name : {"Show.S00E01.Pilot.mkv", "Show - 07.mkv", "Show.S01.1080p.mkv", "Show.S01E02.mkv"})
      ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow(name, ("tt000001" + std::to_string(n++)).c_str()));
  }
  static std::vector<Result> want(int o0, int s0, int e0, int o1, int s1, int e1, int o3) {
    return {
        {"Show.S00E01.Pilot.mkv_5", "Show.S00E01.Pilot.mkv", "tt0000010", o0, s0, e0},
        {"Show - 07.mkv_6", "Show - 07.mkv", "tt0000011", o1, s1, e1},
        {"Show.S01.1080p.mkv_7", "Show.S01.1080p.mkv", "tt0000012", KUMCAT_OUTCOME_UNCHANGED, -1, -1},
        {"Show.S01E02.mkv_8", "Show.S01E02.mkv", "tt0000013", o3, 1, 2},
    };
  }
};

// Fixed by default; the wide reading then rewrites the two records whose
// numbers it reads otherwise, season 0 included, and a later fixed scan
// overwrites only what it reads itself.
TEST_F(ScanEpisodes, TheReadingReachesStoredRecords) {
  series_tree();
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> first = want(KUMCAT_OUTCOME_ADDED, 1, 1, KUMCAT_OUTCOME_ADDED, -1, -1, KUMCAT_OUTCOME_ADDED);
  first[2].outcome = KUMCAT_OUTCOME_ADDED;
  EXPECT_EQ(first, results());
  EXPECT_NE(std::string::npos, record("Show.S00E01.Pilot.mkv_5").find("\"Season\":1,\"Episode\":1"));

  ASSERT_EQ(KUMCAT_OK, kumcat_set_episode_reading(KUMCAT_EPISODES_WIDE));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(want(KUMCAT_OUTCOME_UPDATED, 0, 1, KUMCAT_OUTCOME_UPDATED, 1, 7, KUMCAT_OUTCOME_UNCHANGED), results());
  EXPECT_EQ(
      R"({"Key":"Show.S00E01.Pilot.mkv_5","IMDbID":"tt0000010","FileName":"Show.S00E01.Pilot.mkv","RuntimeConfigID":"cfg1","Path":"","Size":5,"Season":0,"Episode":1,"Extension":".mkv"})",
      record("Show.S00E01.Pilot.mkv_5"));
  EXPECT_NE(std::string::npos, record("Show - 07.mkv_6").find("\"Season\":1,\"Episode\":7"));
  EXPECT_EQ(std::string::npos, record("Show.S01.1080p.mkv_7").find("\"Episode\""));
  const std::string doc = kumcat_result_json();
  EXPECT_NE(std::string::npos, doc.find("\"path\":\"Show.S00E01.Pilot.mkv\",\"imdbId\":\"tt0000010\",\"outcome\":2,"
                                        "\"season\":0,\"episode\":1"))
      << doc;

  // Read back, a stored season 0 equals the scan's own: nothing to write.
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(want(KUMCAT_OUTCOME_UNCHANGED, 0, 1, KUMCAT_OUTCOME_UNCHANGED, 1, 7, KUMCAT_OUTCOME_UNCHANGED), results());
  EXPECT_EQ(4, stats().unchanged);

  // Fixed again: S00E01 reads as S1E1 once more; "Show - 07" reads as
  // nothing, so its stored numbers stay.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_episode_reading(KUMCAT_EPISODES_FIXED));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(want(KUMCAT_OUTCOME_UPDATED, 1, 1, KUMCAT_OUTCOME_UNCHANGED, 1, 7, KUMCAT_OUTCOME_UNCHANGED), results());
}

// While a scan runs, asked from inside it (its vault call) or from another
// thread, the setting is refused and the scan reads every file the way it
// began with; the parse call still answers in either reading.
TEST_F(ScanEpisodes, TheReadingCannotChangeDuringAScan) {
  series_tree();
  auto try_both = [] {
    ku_set_error("before");
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_episode_reading(KUMCAT_EPISODES_WIDE));
    EXPECT_STREQ("refused while a scan is running", kumcat_last_error());
    int32_t s = -7, e = -7;
    EXPECT_EQ(1, kumcat_parse_episode("Show.S00E01.mkv", KUMCAT_EPISODES_WIDE, &s, &e));
    EXPECT_EQ(0, s);
    EXPECT_EQ(1, e);
    EXPECT_EQ(1, kumcat_parse_episode("Show.S00E01.mkv", KUMCAT_EPISODES_FIXED, &s, &e));
    EXPECT_EQ(1, s);
    EXPECT_EQ(1, e);
  };
  int gets = 0;
  vault.on_get = [&] {
    if (++gets != 2) return;
    try_both();
    std::thread other(try_both);  // the scan waits here, still running
    other.join();
  };
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_GE(gets, 2);
  std::vector<Result> fixed = want(KUMCAT_OUTCOME_ADDED, 1, 1, KUMCAT_OUTCOME_ADDED, -1, -1, KUMCAT_OUTCOME_ADDED);
  fixed[2].outcome = KUMCAT_OUTCOME_ADDED;
  EXPECT_EQ(fixed, results());
  vault.on_get = nullptr;
  EXPECT_EQ(KUMCAT_OK, kumcat_set_episode_reading(KUMCAT_EPISODES_WIDE)) << "accepted again once the scan is over";
}

}  // namespace
