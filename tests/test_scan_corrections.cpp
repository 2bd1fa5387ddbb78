// kumcat_set_correction: checks in order, the stored entry and its log line.
#include "core/ku_state.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;

class Corrections : public ScanTest {
 protected:
  // The tree is empty, so no file is processed. The scan is run for what it leaves behind: the
  // user under whose id kumcat_set_correction writes.
  void scan_once(const char* user = "u1") {
    tree(R"({"name":"","children":[]})");
    fake_services();
    ASSERT_EQ(KUMCAT_OK, kumcat_scan(user, "cfg1"));
  }
};

TEST_F(Corrections, RefusalsInTheirOrder) {
  // Each row passes the checks of the rows before it and fails the next. The first has both key
  // and id null, and the key is reported; the fourth is unarmed and also has no scan user, and
  // arming is reported.
  struct Case {
    const char* key;
    const char* id;
    int armed;
    int32_t rc;
    const char* msg;
  } cases[] = {
      {nullptr, nullptr, 1, KUMCAT_ERR_INVALID_ARG, "null item key"},
      {"", "tt1", 1, KUMCAT_ERR_INVALID_ARG, "null item key"},
      {"abc", "", 1, KUMCAT_ERR_INVALID_ARG, "null imdb id"},
      {"abc", "tt1", 0, KUMCAT_ERR_NOT_ARMED, "writes are not armed (call kumcat_arm_writes(1))"},
      {"abc", "tt1", 1, KUMCAT_ERR_INVALID_ARG,
       "no scan user — set_correction writes into a user's vault"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(c.armed));
    EXPECT_EQ(c.rc, kumcat_set_correction(c.key, c.id)) << c.msg;
    EXPECT_STREQ(c.msg, kumcat_last_error());
  }
  EXPECT_EQ(0, vault.sets);
  // A refused correction sets the error text but not the last code.
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());
}

TEST_F(Corrections, WrittenForTheLastScanUserAndLogged) {
  scan_once("u1");
  // The id is stored as given; its form is not checked.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correction("abc", "not-an-id"));
  std::lock_guard<std::mutex> g(vault.mu);
  // The vault key holds the scan user and a hash in place of the item key. The ASSERT comes first
  // because operator[] on a missing key would insert an empty entry.
  ASSERT_EQ(1u, vault.data.count("TALVEROS_IMediaKeyVault_u1_CorrectIMDbId_1099313834"));
  EXPECT_EQ("not-an-id", vault.data["TALVEROS_IMediaKeyVault_u1_CorrectIMDbId_1099313834"]);
  EXPECT_EQ("correction written CorrectIMDbId_1099313834 -> not-an-id", log.lines.back());
}

TEST_F(Corrections, VaultFailures) {
  scan_once("u2");
  // Whatever nonzero code the vault gives, here 3, the caller gets KUMCAT_ERR_VAULT.
  vault.set_rc = 3;
  EXPECT_EQ(KUMCAT_ERR_VAULT, kumcat_set_correction("abc", "tt1"));
  EXPECT_STREQ("vault refused the correction write", kumcat_last_error());

  ku_lock();
  // The flag is cleared directly, under the state lock. set_rc is still 3, so the different error
  // shows that the missing vault is noticed before a write is tried.
  kumcat_state.have_vault = 0;
  ku_unlock();
  EXPECT_EQ(KUMCAT_ERR_NO_VAULT, kumcat_set_correction("abc", "tt1"));
  EXPECT_STREQ("no vault installed", kumcat_last_error());

  // After a reset the scan user is gone again.
  kumcat_shutdown();
  // Armed again because arming is checked before the scan user; unarmed, the call could stop at
  // that earlier check.
  ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_correction("abc", "tt1"));
}

// A user id of a few thousand bytes: the correction goes under the whole
// user id, where the next correction-mode scan for that user finds it.
TEST_F(Corrections, LongScanUserPinsAFileForTheNextCorrectionScan) {
  const std::string user(2500, 'v');
  tree(R"({"name":"","children":[{"name":"a.mkv","size":1},{"name":"b.mkv","size":2}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a.mkv", "tt0000001", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("b.mkv", "tt0000002", 0));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan(user.c_str(), "cfg1"));

  // Only b.mkv gets a correction. The first scan stored tt0000002 for it, so the next one has a
  // record to update.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correction("b.mkv_2", "tt7654321"));
  {
    // The block releases vault.mu before the next scan goes to the same vault.
    std::lock_guard<std::mutex> g(vault.mu);
    EXPECT_EQ(1u, vault.data.count(correction_key("b.mkv_2", user)));
  }
  ASSERT_EQ(KUMCAT_OK, kumcat_set_correct_mode(1));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan(user.c_str(), "cfg1"));
  // a.mkv is still in the tree but has no correction, so correction mode gives it no result. The
  // id for b.mkv comes from the vault, hence no matcher calls.
  std::vector<Result> want = {{"b.mkv_2", "b.mkv", "tt7654321", KUMCAT_OUTCOME_UPDATED, -1, -1}};
  EXPECT_EQ(want, results());
  EXPECT_EQ(0, stats().matcher_calls);
  EXPECT_NE(std::string::npos, record("b.mkv_2", user).find("\"IMDbID\":\"tt7654321\""));
}

}  // namespace
