// File processing: which entries are processed and under which item key, and
// every outcome path with its counters, result and return code.
#include <unordered_map>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;

class FileProcessing : public ScanTest {};

TEST_F(FileProcessing, MediaTestPathAndKeyOfEachEntry) {
  tree(R"({"name":"","children":[
    {"name":"clip.m2ts","size":5},
    {"name":"readme.txt","size":5,"id":"r1"},
    {"name":"zero.mkv","size":0},
    {"name":"nosize.mkv"},
    {"name":"emptyid.mkv","size":7,"id":""},
    {"name":"doc.txt","size":3},
    {"name":"titled.txt","size":3,"title":"Heat","year":1995},
    {"name":"Movie.MKV","size":4},
    {"name":"x.mkv","size":10},
    {"name":"Movies","children":[{"name":"x.mkv","size":10}]}
  ]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Heat 1995", "tt0113277", 0));

  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> want = {
      {"r1", "readme.txt", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
      {"nosize.mkv_-1", "nosize.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
      {"emptyid.mkv_7", "emptyid.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
      {"titled.txt_3", "titled.txt", "tt0113277", KUMCAT_OUTCOME_ADDED, -1, -1},
      {"Movie.MKV_4", "Movie.MKV", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
      {"x.mkv_10", "x.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
      {"Movies/x.mkv_10", "x.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
  };
  EXPECT_EQ(want, results());
  kumcat_stats_t s = stats();
  EXPECT_EQ(11, s.walked);  // ten root entries and the one in Movies
  EXPECT_EQ(7, s.considered);
  EXPECT_EQ(6, s.unmatched);
  EXPECT_EQ(1, s.matched);
  EXPECT_EQ(8, s.matcher_calls);  // seven lookups and one movie check
  EXPECT_EQ(1, s.depth_max);
  EXPECT_EQ(R"({"Key":"titled.txt_3","IMDbID":"tt0113277","FileName":"titled.txt","RuntimeConfigID":"cfg1","Path":"","Size":3,"Extension":".txt"})",
            record("titled.txt_3"));
}

TEST_F(FileProcessing, MovieAddedThenUnchangedWithNothingWritten) {
  tree(R"({"name":"","children":[{"name":"Movies","children":[
    {"name":"x.mkv","size":10},{"name":"y.mp4","size":20}]}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("x.mkv", "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("y.mp4", "tt0000002", 200));
  // A stored empty value counts as no record.
  put(record_key("Movies/y.mp4_20"), "");

  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  const std::string x =
      R"({"Key":"Movies/x.mkv_10","IMDbID":"tt0000001","FileName":"x.mkv","RuntimeConfigID":"cfg1","Path":"","Size":10,"Extension":".mkv"})";
  EXPECT_EQ(x, record("Movies/x.mkv_10"));
  EXPECT_EQ(
      R"({"Key":"Movies/y.mp4_20","IMDbID":"tt0000002","FileName":"y.mp4","RuntimeConfigID":"cfg1","Path":"","Size":20,"Extension":".mp4"})",
      record("Movies/y.mp4_20"));
  kumcat_stats_t s = stats();
  EXPECT_EQ(2, s.added);
  EXPECT_EQ(2, s.vault_writes);
  EXPECT_EQ(4, s.matcher_calls);
  EXPECT_EQ(2, s.matched);

  const int sets = vault.sets;
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(sets, vault.sets);
  std::vector<Result> want = {
      {"Movies/x.mkv_10", "x.mkv", "tt0000001", KUMCAT_OUTCOME_UNCHANGED, -1, -1},
      {"Movies/y.mp4_20", "y.mp4", "tt0000002", KUMCAT_OUTCOME_UNCHANGED, -1, -1},
  };
  EXPECT_EQ(want, results());
  s = stats();
  EXPECT_EQ(2, s.unchanged);
  EXPECT_EQ(0, s.added + s.updated + s.vault_writes);
  EXPECT_EQ(4, s.matcher_calls);
  EXPECT_EQ(x, record("Movies/x.mkv_10"));
}

// A record the library wrote for a file listed without a size has no
// "Size"; read back its size is 0, not the scan's -1, so every rescan writes
// it again. One with a size, a season or a correction comes back unchanged.
TEST_F(FileProcessing, RescansOfTheLibrarysOwnRecords) {
  tree(R"({"name":"","children":[{"name":"nosize.mkv"},{"name":"Show.S01E02.mkv","size":5},
    {"name":"fixed.mkv","size":6}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("nosize.mkv", "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Show.S01E02.mkv", "tt0000010"));
  put(correction_key("fixed.mkv_6"), "tt0000020");
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  const std::string nosize = record("nosize.mkv_-1");
  EXPECT_EQ(std::string::npos, nosize.find("\"Size\""));
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
    std::vector<Result> want = {
        {"nosize.mkv_-1", "nosize.mkv", "tt0000001", KUMCAT_OUTCOME_UPDATED, -1, -1},
        {"Show.S01E02.mkv_5", "Show.S01E02.mkv", "tt0000010", KUMCAT_OUTCOME_UNCHANGED, 1, 2},
        {"fixed.mkv_6", "fixed.mkv", "tt0000020", KUMCAT_OUTCOME_UNCHANGED, -1, -1},
    };
    EXPECT_EQ(want, results());
    EXPECT_EQ(nosize, record("nosize.mkv_-1"));
  }
}

TEST_F(FileProcessing, SeriesFromTvFlagOrFromMovieCheck) {
  tree(R"({"name":"","children":[
    {"name":"Show.S01E02.mkv","size":5},
    {"name":"Other 2x07.mkv","size":6},
    {"name":"NoNumbers.mkv","size":7}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Show.S01E02.mkv", "tt0000010"));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Other 2x07.mkv", "tt0000011", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie("tt0000011", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("NoNumbers.mkv", "tt0000012"));

  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> want = {
      {"Show.S01E02.mkv_5", "Show.S01E02.mkv", "tt0000010", KUMCAT_OUTCOME_ADDED, 1, 2},
      {"Other 2x07.mkv_6", "Other 2x07.mkv", "tt0000011", KUMCAT_OUTCOME_ADDED, 2, 7},
      {"NoNumbers.mkv_7", "NoNumbers.mkv", "tt0000012", KUMCAT_OUTCOME_ADDED, -1, -1},
  };
  EXPECT_EQ(want, results());
  EXPECT_EQ(4, stats().matcher_calls);  // only the second file needs the movie check
  EXPECT_EQ(
      R"({"Key":"Show.S01E02.mkv_5","IMDbID":"tt0000010","FileName":"Show.S01E02.mkv","RuntimeConfigID":"cfg1","Path":"","Size":5,"Season":1,"Episode":2,"Extension":".mkv"})",
      record("Show.S01E02.mkv_5"));
}

TEST_F(FileProcessing, StoredRecordThatDiffersIsRewrittenAndUpdated) {
  tree(R"({"name":"","children":[{"name":"x.mkv","size":10},{"name":"y.mkv","size":11}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("x.mkv", "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("y.mkv", "tt0000002", 0));
  // x: a host changed the id; y: a host wrote it without a key, with its own
  // file name and a parent key, and with another configuration.
  put(record_key("x.mkv_10"),
      R"({"Key":"x.mkv_10","IMDbID":"tt9999999","FileName":"x.mkv","RuntimeConfigID":"cfg1","Path":"","Size":10,"Extension":".mkv"})");
  put(record_key("y.mkv_11"),
      R"({"IMDbID":"tt0000002","ParentKey":"p","FileName":"renamed.mkv","RuntimeConfigID":"old","Size":11,"Season":3})");

  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> want = {
      {"x.mkv_10", "x.mkv", "tt0000001", KUMCAT_OUTCOME_UPDATED, -1, -1},
      {"y.mkv_11", "y.mkv", "tt0000002", KUMCAT_OUTCOME_UPDATED, 3, -1},
  };
  EXPECT_EQ(want, results());
  EXPECT_EQ(
      R"({"Key":"x.mkv_10","IMDbID":"tt0000001","FileName":"x.mkv","RuntimeConfigID":"cfg1","Path":"","Size":10,"Extension":".mkv"})",
      record("x.mkv_10"));
  EXPECT_EQ(
      R"({"Key":"y.mkv_11","IMDbID":"tt0000002","ParentKey":"p","FileName":"renamed.mkv","RuntimeConfigID":"cfg1","Size":11,"Season":3})",
      record("y.mkv_11"));
  kumcat_stats_t s = stats();
  EXPECT_EQ(2, s.updated);
  EXPECT_EQ(2, s.vault_writes);

  // An edit of a field that is not compared (the file name) is kept as it is.
  put(record_key("x.mkv_10"),
      R"({"Key":"x.mkv_10","IMDbID":"tt0000001","FileName":"mine.mkv","RuntimeConfigID":"cfg1","Path":"","Size":10,"Extension":".mkv"})");
  const int sets = vault.sets;
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(sets, vault.sets);
  EXPECT_EQ(KUMCAT_OUTCOME_UNCHANGED, kumcat_result_outcome(0));
  EXPECT_EQ(KUMCAT_OUTCOME_UNCHANGED, kumcat_result_outcome(1));
}

TEST_F(FileProcessing, CorrectionFromVaultOrServiceTableSkipsTheMatcher) {
  tree(R"({"name":"","children":[{"name":"Show.S01E02.mkv","size":5},{"name":"b.mkv","size":6}]})");
  fake_services();
  put(correction_key("Show.S01E02.mkv_5"), "tt7777777");
  // b.mkv's correction comes from the media-index table; correction mode
  // finds the item through another user's vault entry.
  put(correction_key("b.mkv_6", "u2"), "tt0");
  char hash[64];
  ASSERT_EQ(KUMCAT_OK, kumcat_correction_key("b.mkv_6", hash, sizeof hash));
  const std::string corr = std::string("{\"") + (hash + strlen("CorrectIMDbId_")) + "\":\"tt5555555\"}";
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_corrections(corr.c_str()));
  put(correction_key("Show.S01E02.mkv_5", "u3"), "tt1");
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correct_mode(1));

  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> want = {
      {"Show.S01E02.mkv_5", "Show.S01E02.mkv", "tt7777777", KUMCAT_OUTCOME_ADDED, -1, -1},
      {"b.mkv_6", "b.mkv", "tt5555555", KUMCAT_OUTCOME_ADDED, -1, -1},
  };
  EXPECT_EQ(want, results());
  kumcat_stats_t s = stats();
  EXPECT_EQ(0, s.matcher_calls);
  EXPECT_EQ(0, s.matched);
  EXPECT_EQ(
      R"({"Key":"Show.S01E02.mkv_5","IMDbID":"tt7777777","FileName":"Show.S01E02.mkv","RuntimeConfigID":"cfg1","Path":"","Size":5,"RequiredVerify":false,"Extension":".mkv"})",
      record("Show.S01E02.mkv_5"));
}

// A correction entry the host stored with bytes that are not UTF-8 is
// passed over: the file is matched as usual and the result document stays.
TEST_F(FileProcessing, CorrectionThatIsNotUtf8IsIgnored) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1}]})");
  fake_services();
  put(correction_key("a.mkv_1"), std::string("tt\xFF") + "1");
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", "tt0000002", 0));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> want = {{"a.mkv_1", "a.mkv", "tt0000002", KUMCAT_OUTCOME_ADDED, -1, -1}};
  EXPECT_EQ(want, results());
  ASSERT_EQ(1, kumcat_warning_count());
  EXPECT_STREQ("correction for a.mkv_1 is not valid UTF-8; ignored", kumcat_warning(0));
  EXPECT_STRNE("", kumcat_result_json());
}

