// The folder walk: order, depth cap, visited set, join refusals, cancel
// polls, storage failures, walk root and the correction prefetch.
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "kuffa_int.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;

class Walk : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    fake_services();
  }
  std::vector<std::string> keys() {
    std::vector<std::string> k;
    for (auto& r : results()) k.push_back(r.key);
    return k;
  }
};

// Whatever the pages, a folder's files come first and its subfolders follow
// in listing order; each folder is listed once, from its first page to its
// last.
TEST_F(Walk, FilesOfAFolderComeBeforeItsSubfoldersInListingOrder) {
  tree(R"({"name":"","children":[
    {"name":"b","children":[{"name":"b2","children":[{"name":"3.mkv","size":1}]},{"name":"2.mkv","size":1}]},
    {"name":"1.mkv","size":1},
    {"name":"a","children":[{"name":"4.mkv","size":1}]},
    {"name":"empty","children":[]}]})");
  for (const char* cfg : {"{}", R"({"page_size":1})"}) {
    SCOPED_TRACE(cfg);
    ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", cfg));
    ASSERT_EQ(0, kuffa_fake_set_fault(0, 0));
    ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
    EXPECT_EQ((std::vector<std::string>{"1.mkv_1", "b/2.mkv_1", "b/b2/3.mkv_1", "a/4.mkv_1"}), keys());
    kumcat_stats_t s = stats();
    EXPECT_EQ(8, s.walked);
    EXPECT_EQ(2, s.depth_max);
    EXPECT_EQ(0, s.errors);
    // First pages: one for each of the five folders.
    EXPECT_EQ(5, kuffa_fake_calls(FAKE_OP_LIST) - kuffa_fake_calls(FAKE_OP_LIST_NEXT));
  }
}

TEST_F(Walk, EmptyRoot) {
  tree(R"({"name":"","children":[]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  kumcat_stats_t s = stats();
  EXPECT_EQ(0, s.walked);
  EXPECT_EQ(0, s.depth_max);
}

TEST_F(Walk, DepthCapEndsTheWalkAtTheRefusedLevel) {
  tree(R"({"name":"","children":[{"name":"r.mkv","size":1},
    {"name":"a","children":[{"name":"a.mkv","size":1},
      {"name":"b","children":[{"name":"b.mkv","size":1},{"name":"c","children":[]}]}]}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_set_max_depth(1));
  EXPECT_EQ(KUMCAT_ERR_DEPTH, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"r.mkv_1", "a/a.mkv_1"}), keys());
  EXPECT_EQ((std::vector<std::string>{"depth cap 1 exceeded at /a/b"}), warnings());
  EXPECT_EQ(2, stats().depth_max);
  EXPECT_STREQ(ku_errstr(KUMCAT_ERR_DEPTH), kumcat_last_error());
  EXPECT_EQ(2, kuffa_fake_calls(FAKE_OP_LIST));  // root and a, once each
}

TEST_F(Walk, ASubfolderListedTwiceIsACycleAndWalkedOnce) {
  tree(R"({"name":"","children":[
    {"name":"a","children":[{"name":"x.mkv","size":1}]},
    {"name":"a","children":[]}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a/x.mkv_1"}), keys());
  EXPECT_EQ((std::vector<std::string>{"cycle detected at a"}), warnings());
  EXPECT_EQ(1, stats().errors);
}

// The visited set's index grows at the 683rd folder; cycles are still found.
TEST_F(Walk, CyclesAreFoundAfterTheVisitedIndexGrows) {
  tree(R"({"name":"","children":[{"name":"d000999","children":[]}],
    "generate":[{"path":"/","count":1000,"folders":1000}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"cycle detected at d000999"}), warnings());
  kumcat_stats_t s = stats();
  EXPECT_EQ(1, s.errors);
  EXPECT_EQ(1001, s.walked);
}

TEST_F(Walk, RefusedJoinIsAWarningAndTheWalkGoesOn) {
  const std::string longname(4096, 'n');
  tree(R"({"name":"","children":[{"name":")" + longname + R"(","children":[]},
    {"name":"ok","children":[{"name":"x.mkv","size":1}]}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"path join rejected " + longname.substr(0, 48)}), warnings());
  EXPECT_EQ((std::vector<std::string>{"ok/x.mkv_1"}), keys());
}

