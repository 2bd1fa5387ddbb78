// The transport gate: transport selection and its refusals, the status
// mapping, the diagnostics it records and the release of both buffers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

namespace {

// A transport that records every call and every buffer handed to free_buf.
struct RecordingTransport {
  int32_t rc = 0;
  long status = 200;
  const char* body = "ok";  // nullptr: leave the body absent
  const char* err = nullptr;
  bool write_status = true;
  std::vector<std::string> urls;
  std::vector<std::string> freed;  // "(null)" for a null buffer
  std::string seen_last_url;       // read back from inside the call
  talveros_io io;

  RecordingTransport() {
    memset(&io, 0, sizeof io);
    io.ctx = this;
    io.http_get = &RecordingTransport::get;
    io.free_buf = &RecordingTransport::release;
  }
  void install() { kumcat_set_io(&io); }
  static int32_t get(void* ctx, const char* url, char** out_body, long* code, char** out_err) {
    auto* self = static_cast<RecordingTransport*>(ctx);
    EXPECT_EQ(nullptr, *out_body);
    EXPECT_EQ(0, *code);
    EXPECT_EQ(nullptr, *out_err);
    self->urls.push_back(url);
    // Calling back into the library must not block.
    self->seen_last_url = kumcat_last_url();
    if (self->write_status) *code = self->status;
    if (self->body) *out_body = kutest::dup(self->body);
    if (self->err) *out_err = kutest::dup(self->err);
    return self->rc;
  }
  static void release(void* ctx, void* p) {
    auto* self = static_cast<RecordingTransport*>(ctx);
    self->freed.push_back(p ? static_cast<const char*>(p) : "(null)");
    free(p);
  }
};

class HttpGate : public kutest::LibraryTest {
 protected:
  RecordingTransport t;
  kubuf body = {nullptr, 0, 0};
  void TearDown() override {
    ku_buf_free(&body);
    kutest::LibraryTest::TearDown();
  }
};

TEST_F(HttpGate, RefusesWithoutAUsableTransport) {
  // Nothing selected yet.
  EXPECT_EQ(KUMCAT_ERR_NO_IO, ku_http_get("https://h/a", &body));
  EXPECT_STREQ("no io backend \xE2\x80\x94 call kumcat_use_curl/use_fake/set_io", kumcat_last_error());
  EXPECT_STREQ("", kumcat_last_url());
  EXPECT_EQ(0, kumcat_last_http_code());

  // Host mode whose record was taken away.
  t.install();
  kumcat_set_io(nullptr);
  EXPECT_EQ(KUMCAT_ERR_NO_IO, ku_http_get("https://h/a", &body));
  EXPECT_STREQ("no io backend installed", kumcat_last_error());

  // A record without http_get.
  RecordingTransport no_get;
  no_get.io.http_get = nullptr;
  kumcat_set_io(&no_get.io);
  EXPECT_EQ(KUMCAT_ERR_NO_IO, ku_http_get("https://h/a", &body));
  EXPECT_STREQ("io backend has no http_get", kumcat_last_error());

  // A record that lost its free_buf after it was installed is never called:
  // the buffers it hands out could not be given back.
  t.install();
  t.io.free_buf = nullptr;
  EXPECT_EQ(KUMCAT_ERR_NO_IO, ku_http_get("https://h/a", &body));
  EXPECT_STREQ("io backend has no free_buf", kumcat_last_error());
  EXPECT_TRUE(t.urls.empty());
  EXPECT_STREQ("", kumcat_last_url());
  EXPECT_EQ(nullptr, body.p);
}

TEST_F(HttpGate, MapsStatusesOnTheirFull64BitValue) {
  struct Row {
    long status;
    int32_t rc;
  };
  std::vector<Row> rows = {
      {200, KUMCAT_OK},
      {299, KUMCAT_OK},
      {199, KUMCAT_ERR_HTTP},
      {300, KUMCAT_ERR_HTTP},
      {301, KUMCAT_ERR_HTTP},
      {404, KUMCAT_ERR_HTTP},
      {499, KUMCAT_ERR_HTTP},
      {0, KUMCAT_ERR_HTTP},
      {-200, KUMCAT_ERR_HTTP},
      {500, KUMCAT_ERR_MATCHER_DOWN},
      {503, KUMCAT_ERR_MATCHER_DOWN},
      {600, KUMCAT_ERR_MATCHER_DOWN},
      {LONG_MAX, KUMCAT_ERR_MATCHER_DOWN},
      {LONG_MIN, KUMCAT_ERR_HTTP},
  };
#if LONG_MAX > INT32_MAX
  rows.push_back({(1L << 32) + 200, KUMCAT_ERR_MATCHER_DOWN});  // not 200 once cut to 32 bits
#endif
  t.install();
  for (const Row& r : rows) {
    t.status = r.status;
    t.freed.clear();
    kubuf b = {nullptr, 0, 0};
    EXPECT_EQ(r.rc, ku_http_get("https://h/s", &b)) << r.status;
    EXPECT_EQ(static_cast<int64_t>(r.status), kumcat_last_http_code());
    // Both buffers released, the error slot first; the body only delivered on success.
    ASSERT_EQ(2u, t.freed.size());
    EXPECT_EQ("(null)", t.freed[0]);
    EXPECT_EQ("ok", t.freed[1]);
    if (r.rc == KUMCAT_OK)
      EXPECT_STREQ("ok", b.p);
    else
      EXPECT_EQ(nullptr, b.p);
    ku_buf_free(&b);
  }
}

TEST_F(HttpGate, StatusFailuresRecordNoErrorText) {
  t.install();
  ku_set_error("earlier");
  t.status = 404;
  EXPECT_EQ(KUMCAT_ERR_HTTP, ku_http_get("https://h/x", nullptr));
  EXPECT_STREQ("earlier", kumcat_last_error());
  t.write_status = false;  // the transport says nothing: status 0
  EXPECT_EQ(KUMCAT_ERR_HTTP, ku_http_get("https://h/x", nullptr));
  EXPECT_EQ(0, kumcat_last_http_code());
}

TEST_F(HttpGate, TransportFailureRecordsMessageStatusAndUrl) {
  t.install();
  t.rc = 7;
  t.status = 502;
  t.err = "connection reset";
  t.body = "partial";
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_http_get("https://h/fail?a=1", &body));
  EXPECT_STREQ("transport: connection reset", kumcat_last_error());
  EXPECT_EQ(502, kumcat_last_http_code());
  EXPECT_STREQ("https://h/fail?a=1", kumcat_last_url());
  EXPECT_EQ((std::vector<std::string>{"connection reset", "partial"}), t.freed);
  EXPECT_EQ(nullptr, body.p);