TEST_F(FileProcessing, NoMatchIsUnmatchedAndTheWalkGoesOn) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("b.mkv", "tt0000002", 0));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> want = {
      {"a.mkv_1", "a.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
      {"b.mkv_2", "b.mkv", "tt0000002", KUMCAT_OUTCOME_ADDED, -1, -1},
  };
  EXPECT_EQ(want, results());
  EXPECT_EQ("<none>", record("a.mkv_1"));
  EXPECT_EQ(1, kumcat_unmatched_count());
  EXPECT_STREQ("a.mkv", kumcat_unmatched_name(0));
}

// A lookup name over 1023 bytes is cut at the last whole UTF-8 character
// that fits: the file name as it is, or "<title> <year>".
TEST_F(FileProcessing, LongLookupNamesAreCutAtAWholeCharacter) {
  const std::string name = std::string(1022, 'a') + "\u00e9.mkv";   // the '\u00e9' would end at byte 1024
  const std::string title = std::string(1017, 't') + "\u00e9";      // "<title> 1999" is 1024 bytes
  tree(R"({"name":"","children":[{"name":")" + name + R"(","size":1},)" + R"({"name":"x.txt","size":2,"title":")" +
       title + R"(","year":1999}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(std::string(1022, 'a').c_str(), "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher((title + " 199").c_str(), "tt0000002", 0));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  kumcat_stats_t s = stats();
  EXPECT_EQ(2, s.added);
  EXPECT_EQ(0, s.unmatched);
}

