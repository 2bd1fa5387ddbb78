// Media-index client: corrections and indexed-key tables (answers through the
// hash index, first entry wins), and the scan-completed message with its
// credential kept out of every diagnostic.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

namespace {

using Answer = kutest::ScriptedTransport::Answer;

// The correction and key tables live in the library and not in the fixture, so they are reset
// before and after each test. Otherwise entries of one test could answer lookups in the next.
class MediaIndex : public kutest::LibraryTest {
 protected:
  kutest::ScriptedTransport t;
  void SetUp() override {
    kutest::LibraryTest::SetUp();
    ku_matcher_state_reset();
    t.install();
  }
  void TearDown() override {
    ku_matcher_state_reset();
    kutest::LibraryTest::TearDown();
  }
  void answer_body(const std::string& body, long status = 200) {
    // Body and status are captured by value because the lambda outlives this call.
    t.answer = [body, status](const std::string&) {
      Answer a;
      a.body = body;
      a.status = status;
      return a;
    };
  }
  // Copies the texts, so a caller can compare the whole list and its order at once.
  std::vector<std::string> warnings() {
    std::vector<std::string> w;
    for (int32_t i = 0; i < kumcat_warning_count(); i++) w.push_back(kumcat_warning(i));
    return w;
  }
};

// An entry needs a key of digits only and a non-empty id. Of the four entries dropped here, just
// the non-numeric key and the null value are reported; the empty id "88" and the empty key vanish
// without a warning.
TEST_F(MediaIndex, CorrectionsKeepUsableEntriesAndWarnAboutTheRest) {
  answer_body(R"({"123":"tt0000001","-5":"tt0000002","77":null,"88":"","":"tt9","9":"tt0000009"})");
  ASSERT_EQ(KUMCAT_OK, ku_corrections_load());
  EXPECT_EQ(std::string(KU_MEDIAINDEX_BASE_URL) + "/api/MediaIndex/Corrections", t.urls.at(0));
  EXPECT_STREQ("tt0000001", ku_corrections_get("123"));
  EXPECT_STREQ("tt0000009", ku_corrections_get("9"));
  // "12" and "1234" are a shorter and a longer neighbour of the stored "123", so a lookup that
  // compared only a prefix would be caught.
  for (const char* absent : {"-5", "77", "88", "", "12", "1234"}) EXPECT_EQ(nullptr, ku_corrections_get(absent)) << absent;
  EXPECT_EQ(nullptr, ku_corrections_get(nullptr));
  EXPECT_EQ((std::vector<std::string>{"Corrections: non-numeric key -5 skipped",
                                      "Corrections: null value for key 77 skipped"}),
            warnings());
}

TEST_F(MediaIndex, CorrectionWarningsCutKeysWithoutSplittingCharacters) {
  // 30 digits: 24 shown. 23 ASCII bytes then a 2-byte letter: the letter
  // would straddle byte 24, so only the 23 bytes are shown.
  answer_body(R"({"123456789012345678901234567890":null,"abcdefghijklmnopqrstuvw)"
              "\xC3\xA9"
              R"(xyz":"tt1"})");
  ASSERT_EQ(KUMCAT_OK, ku_corrections_load());
  EXPECT_EQ((std::vector<std::string>{"Corrections: null value for key 123456789012345678901234 skipped",
                                      "Corrections: non-numeric key abcdefghijklmnopqrstuvw skipped"}),
            warnings());
}

// A cut object, invalid UTF-8 and a valid JSON value of another kind are treated alike. The code
// is KUMCAT_ERR_HTTP although the status was 200.
TEST_F(MediaIndex, CorrectionsBodyMustBeAJsonObject) {
  const std::string deep = std::string(50000, '{');
  for (const std::string& body : {std::string("[]"), std::string("not json"), std::string(""),
                                  std::string(R"({"1":"tt1")"), std::string("{\"1\":\"tt\xff\"}"),
                                  std::string("\"text\""), deep}) {
    answer_body(body);
    // Overwrites the message of the previous row, which is the same text and would otherwise let a
    // call that sets no error pass.
    ku_set_error("-");
    EXPECT_EQ(KUMCAT_ERR_HTTP, ku_corrections_load()) << body.substr(0, 40);
    EXPECT_STREQ("Corrections response is not a JSON object", kumcat_last_error()) << body.substr(0, 40);
  }
  // An object without members is a valid table, so it loads with neither an error nor a warning.
  answer_body("{}");
  EXPECT_EQ(KUMCAT_OK, ku_corrections_load());
  EXPECT_EQ(0, kumcat_warning_count());
}