// The storage layer joins and lists paths of up to 4096 bytes; such a folder
// is listed under its own path.
TEST_F(Walk, AFolderPathOf4096BytesIsListedWhole) {
  const std::string a(2000, 'a'), b(2094, 'b');
  tree(R"({"name":"","children":[{"name":")" + a + R"(","children":[{"name":")" + b +
       R"(","children":[{"name":"x.mkv","size":1}]}]}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  EXPECT_EQ((std::vector<std::string>{a + "/" + b + "/x.mkv_1"}), keys());
}

TEST_F(Walk, WalkRootIsTheFirstListingAndTheBaseOfFilePaths) {
  tree(R"({"name":"","children":[{"name":"top.mkv","size":1},
    {"name":"Movies","children":[{"name":"x.mkv","size":10},{"name":"Sub","children":[{"name":"y.mkv","size":2}]}]}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_set_walk_root("/Movies"));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"Movies/x.mkv_10", "Movies/Sub/y.mkv_2"}), keys());
  EXPECT_EQ(1, stats().depth_max);
}

TEST_F(Walk, StorageFailuresEndTheWalkKeepingWhatWasDone) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":1},{"name":"c.mkv","size":1}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", R"({"page_size":2})"));
  ASSERT_EQ(0, kuffa_fake_set_fault(FAKE_OP_LIST_NEXT, KUFFA_ERR_TRANSPORT));
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1", "b.mkv_1"}), keys());
  EXPECT_EQ(2, stats().walked);
  EXPECT_STREQ(ku_errstr(KUMCAT_ERR_NO_STORAGE), kumcat_last_error());

  ASSERT_EQ(0, kuffa_fake_set_fault(0, 0));
  ASSERT_EQ(0, kuffa_fake_set_fault(FAKE_OP_LIST, KUFFA_ERR_ACCESS));
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(0, kumcat_result_count());

  // Without the fault, pages of two are all walked.
  ASSERT_EQ(0, kuffa_fake_set_fault(0, 0));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1", "b.mkv_1", "c.mkv_1"}), keys());
}

// A cancel that arrives while the first file is processed is seen at the
// poll of the second entry, which is counted but not processed.
TEST_F(Walk, CancelIsSeenAtTheNextEntryPoll) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":1}]})");
  ScriptedTransport io;
  io.answer = [](const std::string&) {
    kumcat_cancel();
    ScriptedTransport::Answer a;
    a.status = 404;
    return a;
  };
  io.install();
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1"}), keys());
  EXPECT_EQ(2, stats().walked);
  EXPECT_STREQ(ku_errstr(KUMCAT_ERR_CANCELLED), kumcat_last_error());

  // The request stays in force: the next scan ends at the root.
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(0, stats().walked);
}

// A cancel that lands while the last entry of a page is processed stops the
// next page fetch before any entry poll: the scan still ends as cancelled.
TEST_F(Walk, CancelThatStopsAPageFetchIsReportedAsCancel) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":1},{"name":"c.mkv","size":1}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", R"({"page_size":2})"));
  ScriptedTransport io;
  int lookups = 0;
  io.answer = [&](const std::string&) {
    if (++lookups == 2) kumcat_cancel();
    ScriptedTransport::Answer a;
    a.status = 404;
    return a;
  };
  io.install();
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1", "b.mkv_1"}), keys());
  EXPECT_EQ(2, stats().walked);
  EXPECT_STREQ(ku_errstr(KUMCAT_ERR_CANCELLED), kumcat_last_error());
}

// Correction mode: hashes come from every vault key holding
// "CorrectIMDbId_" followed by digits; only those items are processed.
TEST_F(Walk, CorrectionModeProcessesOnlyItemsWithACorrectionEntry) {
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2},{"name":"c.mkv","size":3}]})");
  char suffix[64];
  ASSERT_EQ(KUMCAT_OK, kumcat_correction_key("a.mkv_1", suffix, sizeof suffix));
  put(std::string("TALVEROS_IMediaKeyVault_u9_") + suffix + "abc", "tt1");  // digits, then letters
  ASSERT_EQ(KUMCAT_OK, kumcat_correction_key("b.mkv_2", suffix, sizeof suffix));
  put(std::string("TALVEROS_IMediaKeyVault_u9_CorrectIMDbId_x") + (suffix + 14), "tt2");
  put("other_" + correction_key("c.mkv_3"), "tt3");  // outside the prefix
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correct_mode(1));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1"}), keys());
  EXPECT_EQ(3, stats().considered);
  EXPECT_EQ(1, vault.searches);

  // A failed search leaves no hashes: every file is passed over.
  vault.search_rc = -1;
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(0, kumcat_result_count());
  EXPECT_EQ(3, stats().considered);
}

}  // namespace