// Failures that halt the walk at the failing file.
TEST_F(FileProcessing, MatcherAndMovieCheckFailuresHaltWithAnErrorResult) {
  const std::string t =
      R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2}]})";
  tree(t);
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", nullptr, 500));
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<Result>{{"a.mkv_1", "a.mkv", "", KUMCAT_OUTCOME_ERROR, -1, -1}}), results());
  kumcat_stats_t s = stats();
  EXPECT_EQ(1, s.considered);
  EXPECT_EQ(1, s.matcher_calls);
  EXPECT_EQ(1, s.errors);
  EXPECT_EQ(0, s.matched);

  // An id that the movie check does not know answers 404.
  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", "x1", 0));
  EXPECT_EQ(KUMCAT_ERR_HTTP, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<Result>{{"a.mkv_1", "a.mkv", "x1", KUMCAT_OUTCOME_ERROR, -1, -1}}), results());
  s = stats();
  EXPECT_EQ(2, s.matcher_calls);
  EXPECT_EQ(1, s.matched);
  EXPECT_EQ(1, s.errors);
  EXPECT_STREQ(ku_errstr(KUMCAT_ERR_HTTP), kumcat_last_error());
  EXPECT_EQ("<none>", record("a.mkv_1"));
}

TEST_F(FileProcessing, WritesDisarmedDuringTheScanEndTheWalkWithoutAResult) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", "tt0000001", 0));
  log.hook = [](const char* line) {
    if (strncmp(line, "scan start", 10) == 0) kumcat_arm_writes(0);
  };
  EXPECT_EQ(KUMCAT_ERR_NOT_ARMED, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(0, kumcat_result_count());
  kumcat_stats_t s = stats();
  EXPECT_EQ(1, s.considered);
  EXPECT_EQ(1, s.matched);
  EXPECT_EQ(2, s.matcher_calls);
  EXPECT_EQ(0, s.errors);
  EXPECT_EQ(0, vault.sets);
}

