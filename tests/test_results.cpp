// The results table, its accessors, the statistics and the result document.
#include <string>
#include <utility>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

using kutest::LibraryTest;

namespace {

// The tests fill the table directly through add and run no scan, so the rows and their order are
// what each test wrote.
class Results : public LibraryTest {
 protected:
  // A season or episode of -1 means the row has none. The ASSERT sits in a void helper, so a
  // refused row ends add alone: the failure is recorded and the calling test goes on.
  void add(const char* key, const char* path, const char* id, int32_t outcome, int32_t s = -1,
           int32_t e = -1, int32_t kind = KUMCAT_KIND_UNKNOWN) {
    // The record's text fields are plain char pointers, hence the casts. Some tests pass c_str()
    // of temporaries that die when add returns, so reading the rows back later works only if the
    // table keeps its own copies.
    kumcat_result_rec r = {const_cast<char*>(key), const_cast<char*>(path), const_cast<char*>(id),
                           outcome, s, e, kind};
    ASSERT_EQ(0, ku_result_add(&r));
  }
};

TEST_F(Results, EmptyDocumentBeforeAnyScan) {
  // Zeros are stored first because saved counters outlive even a shutdown; values left from
  // earlier use would otherwise show in the text compared below.
  kumcat_counters zero = {};
  {
    // The counters are stored under the guard, and the block ends its life before the document is
    // asked for.
    ku_guard g;
    ku_last_counters_store(&zero);
  }
  EXPECT_STREQ(
      "{\"results\":[],\"stats\":{\"walked\":0,\"considered\":0,\"matched\":0,\"unmatched\":0,"
      "\"added\":0,\"updated\":0,\"unchanged\":0,\"errors\":0,\"depthMax\":0,\"vaultWrites\":0,"
      "\"matcherCalls\":0},\"leftOut\":{\"rejected\":0,\"unreadable\":0,\"cycle\":0,\"pathTooLong\":0,\"depth\":0,\"empty\":0},\"warnings\":[]}",
      kumcat_result_json());
}

TEST_F(Results, DocumentHoldsResultsCountersAndWarnings) {
  // Season 0 is a real number and must appear in the document; only -1 leaves the member out.
  add("Show/a.mkv_10", "a.mkv", "tt1", KUMCAT_OUTCOME_ADDED, 0, 3, KUMCAT_KIND_SERIES);
  // Season and episode are left out independently: this row has no season but keeps episode 3. The
  // null id comes out as an empty string, and the quotes in the path must be escaped.
  add("b_1", "dir/b \"q\".mkv", nullptr, KUMCAT_OUTCOME_UNMATCHED, -1, 3);
  add("m_2", "m.mkv", "tt2", KUMCAT_OUTCOME_UNCHANGED, -1, -1, KUMCAT_KIND_MOVIE);
  // The two bytes after "a/" are one UTF-8 character, which the document carries as it is, not as
  // an escape.
  ku_add_warning("cycle detected at a/\xC3\xA9");
  // All eleven values differ, so two counters swapped on the way to the document would show. The
  // eighth is errors (9) and the ninth depthMax (8).
  kumcat_counters c = {7, 6, 5, 4, 3, 2, 1, 9, 8, 11, 12};
  {
    ku_guard g;
    ku_last_counters_store(&c);
  }
  std::string doc = kumcat_result_json();
  EXPECT_EQ(
      "{\"results\":[{\"key\":\"Show/a.mkv_10\",\"path\":\"a.mkv\",\"imdbId\":\"tt1\",\"outcome\":1,"
      "\"season\":0,\"episode\":3,\"kind\":\"series\"},{\"key\":\"b_1\",\"path\":\"dir/b \\\"q\\\".mkv\","
      "\"imdbId\":\"\",\"outcome\":4,\"episode\":3,\"kind\":\"unknown\"},{\"key\":\"m_2\",\"path\":\"m.mkv\","
      "\"imdbId\":\"tt2\",\"outcome\":3,\"kind\":\"movie\"}],\"stats\":{\"walked\":7,\"considered\":6,\"matched\":5,"
      "\"unmatched\":4,\"added\":3,\"updated\":2,\"unchanged\":1,\"errors\":9,\"depthMax\":8,"
      "\"vaultWrites\":11,\"matcherCalls\":12},"
      "\"leftOut\":{\"rejected\":0,\"unreadable\":0,\"cycle\":0,\"pathTooLong\":0,\"depth\":0,\"empty\":0},\"warnings\":[\"cycle detected at a/\xC3\xA9\"]}",
      doc);
  EXPECT_EQ(doc, kumcat_result_json());  // same text on a second call
}

TEST_F(Results, DocumentIsEmptyWhenATextIsNotUtf8) {
  // The byte 0xFF never occurs in UTF-8. One such text in one row empties the whole document, with
  // no partial output, although the path and id are fine.
  add("bad\xFF", "p", "", KUMCAT_OUTCOME_ADDED);
  EXPECT_STREQ("", kumcat_result_json());
}

TEST_F(Results, AccessorsAndOutOfRange) {
  add("k0", "p0", nullptr, KUMCAT_OUTCOME_ERROR, 2, -1, KUMCAT_KIND_SERIES);
  EXPECT_EQ(1, kumcat_result_count());
  EXPECT_EQ(KUMCAT_KIND_SERIES, kumcat_result_kind(0));
  EXPECT_STREQ("k0", kumcat_result_key(0));
  EXPECT_STREQ("p0", kumcat_result_path(0));
  EXPECT_STREQ("", kumcat_result_imdb_id(0));
  EXPECT_EQ(KUMCAT_OUTCOME_ERROR, kumcat_result_outcome(0));
  EXPECT_EQ(2, kumcat_result_season(0));
  EXPECT_EQ(-1, kumcat_result_episode(0));
  // With one row stored, -1 and 1 are the nearest indexes outside the table. Season and episode
  // answer -1 there, the same as a row without numbers, so a caller must check the index against
  // the count.
  for (int32_t i : {-1, 1}) {
    EXPECT_STREQ("", kumcat_result_key(i));
    EXPECT_STREQ("", kumcat_result_path(i));
    EXPECT_STREQ("", kumcat_result_imdb_id(i));
    EXPECT_EQ(0, kumcat_result_outcome(i));
    EXPECT_EQ(-1, kumcat_result_season(i));
    EXPECT_EQ(-1, kumcat_result_episode(i));
    EXPECT_EQ(KUMCAT_KIND_UNKNOWN, kumcat_result_kind(i));
  }
  EXPECT_EQ(-1, ku_result_add(nullptr));
  // Outcome and kind share one word of the entry: values outside their codes
  // are refused, not cut into another code.
  for (auto [outcome, kind] : {std::pair{KUMCAT_OUTCOME_ADDED, 3}, std::pair{KUMCAT_OUTCOME_ADDED, -1},
                               std::pair{65536 + KUMCAT_OUTCOME_ADDED, 0}, std::pair{-1, 0}}) {
    // 65536 + 1 = 65537 has 1 in its low 16 bits, so cutting it to half a word would store it as
    // ADDED. Kind 3 is one past SERIES, the highest kind used here.
    kumcat_result_rec r = {const_cast<char*>("k"), const_cast<char*>("p"), nullptr, outcome, -1, -1, kind};
    EXPECT_EQ(-1, ku_result_add(&r)) << outcome << " " << kind;
  }
  // The refused records left no row behind: only k0 is counted.
  EXPECT_EQ(1, kumcat_result_count());
}

// The table is kept in chunks of 64, 128, 256... entries: results on both
// sides of each boundary read back whole, and none moves when the table
// grows.
TEST_F(Results, TableGrowsPastChunkBoundaries) {
  // That is 449 rows. The first three chunks hold indexes 0 to 447, so index 448 is the first
  // entry of a fourth.
  const int n = 64 + 128 + 256 + 1;
  for (int i = 0; i < n; ++i)
    add(("k" + std::to_string(i)).c_str(), ("p" + std::to_string(i)).c_str(), ("tt" + std::to_string(i)).c_str(),
        i % 3 ? KUMCAT_OUTCOME_ADDED : KUMCAT_OUTCOME_UNMATCHED, i, i % 7);
  ASSERT_EQ(n, kumcat_result_count());
  for (int i : {0, 63, 64, 191, 192, 447, 448}) {
    EXPECT_EQ("k" + std::to_string(i), kumcat_result_key(i));
    EXPECT_EQ("p" + std::to_string(i), kumcat_result_path(i));
    EXPECT_EQ("tt" + std::to_string(i), kumcat_result_imdb_id(i));
    EXPECT_EQ(i % 3 ? KUMCAT_OUTCOME_ADDED : KUMCAT_OUTCOME_UNMATCHED, kumcat_result_outcome(i));
    EXPECT_EQ(i, kumcat_result_season(i));
    EXPECT_EQ(i % 7, kumcat_result_episode(i));
  }
  // Rows whose index divides by 3 are unmatched: 0, 3, ... 447, which makes (449 + 2) / 3 = 150.
  EXPECT_EQ((n + 2) / 3, kumcat_unmatched_count());
  // Ranks count unmatched rows only, from 0, so the last rank, 149, is row 149 * 3 = 447.
  EXPECT_STREQ("p447", kumcat_unmatched_name(149));
  EXPECT_STREQ("", kumcat_result_key(n));
  ku_results_clear();
  EXPECT_EQ(0, kumcat_result_count());
  EXPECT_EQ(0, kumcat_unmatched_count());
}

// Results fill blocks of the store one after the other; a result with the
// id of the one before it shares that id, within a block and never across.
// Every text reads back whole, through the accessors and in the document.
TEST_F(Results, TextsReadBackAcrossBlocksAndSharedIds) {
  // The keys alone come to over 300,000 bytes, and their changing lengths shift where each row's
  // texts begin.
  const int n = 3000;
  auto key = [](int i) { return std::string(80 + i % 50, 'k') + std::to_string(i); };
  auto id = [](int i) { return i % 11 == 0 ? std::string() : "tt" + std::string(i % 7, '0') + std::to_string(i / 5); };
  // Every eleventh row, from 0 on, has an empty id and goes in as UNMATCHED.
  for (int i = 0; i < n; ++i)
    add(key(i).c_str(), ("p" + std::to_string(i)).c_str(), id(i).c_str(),
        id(i).empty() ? KUMCAT_OUTCOME_UNMATCHED : KUMCAT_OUTCOME_ADDED, i, -1);
  ASSERT_EQ(n, kumcat_result_count());
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(key(i), kumcat_result_key(i)) << i;
    ASSERT_EQ("p" + std::to_string(i), kumcat_result_path(i)) << i;
    ASSERT_EQ(id(i), kumcat_result_imdb_id(i)) << i;
    ASSERT_EQ(i, kumcat_result_season(i)) << i;
  }
  const std::string doc = kumcat_result_json();
  // The searched text runs from the key to the quote that closes the id, so the three must stand
  // together in one entry and a longer id cannot pass for a shorter one.
  for (int i : {0, 1, 5, 6, 499, 500, 1234, n - 1})
    EXPECT_NE(std::string::npos, doc.find("\"key\":\"" + key(i) + "\",\"path\":\"p" + std::to_string(i) +
                                          "\",\"imdbId\":\"" + id(i) + "\""))
        << i;
}

