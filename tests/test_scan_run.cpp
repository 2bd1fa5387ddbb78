// Whole scans: stored records, the result document, log lines and counters,
// over the simulated services and over a host transport; and every way a
// scan run ends.
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;

// The root holds a loose file next to two folders, so the order of results shows: odd.mkv comes
// first, then the contents of Movies and TV. The walk counts six entries, the two folders and four
// files, but considers only the three .mkv files; notes.txt yields no result at all. An item key
// is the path below the root plus "_" and the size, as in "Movies/Heat.1995.mkv_1000".
const char* kTree = R"({"name":"","children":[
  {"name":"Movies","children":[{"name":"Heat.1995.mkv","size":1000},{"name":"notes.txt","size":5}]},
  {"name":"TV","children":[{"name":"Show.S01E02.mkv","size":2000}]},
  {"name":"odd.mkv","size":3}]})";

// Parameter: false runs over the simulated services, true over a host
// transport that answers the same way.
class EndToEnd : public ScanTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Built for both parameters but installed only for true. Its answer callback captures this, so
  // it lives in the fixture and lasts as long as the test's scans.
  ServiceTransport host;
  void SetUp() override {
    ScanTest::SetUp();
    tree(kTree);
    if (GetParam()) {
      // odd.mkv gets no route on either side. The host transport answers 404 for it, and both
      // variants must report it as unmatched rather than as an error.
      host.movies["Heat.1995.mkv"] = "tt0113277";
      host.shows["Show.S01E02.mkv"] = "tt0000010";
      host.install();
    } else {
      fake_services();
      ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Heat.1995.mkv", "tt0113277", 0));
      ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Show.S01E02.mkv", "tt0000010"));
    }
  }
  // Each variant counts messages in its own place, so the tests read the count through here and
  // keep one set of expectations.
  int queue_messages() { return GetParam() ? host.queue.load() : ku_fake_queue_calls(); }
};

// Both passes must give the same records and results whichever transport answers. The first scan
// adds two records; the second finds them unchanged and must not write to the vault.
TEST_P(EndToEnd, FirstScanThenRescan) {
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  const std::string heat =
      R"({"Key":"Movies/Heat.1995.mkv_1000","IMDbID":"tt0113277","FileName":"Heat.1995.mkv","RuntimeConfigID":"cfg1","Path":"","Size":1000,"Extension":".mkv"})";
  const std::string show =
      R"({"Key":"TV/Show.S01E02.mkv_2000","IMDbID":"tt0000010","FileName":"Show.S01E02.mkv","RuntimeConfigID":"cfg1","Path":"","Size":2000,"Season":1,"Episode":2,"Extension":".mkv"})";
  // Only the two matched files are stored; the unmatched odd.mkv leaves no record behind.
  EXPECT_EQ(2u, vault.data.size());
  EXPECT_EQ(heat, record("Movies/Heat.1995.mkv_1000"));
  EXPECT_EQ(show, record("TV/Show.S01E02.mkv_2000"));
  // The document is compared as exact text, so member order matters. Season and episode appear
  // only for the series entry, and outcome is the numeric code: 4 for unmatched, 1 for added.
  EXPECT_STREQ(
      R"({"results":[{"key":"odd.mkv_3","path":"odd.mkv","imdbId":"","outcome":4,"kind":"unknown"},)"
      R"({"key":"Movies/Heat.1995.mkv_1000","path":"Heat.1995.mkv","imdbId":"tt0113277","outcome":1,"kind":"movie"},)"
      R"({"key":"TV/Show.S01E02.mkv_2000","path":"Show.S01E02.mkv","imdbId":"tt0000010","outcome":1,"season":1,"episode":2,"kind":"series"}],)"
      R"("stats":{"walked":6,"considered":3,"matched":2,"unmatched":1,"added":2,"updated":0,"unchanged":0,"errors":0,"depthMax":1,"vaultWrites":2,"matcherCalls":4},)"
      R"("leftOut":{"rejected":0,"unreadable":0,"cycle":0,"pathTooLong":0,"depth":0,"empty":0},"warnings":[]})",
      kumcat_result_json());
  EXPECT_EQ((std::vector<std::string>{
                "scan start user=u1 cfg=cfg1",
                "scan done walked=6 considered=3 added=2 updated=0 unchanged=0 unmatched=1 errors=0 depth_max=1"}),
            lines());
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());
  EXPECT_EQ(1, queue_messages());
  // The queue credential must be masked in the URL kept for diagnosis.
  EXPECT_NE(nullptr, strstr(kumcat_last_url(), "password=***"));

  // The write count is taken before the second scan. Comparing records alone would miss a rewrite
  // with identical content.
  const int sets = vault.sets;
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(sets, vault.sets);
  EXPECT_EQ(heat, record("Movies/Heat.1995.mkv_1000"));
  EXPECT_EQ(show, record("TV/Show.S01E02.mkv_2000"));
  EXPECT_EQ("scan done walked=6 considered=3 added=0 updated=0 unchanged=2 unmatched=1 errors=0 depth_max=1",
            lines().back());
  // A file without a season or episode reports -1 for both here, while the JSON document leaves
  // those members out.
  std::vector<Result> want = {
      {"odd.mkv_3", "odd.mkv", "", KUMCAT_OUTCOME_UNMATCHED, -1, -1},
      {"Movies/Heat.1995.mkv_1000", "Heat.1995.mkv", "tt0113277", KUMCAT_OUTCOME_UNCHANGED, -1, -1},
      {"TV/Show.S01E02.mkv_2000", "Show.S01E02.mkv", "tt0000010", KUMCAT_OUTCOME_UNCHANGED, 1, 2},
  };
  EXPECT_EQ(want, results());
  // A scan that changes nothing still sends its scan-completed message, so the count goes from 1
  // to 2.
  EXPECT_EQ(2, queue_messages());
}