// A setting changed from a host callback in the middle of a scan takes effect
// at the scan's next read of it: the next file's lookup goes to the new host,
// the URL recorded for it is masked as the new host needs, and a file the new
// extension list admits is processed.
TEST_F(FileProcessing, SettingsChangedDuringTheScanTakeEffectAtTheirNextRead) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2},{"name":"c.txt","size":3}]})");
  ServiceTransport io;
  io.movies = {{"a.mkv", "tt1"}, {"b.mkv", "tt2"}, {"c.txt", "tt3"}};
  std::vector<std::string> recorded;  // the last URL as each movie check starts: its lookup's
  io.answer = [&](const std::string& url) {
    if (url.find("/api/AAA/IsMovie?") != std::string::npos) recorded.push_back(kumcat_last_url());
    if (url.find("lookup?id=a.mkv") != std::string::npos) {
      EXPECT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://other.test/x?apikey=K1"));
      const char* exts[] = {".mkv", ".txt"};
      EXPECT_EQ(KUMCAT_OK, kumcat_set_video_extensions(exts, 2));
    }
    return io.route(url);
  };
  io.install();
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"https://matcher.test/api/lookup?id=a.mkv&read=true&version=v2",
                                      "https://other.test/x?apikey=***&read=true&version=v2",
                                      "https://other.test/x?apikey=***&read=true&version=v2"}),
            recorded);
  std::vector<std::string> keys;
  for (const Result& r : results()) keys.push_back(r.key);
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1", "b.mkv_2", "c.txt_3"}), keys);
}

