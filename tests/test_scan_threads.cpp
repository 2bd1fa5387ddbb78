// Scans and other threads: cancel from another thread, the scan-safe calls
// made while a scan runs, and a very deep tree walked on a small stack.
#include <pthread.h>

#include <thread>

#include "test_scan_fixture.h"

namespace {

using namespace scantest;

class Threads : public ScanTest {
 protected:
  ServiceTransport host;
  void SetUp() override {
    ScanTest::SetUp();
    const char* bin[] = {".bin"};
    ASSERT_EQ(KUMCAT_OK, kumcat_set_video_extensions(bin, 1));
  }
};

TEST_F(Threads, CancelFromAnotherThreadStopsAtTheNextPoll) {
  tree(R"({"name":"","generate":[{"path":"/g","count":3000,"size":1}]})");
  // The 20th lookup waits until the other thread's cancel has returned, so the
  // request always lands while the scan is running.
  std::atomic<bool> cancelled{false};
  host.answer = [&](const std::string& url) {
    ScriptedTransport::Answer a = host.route(url);
    if (host.lookups.load() == 20)
      while (!cancelled.load()) std::this_thread::yield();
    return a;
  };
  host.install();
  std::thread canceller([&] {
    while (host.lookups.load() < 20) std::this_thread::yield();
    kumcat_cancel();
    cancelled = true;
  });
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u1", "cfg1"));
  canceller.join();
  const int n = kumcat_result_count();
  EXPECT_GE(n, 20);
  EXPECT_LT(n, 3000);
  kumcat_stats_t s = stats();
  // The folder g and every processed file, plus the entry whose poll saw the
  // request, unless the request stopped the next page fetch first.
  EXPECT_TRUE(s.walked == n + 2 || s.walked == n + 1) << s.walked << " for " << n;
  EXPECT_EQ(n, s.unmatched);
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_last_code());
}

TEST_F(Threads, ScanSafeCallsFromOtherThreadsDuringAScan) {
  tree(R"({"name":"","generate":[{"path":"/g","count":2000,"folders":2,"size":1}]})");
  for (int i = 2; i < 2000; i += 3) {
    char name[32];
    snprintf(name, sizeof name, "f%06d.bin", i);
    host.movies[name] = "tt" + std::to_string(1000000 + i);
  }
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0}, writes{0};
  // The first lookup waits until both threads have made their calls once, so
  // the calls always overlap a running scan.
  host.answer = [&](const std::string& url) {
    if (url.find("/api/lookup?") != std::string::npos)
      while (rounds.load() == 0 || writes.load() == 0) std::this_thread::yield();
    return host.route(url);
  };
  host.install();
  auto reader = [&] {
    while (!done.load()) {
      const int n = kumcat_result_count();
      if (n > 0) {
        EXPECT_NE('\0', kumcat_result_key(n - 1)[0]);
        (void)kumcat_result_outcome(n - 1);
      }
      const int u = kumcat_unmatched_count();
      if (u > 0) {
        EXPECT_EQ('f', kumcat_unmatched_name(u - 1)[0]);
      }
      kumcat_stats_t s;
      EXPECT_EQ(KUMCAT_OK, kumcat_stats(&s));
      (void)kumcat_warning_count();
      (void)kumcat_last_code();
      (void)kumcat_last_http_code();
      ++rounds;
    }
  };
  auto writer = [&] {
    const char* bin[] = {".bin"};
    const char* none[] = {"nothing-here"};
    while (!done.load()) {
      EXPECT_EQ(KUMCAT_OK, kumcat_set_max_depth(32));
      EXPECT_EQ(KUMCAT_OK, kumcat_set_video_extensions(bin, 1));
      EXPECT_EQ(KUMCAT_OK, kumcat_set_exclude_paths(none, 1));
      EXPECT_EQ(KUMCAT_OK, kumcat_set_include_paths(none, 0));
      EXPECT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://matcher.test"));
      EXPECT_EQ(KUMCAT_OK, kumcat_set_add_new_only(0));
      EXPECT_EQ(KUMCAT_OK, kumcat_set_walk_root(""));
      EXPECT_EQ(KUMCAT_OK, kumcat_notify_scan_complete("u1", "cfg1"));
      EXPECT_NE('\0', kumcat_result_json()[0]);
      (void)kumcat_set_correction("g/nothing_1", "tt1");  // no user until the scan opens
      ++writes;
    }
  };
  std::thread r(reader), w(writer);
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  done = true;
  r.join();
  w.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(1998, kumcat_result_count());
  kumcat_stats_t s = stats();
  EXPECT_EQ(666, s.added);
  EXPECT_EQ(1332, s.unmatched);
  EXPECT_EQ(0, s.errors);
}

struct DeepScan {
  int32_t rc = -1;
};

void* deep_scan(void* arg) {
  static_cast<DeepScan*>(arg)->rc = kumcat_scan("u1", "cfg1");
  return nullptr;
}

// A chain of 1,000 folders (each made by a generate entry under the one
// before) is walked to the bottom on a thread with a 256 KiB stack.
TEST_F(Threads, DeepChainOnASmallStack) {
  const int levels = 1000;
  std::string doc = R"({"name":"","generate":[)", path;
  for (int i = 1; i <= levels; ++i) {
    path += "/a";
    doc += R"({"path":")" + path + R"(","count":)" + (i == levels ? "1,\"size\":1" : "0") + "}";
    doc += i == levels ? "]}" : ",";
  }
  tree(doc);
  fake_services();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_max_depth(4096));

  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
  DeepScan ds;
  pthread_t t;
  ASSERT_EQ(0, pthread_create(&t, &attr, deep_scan, &ds));
  ASSERT_EQ(0, pthread_join(t, nullptr));
  pthread_attr_destroy(&attr);

  ASSERT_EQ(KUMCAT_OK, ds.rc) << kumcat_last_error();
  kumcat_stats_t s = stats();
  EXPECT_EQ(levels, s.depth_max);
  EXPECT_EQ(levels + 1, s.walked);
  ASSERT_EQ(1, kumcat_result_count());
  EXPECT_EQ(path.substr(1) + "/f000000.bin_1", kumcat_result_key(0));
}

}  // namespace