// The correction is set after a scan because it is stored under the user of the last scan. In
// correction mode the walk still considers all three files, but only the corrected one gives a
// result, and its id comes from the correction without a matcher call.
TEST_P(EndToEnd, CorrectionThenCorrectionModeScan) {
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correction("odd.mkv_3", "tt0000099"));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correct_mode(1));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<Result>{{"odd.mkv_3", "odd.mkv", "tt0000099", KUMCAT_OUTCOME_ADDED, -1, -1}}),
            results());
  // A record made from a correction carries RequiredVerify as false, a member that the records of
  // an ordinary match do not have.
  EXPECT_EQ(
      R"({"Key":"odd.mkv_3","IMDbID":"tt0000099","FileName":"odd.mkv","RuntimeConfigID":"cfg1","Path":"","Size":3,"RequiredVerify":false,"Extension":".mkv"})",
      record("odd.mkv_3"));
  kumcat_stats_t s = stats();
  EXPECT_EQ(3, s.considered);
  EXPECT_EQ(0, s.matcher_calls);
}

// Runs each EndToEnd test twice. The generator replaces the plain index in the test name, giving
// names such as Transports/EndToEnd.FirstScanThenRescan/HostTransport.
INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "HostTransport" : "SimulatedServices";
                         });

// Starts with no titles registered in the simulated services, so the three .mkv files end
// unmatched unless a test adds one or makes requests fail.
class ScanRun : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    tree(kTree);
    fake_services();
  }
};

// The open comes before anything of the earlier scan is replaced. The failure is seen in the
// return value and error text, while the last code, results, log and scan user stay those of the
// first scan.
TEST_F(ScanRun, BackendThatCannotOpenChangesNothingButTheError) {
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  const int results_before = kumcat_result_count();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("nope", nullptr));
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u2", "cfg1"));
  const std::string err = kumcat_last_error();
  EXPECT_EQ(0u, err.find("kuffa_open(nope) failed: ")) << err;
  EXPECT_GT(err.size(), strlen("kuffa_open(nope) failed: "));
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());
  EXPECT_EQ(results_before, kumcat_result_count());
  EXPECT_EQ(2u, lines().size());  // only the first scan logged
  // The scan user is still the first scan's.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correction("k", "tt1"));
  EXPECT_EQ(1u, vault.data.count(correction_key("k", "u1")));
}