TEST_F(FileProcessing, VaultReadFailureHaltsAndWriteFailuresAreCounted) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("b.mkv", "tt0000002", 0));

  vault.get_rc = -1;  // also fails the correction lookup, which is not counted
  EXPECT_EQ(KUMCAT_ERR_VAULT, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<Result>{{"a.mkv_1", "a.mkv", "tt0000001", KUMCAT_OUTCOME_ERROR, -1, -1}}),
            results());
  EXPECT_EQ(1, stats().errors);

  // New records that cannot be written: an error each, and the walk goes on.
  vault.get_rc = 0;
  vault.set_rc = 1;
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  std::vector<Result> want = {
      {"a.mkv_1", "a.mkv", "tt0000001", KUMCAT_OUTCOME_ERROR, -1, -1},
      {"b.mkv_2", "b.mkv", "tt0000002", KUMCAT_OUTCOME_ERROR, -1, -1},
  };
  EXPECT_EQ(want, results());
  kumcat_stats_t s = stats();
  EXPECT_EQ(2, s.errors);
  EXPECT_EQ(0, s.added + s.vault_writes);

  // A merged record that cannot be written: counted, and no result.
  vault.set_rc = 0;
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  put(record_key("a.mkv_1"), R"({"Key":"a.mkv_1","IMDbID":"tt1"})");
  vault.set_rc = 1;
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<Result>{{"b.mkv_2", "b.mkv", "tt0000002", KUMCAT_OUTCOME_UNCHANGED, -1, -1}}),
            results());
  s = stats();
  EXPECT_EQ(1, s.errors);
  EXPECT_EQ(0, s.updated);
  EXPECT_EQ(R"({"Key":"a.mkv_1","IMDbID":"tt1"})", record("a.mkv_1"));
}

TEST_F(FileProcessing, AddNewOnlySkipsIndexedKeysAfterCountingThem) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_indexed(R"(["a.mkv_1"])"));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_add_new_only(1));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<Result>{{"b.mkv_2", "b.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1}}), results());
  kumcat_stats_t s = stats();
  EXPECT_EQ(2, s.considered);
  EXPECT_EQ(1, s.matcher_calls);
}

// Two item keys whose stable hashes collide share one record key; the second
// file must not take over the first one's record.
TEST_F(FileProcessing, TwoItemKeysWithOneRecordKeyLeaveTheRecordAlone) {
  std::unordered_map<int32_t, std::string> seen;
  std::string a, b;
  for (int i = 0; a.empty(); ++i) {
    std::string k = "item" + std::to_string(i);
    auto ins = seen.emplace(kumcat_stable_hash_utf8(k.c_str()), k);
    if (!ins.second) {
      a = ins.first->second;
      b = k;
    }
  }
  ASSERT_EQ(record_key(a), record_key(b));
  tree(R"({"name":"","children":[{"name":"one.mkv","size":1,"id":")" + a +
       R"("},{"name":"two.mkv","size":2,"id":")" + b + R"("}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("one.mkv", "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("two.mkv", "tt0000002", 0));

  const std::string stored = R"({"Key":")" + a +
                             R"(","IMDbID":"tt0000001","FileName":"one.mkv","RuntimeConfigID":"cfg1","Path":"","Size":1,"Extension":".mkv"})";
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
    std::vector<Result> want = {
        {a, "one.mkv", "tt0000001", pass ? KUMCAT_OUTCOME_UNCHANGED : KUMCAT_OUTCOME_ADDED, -1, -1},
        {b, "two.mkv", "tt0000002", KUMCAT_OUTCOME_ERROR, -1, -1},
    };
    EXPECT_EQ(want, results());
    EXPECT_EQ(stored, record(a));
    EXPECT_EQ(1, stats().errors);
    std::vector<std::string> w = warnings();
    ASSERT_EQ(static_cast<size_t>(pass + 1), w.size());
    EXPECT_NE(std::string::npos, w.back().find(a)) << w.back();
    EXPECT_NE(std::string::npos, w.back().find(b)) << w.back();
  }
  EXPECT_EQ(1, vault.sets);
}