// Entry locations within the chunks: chunk c holds 64 << c entries.
TEST_F(Results, ChunkOfEveryIndexBoundary) {
  // Chunk c starts at index 64 * (2^c - 1). For 1000000, chunk 13 starts at 64 * 8191 = 524224,
  // which leaves offset 475776. INT32_MAX is the last of chunk 25's first 64 entries, and adding
  // 64 to it would overflow int32_t.
  struct {
    int32_t i;
    int chunk;
    int32_t off;
  } rows[] = {{0, 0, 0},          {63, 0, 63},         {64, 1, 0},         {191, 1, 127},
              {192, 2, 0},        {447, 2, 255},       {448, 3, 0},        {1000000, 13, 475776},
              {INT32_MAX, 25, 2147483647 - 2147483584}};
  for (auto& r : rows) {
    // -1 is no valid offset, so a call that left it unset would fail the check.
    int32_t off = -1;
    EXPECT_EQ(r.chunk, ku_chunks<char*>::chunk_of(r.i, &off)) << r.i;
    EXPECT_EQ(r.off, off) << r.i;
  }
}

TEST_F(Results, UnmatchedNamesByRank) {
  // The name is the part of the path after the last slash. The added row between the two unmatched
  // ones takes no rank, so row 2 has rank 1.
  add("a", "x/a/b/c.mkv", "", KUMCAT_OUTCOME_UNMATCHED);
  add("b", "added.mkv", "tt", KUMCAT_OUTCOME_ADDED);
  add("c", "plain name.mkv", "", KUMCAT_OUTCOME_UNMATCHED);
  EXPECT_EQ(2, kumcat_unmatched_count());
  EXPECT_STREQ("c.mkv", kumcat_unmatched_name(0));
  EXPECT_STREQ("plain name.mkv", kumcat_unmatched_name(1));
  EXPECT_STREQ("", kumcat_unmatched_name(2));
  EXPECT_STREQ("", kumcat_unmatched_name(-1));
  ku_results_clear();
  EXPECT_EQ(0, kumcat_unmatched_count());
  EXPECT_STREQ("", kumcat_unmatched_name(0));
}

TEST_F(Results, StatsCopyCountersAndLeaveStructSize) {
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_stats(nullptr));
  EXPECT_STREQ("null stats", kumcat_last_error());
  kumcat_counters c = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  {
    ku_guard g;
    ku_last_counters_store(&c);
  }
  kumcat_stats_t st;
  // An arbitrary size that the call must neither overwrite nor refuse.
  st.struct_size = 4242;
  ASSERT_EQ(KUMCAT_OK, kumcat_stats(&st));
  EXPECT_EQ(4242u, st.struct_size);
  EXPECT_EQ(1, st.walked);
  EXPECT_EQ(8, st.errors);
  EXPECT_EQ(9, st.depth_max);
  EXPECT_EQ(11, st.matcher_calls);
  kumcat_shutdown();  // the saved counters survive a shutdown
  ASSERT_EQ(KUMCAT_OK, kumcat_stats(&st));
  EXPECT_EQ(10, st.vault_writes);
}

}  // namespace
