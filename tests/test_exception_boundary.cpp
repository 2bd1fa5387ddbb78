// The exception boundary of the exports that run host code: a host callback
// that throws stops the export with a code and a message, everything the
// export held is released (the sanitizer builds find no leak), the backend is
// closed once, and the library is ready for the next call.
#include <new>
#include <stdexcept>

#include "core/ku_core.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;

// The simulated backend under another id, counting its closes.
std::atomic<int> g_closes{0};
kuffa_close_fn g_fake_close = nullptr;
void counting_close(void* ctx) {
  ++g_closes;
  g_fake_close(ctx);
}

class Boundary : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    tree(R"({"name":"","children":[{"name":"Movies","children":[
      {"name":"a.mkv","size":1},{"name":"b.mkv","size":2},{"name":"c.mkv","size":3}]}]})");
    fake_services();
    for (const char* n : {"a.mkv", "b.mkv", "c.mkv"})
      ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(n, (std::string("tt000000") + n[0]).c_str(), 0));
    const kuffa_backend* fake = kuffa__find("fake");
    ASSERT_NE(nullptr, fake);
    kuffa_backend wrapped = *fake;
    g_fake_close = fake->close;
    wrapped.id = "counting";
    wrapped.close = counting_close;
    if (!kuffa__find("counting")) {
      ASSERT_EQ(KUFFA_OK, kuffa_register(&wrapped));
    }
    ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("counting", nullptr));
    g_closes = 0;
  }
  void TearDown() override {
    vault.on_get = nullptr;
    kuffa__unregister("counting");
    ScanTest::TearDown();
  }
  // Makes the n-th vault read (counting from 1) run thrower.
  void throw_at_get(int n, std::function<void()> thrower) {
    auto gets = std::make_shared<int>(0);
    vault.on_get = [gets, n, thrower] {
      if (++*gets == n) thrower();
    };
  }
};

TEST_F(Boundary, CallbackExceptionsEndTheScanWithTheirCode) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    int32_t rc;
    const char* message;
  } cases[] = {
      {"std::runtime_error", [] { throw std::runtime_error("vault gone"); }, KU_ERR_CALLBACK_THREW,
       "a host callback threw an exception: vault gone"},
      {"not a std::exception", [] { throw 42; }, KU_ERR_CALLBACK_THREW, "a host callback threw an exception"},
      // Latin-1 bytes, a stray continuation byte, an overlong NUL and a
      // surrogate: each bad byte becomes U+FFFD, whole characters stay.
      {"text that is not UTF-8", [] { throw std::runtime_error("caf\xE9 \x80 \xC0\x80 \xED\xA0\x80 \xC3\xA9"); },
       KU_ERR_CALLBACK_THREW,
       "a host callback threw an exception: caf\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9"},
      {"a character cut at 200 bytes", [] { throw std::runtime_error(std::string(199, 'a') + "\xC3\xA9tail"); },
       KU_ERR_CALLBACK_THREW, nullptr},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, KUMCAT_ERR_OOM, "out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each file reads the vault twice (correction, record): the 4th read is
    // the second file's record, in the middle of the walk.
    throw_at_get(4, c.thrower);
    g_closes = 0;
    EXPECT_EQ(c.rc, kumcat_scan("u1", "cfg1"));
    const std::string message = c.message ? c.message : "a host callback threw an exception: " + std::string(199, 'a');
    EXPECT_EQ(message, kumcat_last_error());
    EXPECT_EQ(1, g_closes.load()) << "the backend is closed exactly once";
    EXPECT_EQ(KUFFA_ERR_NOT_OPEN, kuffa_list("/"));
    EXPECT_EQ(1, kumcat_result_count()) << "the first file's result stays";
    EXPECT_EQ(KUMCAT_OK, kumcat_last_code()) << "the last code stays the previous scan's";
    kumcat_stats_t s = stats();
    EXPECT_EQ(2, s.considered) << "the counters reached are the last counters";

    // The library is ready for the next scan.
    vault.on_get = nullptr;
    g_closes = 0;
    EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
    EXPECT_EQ(3, kumcat_result_count());
    EXPECT_EQ(1, g_closes.load());
  }
}

TEST_F(Boundary, ATransportExceptionEndsTheScanToo) {
  ServiceTransport host;
  host.movies["a.mkv"] = "tt0000001";
  host.movies["b.mkv"] = "tt0000002";
  host.answer = [&host](const std::string& url) {
    if (url.find("lookup?id=b.mkv") != std::string::npos) throw std::logic_error("no route");
    return host.route(url);
  };
  host.install();
  EXPECT_EQ(KU_ERR_CALLBACK_THREW, kumcat_scan("u1", "cfg1"));
  EXPECT_STREQ("a host callback threw an exception: no route", kumcat_last_error());
  EXPECT_EQ(1, g_closes.load());
  host.answer = [&host](const std::string& url) { return host.route(url); };
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
}

// An exception from the scan-completed message comes once the walk has
// completed and set the last code: the scan returns the boundary's code, and
// the last code is KUMCAT_OK, no longer the halted scan's before it.
TEST_F(Boundary, AnExceptionFromTheScanCompletedMessageComesAfterTheLastCode) {
  ServiceTransport host;
  host.movies["a.mkv"] = "tt0000001";
  host.answer = [&host](const std::string& url) {
    if (url.find("/api/AAA/SendMessageQueue?") != std::string::npos) throw std::runtime_error("queue gone");
    return host.route(url);
  };
  host.install();
  host.lookup_status = 503;
  ASSERT_EQ(KUMCAT_ERR_MATCHER_DOWN, kumcat_scan("u1", "cfg1"));
  host.lookup_status = 0;
  g_closes = 0;
  EXPECT_EQ(KU_ERR_CALLBACK_THREW, kumcat_scan("u1", "cfg1"));
  EXPECT_STREQ("a host callback threw an exception: queue gone", kumcat_last_error());
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());
  EXPECT_EQ(3, kumcat_result_count());
  EXPECT_EQ(1, g_closes.load());
}

// A callback that asks for a shutdown and then throws: the scan still ends,
// and the reset it asked for happens as the scan returns.
TEST_F(Boundary, ShutdownRequestedBeforeTheThrowStillHappens) {
  throw_at_get(3, [] {
    kumcat_shutdown();
    throw std::runtime_error("after shutdown");
  });
  EXPECT_EQ(KU_ERR_CALLBACK_THREW, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(1, g_closes.load());
  // The reset ran: the library is unconfigured again, and no scan is active.
  EXPECT_EQ(0, kumcat_result_count());
  EXPECT_EQ(KUMCAT_ERR_NO_IO, kumcat_scan("u1", "cfg1"));
}

TEST_F(Boundary, CorrectionAndNotificationExportsStopAtTheBoundaryToo) {
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  vault.set_rc = 0;
  kumcat_vault v = vault.record();
  v.set = [](void*, const char*, const char*) -> int32_t { throw std::runtime_error("read-only"); };
  ASSERT_EQ(KUMCAT_OK, kumcat_set_vault(&v));
  EXPECT_EQ(KU_ERR_CALLBACK_THREW, kumcat_set_correction("Movies/a.mkv_1", "tt1"));
  EXPECT_STREQ("a host callback threw an exception: read-only", kumcat_last_error());

  ScriptedTransport t;
  t.answer = [](const std::string&) -> ScriptedTransport::Answer { throw std::bad_alloc(); };
  t.install();
  EXPECT_EQ(KUMCAT_ERR_OOM, kumcat_notify_scan_complete("u1", "cfg1"));
  EXPECT_STREQ("out of memory", kumcat_last_error());
}

}  // namespace