// Entries of one scan with one item key: two names that clean to one path,
// two entries with one id, an id equal to another entry's path-and-size key.
// The first keeps the record; each later one is an error result with a
// warning naming both, costs no matcher call and writes nothing, on the
// first scan and on every rescan.
TEST_F(FileProcessing, EntriesWithAnItemKeyAlreadyProducedAreErrorsAndWriteNothing) {
  tree(R"({"name":"","children":[
    {"name":"a.mkv","size":1},{"name":"\\a.mkv","size":1},
    {"name":"x.mkv","size":3,"id":"same"},{"name":"d","children":[{"name":"y.mkv","size":4,"id":"same"}]},
    {"name":"b.mkv","size":2},{"name":"c.mkv","size":5,"id":"b.mkv_2"}]})");
  fake_services();
  for (const char* n : {"a.mkv", "\\a.mkv", "x.mkv", "y.mkv", "b.mkv", "c.mkv"})
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(n, (std::string("tt00000") + std::to_string(strlen(n)) + "1").c_str(), 0));
  const std::vector<std::string> want_warnings = {
      R"(duplicate item key a.mkv_1: /\a.mkv has the key of /a.mkv, listed earlier in this scan; not written)",
      "duplicate item key b.mkv_2: /c.mkv has the key of /b.mkv, listed earlier in this scan; not written",
      "duplicate item key same: /d/y.mkv has the key of x.mkv, listed earlier in this scan; not written",
  };
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const int32_t calls = ku_fake_matcher_calls();
    ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
    const int32_t first = pass ? KUMCAT_OUTCOME_UNCHANGED : KUMCAT_OUTCOME_ADDED;
    std::vector<Result> want = {
        {"a.mkv_1", "a.mkv", "tt0000051", first, -1, -1},
        {"a.mkv_1", "\\a.mkv", "", KUMCAT_OUTCOME_ERROR, -1, -1},
        {"same", "x.mkv", "tt0000051", first, -1, -1},
        {"b.mkv_2", "b.mkv", "tt0000051", first, -1, -1},
        {"b.mkv_2", "c.mkv", "", KUMCAT_OUTCOME_ERROR, -1, -1},
        {"same", "y.mkv", "", KUMCAT_OUTCOME_ERROR, -1, -1},
    };
    EXPECT_EQ(want, results());
    kumcat_stats_t st = stats();
    EXPECT_EQ(6, st.considered);
    EXPECT_EQ(3, st.errors);
    EXPECT_EQ(pass ? 0 : 3, st.added);
    // Two requests (match, movie test) for each of the three first entries,
    // and the scan-completed message.
    EXPECT_EQ(7, ku_fake_matcher_calls() - calls);
    std::vector<std::string> w = warnings();
    ASSERT_EQ(3u * (pass + 1), w.size());
    EXPECT_EQ(want_warnings, std::vector<std::string>(w.end() - 3, w.end()));
  }
  EXPECT_EQ(3, vault.sets) << "the later entries never wrote";
  EXPECT_NE(std::string::npos, record("a.mkv_1").find(R"("FileName":"a.mkv")"));
  EXPECT_NE(std::string::npos, record("same").find(R"("FileName":"x.mkv")"));
  EXPECT_NE(std::string::npos, record("b.mkv_2").find(R"("FileName":"b.mkv")"));
}

// An entry listed twice in one folder repeats its key (a different size
// gives another key), also far into a scan whose keys are otherwise all
// plain paths and sizes.
TEST_F(FileProcessing, AnEntryListedTwiceInItsFolderIsAnError) {
  tree(R"({"name":"","children":[{"name":"Late","children":[
    {"name":"twice.bin","size":9},{"name":"other.bin","size":9},{"name":"twice.bin","size":8},
    {"name":"twice.bin","size":9}]}],
    "generate":[{"path":"/Bulk","count":1200,"size":9}]})");
  fake_services();
  const char* exts[] = {".bin"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_video_extensions(exts, 1));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  std::vector<Result> r = results();
  ASSERT_EQ(1204u, r.size());
  int errors = 0;
  for (const Result& x : r) errors += x.outcome == KUMCAT_OUTCOME_ERROR;
  EXPECT_EQ(1, errors);
  EXPECT_EQ("duplicate item key Late/twice.bin_9: /Late/twice.bin has the key of /Late/twice.bin, listed earlier in "
            "this scan; not written",
            warnings().back());
}