// A transport failure stays KUMCAT_ERR_TRANSPORT for these requests, whereas the title lookup
// reports it as the matcher being down.
TEST_F(MediaIndex, RequestFailuresPassTheGateCodeOn) {
  answer_body("{}", 503);
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, ku_corrections_load());
  // "[]" would be an acceptable key list, so the error can only come from the status.
  answer_body("[]", 404);
  EXPECT_EQ(KUMCAT_ERR_HTTP, ku_find_indexed("u", "c"));
  t.answer = [](const std::string&) {
    Answer a;
    a.rc = 1;
    return a;
  };
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_corrections_load());
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_find_indexed("u", "c"));
}

TEST_F(MediaIndex, FirstEntryWinsInLargeTables) {
  // 20000 corrections, each hash given twice (second with another id), plus
  // hashes that share long prefixes with each other.
  std::string body = "{";
  // Large enough that many keys compete in the index. The first pass gives "10000007" the id
  // "tt0_7" and the second offers "tt1_7" for it, which must be ignored.
  const int n = 20000;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < n; i++) {
      // A size above 1 means that something follows the opening brace, so a comma is due. The test
      // works across both passes, where a check on i would not.
      if (body.size() > 1) body += ",";
      body += "\"1000000" + std::to_string(i) + "\":\"tt" + std::to_string(pass) + "_" + std::to_string(i) + "\"";
    }
  }
  body += "}";
  answer_body(body);
  ASSERT_EQ(KUMCAT_OK, ku_corrections_load());
  for (int i = 0; i < n; i++) {
    const char* id = ku_corrections_get(("1000000" + std::to_string(i)).c_str());
    // ASSERT and not EXPECT, since the next line compares the text behind the pointer.
    ASSERT_NE(nullptr, id) << i;
    ASSERT_EQ("tt0_" + std::to_string(i), id) << i;
  }
  // The bare prefix shared by all keys was not itself stored, and the number after the last one
  // was not either.
  EXPECT_EQ(nullptr, ku_corrections_get("1000000"));
  EXPECT_EQ(nullptr, ku_corrections_get(("1000000" + std::to_string(n)).c_str()));

  std::string keys = "[";
  for (int i = 0; i < n; i++) keys += (i ? ",\"" : "\"") + std::string("key/") + std::to_string(i) + "_42\"";
  // One key is repeated at the end, so a duplicate in the list must do no harm to the lookups
  // below.
  keys += ",\"key/7_42\"]";
  answer_body(keys);
  ASSERT_EQ(KUMCAT_OK, ku_find_indexed("u", "c"));
  for (int i = 0; i < n; i++) ASSERT_EQ(1, ku_indexed_has(("key/" + std::to_string(i) + "_42").c_str())) << i;
  // "key/0_4" is "key/0_42" without its last character and must not be found.
  EXPECT_EQ(0, ku_indexed_has("key/0_4"));
  EXPECT_EQ(0, ku_indexed_has(("key/" + std::to_string(n) + "_42").c_str()));
}