// With both modes on, the scan has two lists to fetch before walking, and the first request fails.
// The old results are already gone by then, but the counters still hold the first scan's values,
// and the log has a start line without an end line.
TEST_F(ScanRun, FailedPrefetchEndsBeforeTheWalk) {
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  const kumcat_stats_t before = stats();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correct_mode(1));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_add_new_only(1));
  ASSERT_EQ(KUMCAT_OK, ku_fake_fail_matcher("503"));
  const int calls = ku_fake_matcher_calls();
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(calls + 1, ku_fake_matcher_calls());  // the indexed keys are never asked for
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());
  EXPECT_EQ(before.walked, stats().walked);
  EXPECT_EQ(0, kumcat_result_count());
  EXPECT_EQ("scan start user=u1 cfg=cfg1", lines().back());

  // The backend was closed: the next scan opens it again.
  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correct_mode(0));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_add_new_only(0));
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
}

// The root's three entries are counted, then the lookup for odd.mkv fails and halts the walk
// before either folder is entered. That gives walked=3 and considered=1, with a single ERROR
// result.
TEST_F(ScanRun, HaltedWalkKeepsTheMatcherMessageAndLogsTheEndLine) {
  ScriptedTransport io;
  // Starts at -1 so that a transport which was never called cannot pass for a counter that read
  // zero.
  int64_t walked_during = -1;
  io.answer = [&](const std::string&) {
    walked_during = stats().walked;
    ScriptedTransport::Answer a;
    a.rc = 1;
    a.err = "boom";
    return a;
  };
  // Replaces the simulated services installed by SetUp, so the lookup reaches the failing
  // callback.
  io.install();
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(0, walked_during);  // the saved counters read zero during a walk
  EXPECT_STREQ("transport: boom", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, kumcat_last_code());
  EXPECT_EQ("scan ended rc=-3 (" + std::string(ku_errstr(KUMCAT_ERR_MATCHER_DOWN)) +
                ") walked=3 considered=1 added=0 updated=0 unchanged=0 unmatched=0 errors=1",
            lines().back());
  EXPECT_EQ((std::vector<Result>{{"odd.mkv_3", "odd.mkv", "", KUMCAT_OUTCOME_ERROR, -1, -1}}), results());
  EXPECT_EQ(1, stats().errors);
  EXPECT_EQ(0, ku_fake_queue_calls());
}

// The notification runs after the scan has finished, so its log line follows the end line. Its
// failure adds a warning and sets the error text, but leaves both the return value and the last
// code at OK.
TEST_F(ScanRun, FailedNotificationIsAWarningOnly) {
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(""));
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());
  const std::string text = ku_errstr(KUMCAT_ERR_INVALID_ARG);
  EXPECT_EQ((std::vector<std::string>{"scan-complete notification failed: " + text}), warnings());
  EXPECT_EQ("notify rc=-13 (" + text + ")", lines().back());
  EXPECT_STREQ("no queue credential — call kumcat_set_queue_credential()", kumcat_last_error());
}