// The same past the first thousand results, where the table of keys has
// grown: the one entry that repeats a key is found, and no other.
TEST_F(FileProcessing, AnItemKeyRepeatedAfterManyResultsIsFound) {
  tree(R"({"name":"","children":[{"name":"z","children":[{"name":"dup.mkv","id":"Bulk/f001400.bin_9"}]}],
    "generate":[{"path":"/Bulk","count":1500,"size":9}]})");
  fake_services();
  const char* exts[] = {".mkv", ".bin"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_video_extensions(exts, 2));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  std::vector<Result> r = results();
  ASSERT_EQ(1501u, r.size());
  int errors = 0;
  for (const Result& x : r) errors += x.outcome == KUMCAT_OUTCOME_ERROR;
  EXPECT_EQ(1, errors);
  EXPECT_EQ((Result{"Bulk/f001400.bin_9", "f001400.bin", "", KUMCAT_OUTCOME_ERROR, -1, -1}), r[1401]);
  EXPECT_EQ("duplicate item key Bulk/f001400.bin_9: /Bulk/f001400.bin has the key of dup.mkv, listed earlier in this "
            "scan; not written",
            warnings().back());
}

// A user id of a few thousand bytes: every file keeps its own record under
// the whole user id, and a rescan finds them all unchanged.
TEST_F(FileProcessing, LongUserIdsKeepEveryFileInItsOwnRecord) {
  const std::string user(3000, 'u');
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2},{"name":"c.mkv","size":3}]})");
  fake_services();
  for (const char* n : {"a.mkv", "b.mkv", "c.mkv"})
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(n, (std::string("tt000000") + n[0]).c_str(), 0));

  ASSERT_EQ(KUMCAT_OK, kumcat_scan(user.c_str(), "cfg1")) << kumcat_last_error();
  EXPECT_EQ(3, stats().added);
  std::map<std::string, std::string> first;
  {
    std::lock_guard<std::mutex> g(vault.mu);
    first = vault.data;
  }
  ASSERT_EQ(3u, first.size());
  for (const char* k : {"a.mkv_1", "b.mkv_2", "c.mkv_3"}) {
    const std::string r = record(k, user);
    EXPECT_NE(std::string::npos, r.find(std::string("\"Key\":\"") + k + "\"")) << r;
  }

  const int sets = vault.sets;
  ASSERT_EQ(KUMCAT_OK, kumcat_scan(user.c_str(), "cfg1"));
  EXPECT_EQ(3, stats().unchanged);
  EXPECT_EQ(0, stats().errors);
  EXPECT_EQ(sets, vault.sets);
  std::lock_guard<std::mutex> g(vault.mu);
  EXPECT_EQ(first, vault.data) << "no record grows or changes on a rescan";
}

// Two files whose paths run past 4,127 bytes and agree on their first 4,127
// bytes have item keys of their own, and so records of their own.
TEST_F(FileProcessing, LongPathsThatShareALongPrefixKeepTwoRecords) {
  const std::string folder(4000, 'd');
  const std::string stem(150, 'm');
  const std::string one = stem + "-one.mkv", two = stem + "-two.mkv";
  ASSERT_GT(folder.size() + 1 + one.size(), 4127u);
  ASSERT_GE(folder.size() + 1 + stem.size(), 4127u);
  tree(R"({"name":"","children":[{"name":")" + folder + R"(","children":[{"name":")" + one +
       R"(","size":5},{"name":")" + two + R"(","size":5}]}]})");
  ServiceTransport host;
  host.movies[one] = "tt0000001";
  host.movies[two] = "tt0000002";
  host.install();

  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  const std::string key_one = folder + "/" + one + "_5", key_two = folder + "/" + two + "_5";
  std::vector<Result> want = {
      {key_one, one, "tt0000001", KUMCAT_OUTCOME_ADDED, -1, -1},
      {key_two, two, "tt0000002", KUMCAT_OUTCOME_ADDED, -1, -1},
  };
  EXPECT_EQ(want, results());
  EXPECT_NE(std::string::npos, record(key_one).find("\"IMDbID\":\"tt0000001\""));
  EXPECT_NE(std::string::npos, record(key_two).find("\"IMDbID\":\"tt0000002\""));
  EXPECT_EQ(0, stats().errors);
}

}  // namespace