// Entries that are not strings are skipped without failing the whole list, and a number is not
// turned into text: 3 in the array does not make "3" a key. A string with a NUL inside must not be
// found under the part before it, unlike an id in a title lookup, which is read up to the NUL.
TEST_F(MediaIndex, IndexedKeysKeepNonEmptyStringsOnly) {
  answer_body(R"(["a/b.mkv_10","c.mkv_20",3,"",{"k":"v"},null,"x\u0000y"])");
  ASSERT_EQ(KUMCAT_OK, ku_find_indexed("a b", "c&d"));
  EXPECT_EQ(std::string(KU_MEDIAINDEX_BASE_URL) + "/api/MediaIndex/Find?userId=a%20b&runtimeId=c%26d", t.urls.at(0));
  EXPECT_EQ(1, ku_indexed_has("a/b.mkv_10"));
  EXPECT_EQ(1, ku_indexed_has("c.mkv_20"));
  for (const char* absent : {"3", "", "x", "a/b.mkv_1"}) EXPECT_EQ(0, ku_indexed_has(absent)) << absent;
  EXPECT_EQ(0, ku_indexed_has(nullptr));

  // A new download replaces the list.
  answer_body(R"(["new_1"])");
  // Null ids are accepted here and sent as empty parameters.
  ASSERT_EQ(KUMCAT_OK, ku_find_indexed(nullptr, nullptr));
  EXPECT_EQ(std::string(KU_MEDIAINDEX_BASE_URL) + "/api/MediaIndex/Find?userId=&runtimeId=", t.urls.at(1));
  EXPECT_EQ(0, ku_indexed_has("c.mkv_20"));
  EXPECT_EQ(1, ku_indexed_has("new_1"));

  // Loading corrections empties the key list too; a reset empties both.
  answer_body(R"({"5":"tt5"})");
  // Because of this, a caller that needs the key list has to fetch it after the corrections; the
  // other order leaves it empty.
  ASSERT_EQ(KUMCAT_OK, ku_corrections_load());
  EXPECT_EQ(0, ku_indexed_has("new_1"));
  EXPECT_STREQ("tt5", ku_corrections_get("5"));
  ku_matcher_state_reset();
  EXPECT_EQ(nullptr, ku_corrections_get("5"));

  // A valid object, a cut array and plain text all fail the same way, although the request itself
  // succeeded.
  for (const std::string& body : {std::string("{}"), std::string("[\"a\""), std::string("nope")}) {
    answer_body(body);
    EXPECT_EQ(KUMCAT_ERR_HTTP, ku_find_indexed("u", "c")) << body;
    EXPECT_STREQ("Find response is not an array", kumcat_last_error());
  }
}

/* ---- Scan-completed message ------------------------------------------- */

const char kSecret[] = "s3cr3t-Cred";

// Adds a log capture to the media-index fixture and answers with an empty body, which is enough
// for a notification to succeed.
class Notify : public MediaIndex {
 protected:
  kutest::LogCapture log;
  void SetUp() override {
    MediaIndex::SetUp();
    log.install();
    answer_body("");
  }
  // The credential, raw or escaped, shows in no diagnostic.
  void expect_credential_hidden() {
    const std::string secret = kSecret;
    EXPECT_EQ(std::string::npos, std::string(kumcat_last_url()).find(secret));
    EXPECT_EQ(std::string::npos, std::string(kumcat_last_error()).find(secret));
    for (const std::string& w : warnings()) EXPECT_EQ(std::string::npos, w.find(secret)) << w;
    for (const std::string& l : log.lines) EXPECT_EQ(std::string::npos, l.find(secret)) << l;
  }
};

TEST_F(Notify, SendsTheEscapedMessageWithAMaskedCredential) {
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  ASSERT_EQ(KUMCAT_OK, ku_notify_scan_complete("u1", "cfg7"));
  // The value parameter is the percent-encoded form of {"UserId":"u1","Payload":"cfg7"}. The
  // password comes last, so the sent and the recorded URL share this prefix and differ only in
  // what follows it.
  const std::string expect_prefix = std::string(KU_ACCOUNT_BASE_URL) +
                                    "/api/AAA/SendMessageQueue?queue=mediaindexcompleted"
                                    "&value=%7B%22UserId%22%3A%22u1%22%2C%22Payload%22%3A%22cfg7%22%7D&password=";
  ASSERT_EQ(1u, t.urls.size());
  EXPECT_EQ(expect_prefix + kSecret, t.urls[0]);
  EXPECT_EQ(expect_prefix + "***", kumcat_last_url());
  expect_credential_hidden();

  // JSON escaping of the ids, and a status failure passed on unchanged.
  answer_body("", 500);
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, ku_notify_scan_complete("a\"b\\", nullptr));
  EXPECT_NE(std::string::npos,
            t.urls[1].find("value=%7B%22UserId%22%3A%22a%5C%22b%5C%5C%22%2C%22Payload%22%3A%22%22%7D&"));
  expect_credential_hidden();
}

