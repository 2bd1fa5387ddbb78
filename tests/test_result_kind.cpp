// Movie or series in every result: what the services said about each file,
// through the accessor and the result document, on every outcome path.
#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;

class ResultKind : public ScanTest {
 protected:
  // "<key> <kind>" for every result, in order.
  static std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (int i = 0; i < kumcat_result_count(); ++i)
      out.push_back(std::string(kumcat_result_key(i)) + " " + std::to_string(kumcat_result_kind(i)));
    return out;
  }
  // The "kind" members of the result document, in order.
  static std::vector<std::string> document_kinds() {
    std::vector<std::string> out;
    const std::string doc = kumcat_result_json();
    const std::string mark = "\"kind\":\"";
    for (size_t p = doc.find(mark); p != std::string::npos; p = doc.find(mark, p + 1)) {
      size_t b = p + mark.size();
      out.push_back(doc.substr(b, doc.find('"', b) - b));
    }
    return out;
  }
};

const char* const kTree = R"({"name":"","children":[
  {"name":"Heat.1995.mkv","size":1},
  {"name":"Show.S01E02.mkv","size":2},
  {"name":"Attack on Titan S4 - 01.mkv","size":3},
  {"name":"Planet Earth - Part 3.mkv","size":4},
  {"name":"odd.mkv","size":5},
  {"name":"pinned.mkv","size":6}]})";

// Each way a file's kind is decided, then the same kinds on a rescan whose
// records are all unchanged.
TEST_F(ResultKind, EachPathOfTheMatcherAndTheMovieQuestion) {
  tree(kTree);
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Heat.1995.mkv", "tt0113277", 0));  // a movie by its answer
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Show.S01E02.mkv", "tt0000010"));
  // Marked a TV show, numbers not read: a series with no season or episode.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Attack on Titan S4 - 01.mkv", "tt0000011"));
  // Not marked, and the movie question says it is not a movie.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Planet Earth - Part 3.mkv", "tt0000012", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie("tt0000012", 0));
  // A correction asks no service: its kind is not known, even for an id the
  // movie question would call a movie.
  put(correction_key("pinned.mkv_6"), "tt0113277");

  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
    const int32_t done = pass == 0 ? KUMCAT_OUTCOME_ADDED : KUMCAT_OUTCOME_UNCHANGED;
    std::vector<Result> want = {
        {"Heat.1995.mkv_1", "Heat.1995.mkv", "tt0113277", done, -1, -1},
        {"Show.S01E02.mkv_2", "Show.S01E02.mkv", "tt0000010", done, 1, 2},
        {"Attack on Titan S4 - 01.mkv_3", "Attack on Titan S4 - 01.mkv", "tt0000011", done, -1, -1},
        {"Planet Earth - Part 3.mkv_4", "Planet Earth - Part 3.mkv", "tt0000012", done, -1, -1},
        {"odd.mkv_5", "odd.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
        {"pinned.mkv_6", "pinned.mkv", "tt0113277", done, -1, -1},
    };
    EXPECT_EQ(want, results()) << pass;
    EXPECT_EQ((std::vector<std::string>{"Heat.1995.mkv_1 1", "Show.S01E02.mkv_2 2", "Attack on Titan S4 - 01.mkv_3 2",
                                        "Planet Earth - Part 3.mkv_4 2", "odd.mkv_5 0", "pinned.mkv_6 0"}),
              kinds())
        << pass;
    EXPECT_EQ((std::vector<std::string>{"movie", "series", "series", "series", "unknown", "unknown"}),
              document_kinds())
        << pass;
  }
  // The kind is the result's only: the stored records are as before.
  EXPECT_EQ(
      R"({"Key":"Attack on Titan S4 - 01.mkv_3","IMDbID":"tt0000011","FileName":"Attack on Titan S4 - 01.mkv","RuntimeConfigID":"cfg1","Path":"","Size":3,"Extension":".mkv"})",
      record("Attack on Titan S4 - 01.mkv_3"));
  EXPECT_EQ(KUMCAT_KIND_UNKNOWN, kumcat_result_kind(6));
  EXPECT_EQ(KUMCAT_KIND_UNKNOWN, kumcat_result_kind(-1));
}

// A failure before the services have said leaves the kind unknown; one
// after it (the vault) keeps what they said.
TEST_F(ResultKind, ErrorResultsBeforeAndAfterTheServicesSaid) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", "x1", 0));  // the movie question answers 404
  EXPECT_EQ(KUMCAT_ERR_HTTP, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1 0"}), kinds());

  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", nullptr, 500));
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1 0"}), kinds());

  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("b.mkv", "tt0000002"));
  vault.set_rc = 1;  // new records that cannot be written
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1 1", "b.mkv_2 2"}), kinds());
  vault.set_rc = 0;
  vault.get_rc = -1;  // a failed record read halts
  EXPECT_EQ(KUMCAT_ERR_VAULT, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1 1"}), kinds());
  EXPECT_EQ(KUMCAT_OUTCOME_ERROR, kumcat_result_outcome(0));
}

}  // namespace