// The failures that record no text leave the text of an earlier one: a failed
// HTTP status (the status tells), and the scan-completed message that cannot
// be written (also for an id that is not valid UTF-8). A walk halted by any
// other failed status records the code's text.
TEST_F(ScanRun, FailuresThatRecordNoTextKeepTheEarlierOne) {
  struct Case {
    const char* what;
    // Doubles as the expected HTTP status: "503" is injected as the fault and later read back as
    // the number 503.
    const char* fault;  // for every request, or null
    std::function<int32_t()> call;
    int32_t rc;
    const char* text;
  } cases[] = {
      {"scan halted by a 503", "503", [] { return kumcat_scan("u1", "cfg1"); }, KUMCAT_ERR_MATCHER_DOWN, "before"},
      {"scan halted by a 400", "400", [] { return kumcat_scan("u1", "cfg1"); }, KUMCAT_ERR_HTTP, "HTTP error"},
      {"message answered 503", "503", [] { return kumcat_notify_scan_complete("u1", "cfg1"); },
       KUMCAT_ERR_MATCHER_DOWN, "before"},
      {"message with a user id that is not UTF-8", nullptr,
       [] { return kumcat_notify_scan_complete("u\xFF", "cfg1"); }, KUMCAT_ERR_OOM, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the fault of the previous case; the last case needs requests that would succeed.
    ku_fake_reset();
    if (c.fault) {
      ASSERT_EQ(KUMCAT_OK, ku_fake_fail_matcher(c.fault));
    }
    // Plants a known text. A case that expects "before" proves that the call recorded nothing of
    // its own.
    ku_set_error("before");
    EXPECT_EQ(c.rc, c.call());
    EXPECT_STREQ(c.text, kumcat_last_error());
    if (c.fault) {
      EXPECT_EQ(atoi(c.fault), kumcat_last_http_code());
    }
  }
  EXPECT_EQ(0, ku_fake_queue_calls()) << "a message that cannot be written is not sent";
}

// A configuration id that is not valid UTF-8 cannot go into a record: the
// matched file ends in ERROR and the scan completes. A user id that is not
// cannot go into the scan-completed message, which fails as out of memory.
TEST_F(ScanRun, IdsThatAreNotUtf8) {
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Heat.1995.mkv", "tt0113277", 0));
  const std::string failed = "scan-complete notification failed: " + std::string(ku_errstr(KUMCAT_ERR_OOM));

  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg\xFF"));
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());
  // Index 1 is Heat.1995.mkv, because the root's odd.mkv takes index 0. It is the only file with a
  // match here, hence exactly one error.
  EXPECT_EQ(KUMCAT_OUTCOME_ERROR, kumcat_result_outcome(1));
  EXPECT_STREQ("Heat.1995.mkv", kumcat_result_path(1));
  EXPECT_EQ(0, stats().vault_writes);
  EXPECT_EQ(1, stats().errors);
  EXPECT_EQ("<none>", record("Movies/Heat.1995.mkv_1000"));
  // The bad configuration id spoils the scan-completed message as well, so this scan also leaves a
  // warning.
  EXPECT_EQ((std::vector<std::string>{failed}), warnings());

  // The byte 0xFF never occurs in valid UTF-8. In the user id it does not stop the record from
  // being stored, since the id is part of the vault key and not of the record text.
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u\xFF", "cfg1"));
  EXPECT_EQ(KUMCAT_OUTCOME_ADDED, kumcat_result_outcome(1));
  EXPECT_NE("<none>", record("Movies/Heat.1995.mkv_1000", "u\xFF"));
  // Warnings add up across scans: the first entry is left from the scan before.
  EXPECT_EQ((std::vector<std::string>{failed, failed}), warnings());
  EXPECT_EQ(0, ku_fake_queue_calls());
}

// A cancel made before the scan still applies to it. The backend is opened once and the start line
// is logged, but the walk stops before listing a folder, so every counter is zero.
TEST_F(ScanRun, ScanAfterCancelOpensLogsAndEndsAtTheRoot) {
  // Brings the simulated tree's call counters to zero, which the exact open and list counts below
  // depend on.
  ASSERT_EQ(0, kuffa_fake_set_fault(0, 0));
  kumcat_cancel();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_walk_root("/Movies"));
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(1, kuffa_fake_calls(FAKE_OP_OPEN));
  EXPECT_EQ(0, kuffa_fake_calls(FAKE_OP_LIST));
  EXPECT_EQ((std::vector<std::string>{
                "scan start user=u1 cfg=cfg1 root=/Movies",
                "scan ended rc=-8 (" + std::string(ku_errstr(KUMCAT_ERR_CANCELLED)) +
                    ") walked=0 considered=0 added=0 updated=0 unchanged=0 unmatched=0 errors=0"}),
            lines());
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_last_code());
  EXPECT_EQ(0, stats().walked);
  // Closed on the way out: a reset library scans again.
  kumcat_shutdown();
  // Sets up the vault, logger, host, credential, armed writes and backend again after the
  // shutdown; the tree and services follow in the same order as in ScanRun::SetUp.
  ScanTest::SetUp();
  tree(kTree);
  fake_services();
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
}

}  // namespace