// A user id long enough to fill any fixed request buffer: the message, the
// credential after it and every other parameter still go out whole, and the
// credential stays masked everywhere.
TEST_F(Notify, LongUserIdsKeepEveryParameter) {
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  // The credential follows the user id in the URL, so a request cut short would lose or shorten
  // it.
  const std::string user(1500, 'u');
  ASSERT_EQ(KUMCAT_OK, ku_notify_scan_complete(user.c_str(), "cfg7"));
  const std::string prefix = std::string(KU_ACCOUNT_BASE_URL) +
                             "/api/AAA/SendMessageQueue?queue=mediaindexcompleted&value=%7B%22UserId%22%3A%22" +
                             user + "%22%2C%22Payload%22%3A%22cfg7%22%7D&password=";
  ASSERT_EQ(1u, t.urls.size());
  EXPECT_EQ(prefix + kSecret, t.urls[0]);
  EXPECT_EQ(prefix + "***", kumcat_last_url());
  expect_credential_hidden();

  // The empty body used so far would not do for this request, which needs a JSON array.
  answer_body("[]");
  ASSERT_EQ(KUMCAT_OK, ku_find_indexed(user.c_str(), "cfg7"));
  ASSERT_EQ(2u, t.urls.size());
  EXPECT_EQ(std::string(KU_MEDIAINDEX_BASE_URL) + "/api/MediaIndex/Find?userId=" + user + "&runtimeId=cfg7",
            t.urls[1]);
}

TEST_F(Notify, FailedNotificationsKeepTheCredentialHidden) {
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  // A transport whose message echoes the whole request.
  t.answer = [](const std::string& url) {
    Answer a;
    a.rc = 1;
    a.err = "could not GET " + url;
    return a;
  };
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_notify_scan_complete("u1", "cfg7"));
  // The message is kept with its credential replaced, not dropped as a whole. Without this check
  // an empty error text would pass too.
  EXPECT_NE(std::string::npos, std::string(kumcat_last_error()).find("password=***"));
  expect_credential_hidden();
}

// Whole scans over an empty simulated tree: the scan logs and warns about
// its notification, which must carry no credential either way.
TEST_F(Notify, ScanReportsOfTheNotificationKeepTheCredentialHidden) {
  kutest::MapVault vault;
  ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
  // A root without children gives the scan no titles to look up, so the warning counted later can
  // only be about the notification.
  ASSERT_EQ(KUMCAT_OK, kumcat_fake_load_tree(R"({"name":""})"));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", nullptr));
  vault.install();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://m.example"));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));

  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg7"));
  // With the fake in use the queue calls are counted on its side, so the test asks it and not the
  // scripted transport.
  EXPECT_EQ(1, ku_fake_queue_calls());
  EXPECT_NE(std::string::npos, std::string(kumcat_last_url()).find("password=***"));
  expect_credential_hidden();

  ASSERT_EQ(KUMCAT_OK, ku_fake_fail_matcher("transport"));
  // The scan still returns KUMCAT_OK: a failed notification is reported as a warning and does not
  // undo a finished scan. The queue count stays at 1 after the failed attempt.
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg7"));
  EXPECT_EQ(1, ku_fake_queue_calls());
  ASSERT_EQ(1, kumcat_warning_count());
  EXPECT_STREQ("scan-complete notification failed: transport failure", kumcat_warning(0));
  EXPECT_STREQ("transport: fake transport failure", kumcat_last_error());
  // Without any log lines the search for the credential would pass while checking nothing.
  EXPECT_FALSE(log.lines.empty());
  expect_credential_hidden();
}

TEST_F(Notify, RefusesWithoutCredentialOrWithAnUnwritableId) {
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_notify_scan_complete("u1", "cfg7"));
  EXPECT_STREQ("no queue credential \xE2\x80\x94 call kumcat_set_queue_credential()", kumcat_last_error());
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  // The credential is set by now, so the refusal comes from the id. A message that cannot be built
  // is reported as KUMCAT_ERR_OOM whatever the cause.
  EXPECT_EQ(KUMCAT_ERR_OOM, ku_notify_scan_complete("u\xff", "cfg7"));  // cannot be written as JSON
  EXPECT_TRUE(t.urls.empty());
}