  t.err = nullptr;
  t.body = nullptr;
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_http_get("https://h/second", &body));
  EXPECT_STREQ("transport: unknown io failure", kumcat_last_error());
  EXPECT_STREQ("https://h/second", kumcat_last_url());
}

TEST_F(HttpGate, MasksCredentialsInTheUrlAndInTransportMessages) {
  t.install();
  EXPECT_EQ(KUMCAT_OK, ku_http_get("https://h/q?password=hunter2&a=1", &body));
  EXPECT_STREQ("https://h/q?password=***&a=1", kumcat_last_url());
  // Inside the next call the previous, masked URL is visible.
  EXPECT_EQ(KUMCAT_OK, ku_http_get("https://h/next", nullptr));
  EXPECT_EQ("https://h/q?password=***&a=1", t.seen_last_url);

  // A transport whose message echoes the URL does not leak the value.
  t.rc = -1;
  t.err = "GET https://h/q?value=1&password=hunter2 timed out";
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_http_get("https://h/q?value=1&password=hunter2", &body));
  EXPECT_EQ(std::string::npos, std::string(kumcat_last_error()).find("hunter2"));
  EXPECT_STREQ("transport: GET https://h/q?value=1&password=***", kumcat_last_error());
  EXPECT_EQ(std::string::npos, std::string(kumcat_last_url()).find("hunter2"));
}

TEST_F(HttpGate, DeliversTheBodyUpToItsFirstNul) {
  t.install();
  static const char with_nul[] = "abc\0def";
  t.body = with_nul;
  EXPECT_EQ(KUMCAT_OK, ku_http_get("https://h/b", &body));
  EXPECT_EQ(3u, body.n);
  EXPECT_STREQ("abc", body.p);
  ku_buf_free(&body);

  t.body = nullptr;  // absent body: the empty text
  EXPECT_EQ(KUMCAT_OK, ku_http_get("https://h/b", &body));
  ASSERT_NE(nullptr, body.p);
  EXPECT_STREQ("", body.p);
  EXPECT_EQ((std::vector<std::string>{"(null)", "abc", "(null)", "(null)"}), t.freed);
}

TEST_F(HttpGate, SimulatedServicesWinUntilAHostRecordIsInstalledAgain) {
  t.install();
  ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
  EXPECT_EQ(KUMCAT_OK, ku_http_get("https://h/api/MediaIndex/Corrections", &body));
  EXPECT_STREQ("{}", body.p);
  EXPECT_EQ(1, ku_fake_matcher_calls());
  EXPECT_TRUE(t.urls.empty());

  t.install();
  EXPECT_EQ(KUMCAT_OK, ku_http_get("https://h/host", nullptr));
  EXPECT_EQ(1u, t.urls.size());
  EXPECT_EQ(1, ku_fake_matcher_calls());
}

#ifdef KUMCAT_FAULT_INJECTION
// Fails each allocation of one request in turn: the result is OK or OOM,
// the buffers always go back to the transport and nothing leaks.
TEST_F(HttpGate, EveryAllocationFailureIsReported) {
  t.install();
  for (long k = 1; k < 50; k++) {
    t.freed.clear();
    kubuf b = {nullptr, 0, 0};
    ku_alloc_fail_at(k);
    int32_t rc = ku_http_get("https://h/q?password=x", &b);
    ku_alloc_fail_at(0);
    EXPECT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << k;
    EXPECT_EQ(2u, t.freed.size()) << k;
    EXPECT_EQ(std::string::npos, std::string(kumcat_last_url()).find("password=x")) << k;
    ku_buf_free(&b);
  }
}
#endif

}  // namespace