// Writes are still unarmed during the loop, so KUMCAT_ERR_INVALID_ARG there shows that the ids are
// checked first. Valid ids then meet the arming check, and only after arming does a request go
// out.
TEST_F(Notify, ExportChecksIdsBeforeArming) {
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  struct Row {
    const char* user;
    const char* cfg;
  };
  for (const Row& r : {Row{nullptr, "c"}, Row{"", "c"}, Row{"u", nullptr}, Row{"u", ""}}) {
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_notify_scan_complete(r.user, r.cfg));
    EXPECT_STREQ("null user/config id", kumcat_last_error());
  }
  EXPECT_EQ(KUMCAT_ERR_NOT_ARMED, kumcat_notify_scan_complete("u", "c"));
  EXPECT_STREQ("writes are not armed (call kumcat_arm_writes(1))", kumcat_last_error());
  EXPECT_TRUE(t.urls.empty());
  ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
  EXPECT_EQ(KUMCAT_OK, kumcat_notify_scan_complete("u", "c"));
  EXPECT_EQ(1u, t.urls.size());
  expect_credential_hidden();
}

// The export may run on another thread while the scan thread makes its own
// requests: each request is independent and nothing is shared unguarded.
TEST_F(Notify, RunsBesideRequestsOfAnotherThread) {
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://m.example"));
  // One answer serves both kinds of request: the lookup reads the id from it, while the
  // notification succeeds with a body that is of no use to it.
  answer_body(R"({"imDbId":"tt1"})");
  int notified = 0;
  // The thread counts its successes and leaves the checks to the main thread. Each counter is
  // written by one thread only.
  std::thread other([&] {
    for (int i = 0; i < 200; i++) notified += kumcat_notify_scan_complete("u1", "cfg7") == KUMCAT_OK;
  });
  int matched = 0;
  for (int i = 0; i < 200; i++) {
    char* id = nullptr;
    // A null flag pointer is allowed when the caller wants just the id.
    matched += ku_match_file("Show", nullptr, &id) == KUMCAT_OK;
    free(id);
  }
  // The join has to come before the checks: until then notified and the list of sent URLs may
  // still be changing.
  other.join();
  EXPECT_EQ(200, notified);
  EXPECT_EQ(200, matched);
  EXPECT_EQ(400u, t.urls.size());
  expect_credential_hidden();
}

#ifdef KUMCAT_FAULT_INJECTION
// Each allocation of a load or a message fails in turn: OK or OOM, entries
// stored so far stay consistent with the index, nothing leaks.
TEST_F(MediaIndex, EveryAllocationFailureIsReported) {
  // Without a credential the notification would be refused as an invalid argument, which the loop
  // does not accept.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential(kSecret));
  std::string corr = "{";
  std::string keys = "[";
  // With 300 entries, failures can strike in the middle of a load and not just at its start.
  for (int i = 0; i < 300; i++) {
    corr += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"tt" + std::to_string(i) + "\"";
    keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  }
  corr += "}";
  keys += "]";
  for (long k = 1; k < 1200; k++) {
    answer_body(corr);
    ku_alloc_fail_at(k);
    int32_t rc = ku_corrections_load();
    ku_alloc_fail_at(0);
    ASSERT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << k;
    if (rc == KUMCAT_OK) {
      // The last entry is the one to check: a load that stopped early but still returned KUMCAT_OK
      // would lack it.
      EXPECT_STREQ("tt299", ku_corrections_get("299"));
    }
    // The answer is replaced while no failure is armed, so the count of k starts with the call
    // under test.
    answer_body(keys);
    ku_alloc_fail_at(k);
    rc = ku_find_indexed("u", "c");
    ku_alloc_fail_at(0);
    ASSERT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << k;
    if (rc == KUMCAT_OK) {
      EXPECT_EQ(1, ku_indexed_has("k299"));
    }
    answer_body("");
    ku_alloc_fail_at(k);
    rc = ku_notify_scan_complete("u1", "cfg7");
    ku_alloc_fail_at(0);
    ASSERT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << k;
  }
}
#endif

}  // namespace
