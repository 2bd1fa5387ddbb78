// Simulation switches, cancel and shutdown, including shutdown while a scan
// runs in another thread and from inside the scan's own callbacks.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/ku_state.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "kuffa_int.h"
#include "test_support.h"

using kutest::LibraryTest;
using kutest::LogCapture;
using kutest::MapVault;
using kutest::ScriptedTransport;

namespace {

// Drives scans through kumcat over a tree of three small files and checks what cancel and shutdown
// do to them. configure_fake sets up what a scan needs here: transport, tree, backend, matcher
// host, vault and armed writes. Shutdown takes that setup away, so a test must configure again
// before the next scan can succeed. A shutdown from another thread waits for the running scan,
// while one from a scan's own callback is put off until the scan returns.
const char* k_tree =
    R"({"name":"","children":[{"name":"a.mkv","size":10},{"name":"b.mkv","size":20},)"
    R"({"name":"c.mkv","size":30}]})";

class Lifecycle : public LibraryTest {
 protected:
  MapVault vault;
  void configure_fake() {
    ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
    ASSERT_EQ(KUMCAT_OK, kumcat_fake_load_tree(k_tree));
    ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", "{}"));
    ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://matcher.test"));
    vault.install();
    ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
  }
};

TEST_F(Lifecycle, UseFakeMeetsTransportAndStoragePreconditions) {
  ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", nullptr));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://matcher.test"));
  // Transport, backend and matcher host are set, so the missing vault is what stops the scan.
  EXPECT_EQ(KUMCAT_ERR_NO_VAULT, kumcat_scan("u", "c"));
  ku_guard g;
  EXPECT_EQ(1, kumcat_state.io_mode);
}

TEST_F(Lifecycle, LoadTreeRefusals) {
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_fake_load_tree(""));
  EXPECT_STREQ("null tree json", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_fake_load_tree(nullptr));
  EXPECT_STREQ("null tree json", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_fake_load_tree("not json"));
  EXPECT_STREQ("kuffa_fake_load_tree failed: fake tree: not JSON", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_fake_load_tree("[1]"));
  EXPECT_STREQ("kuffa_fake_load_tree failed: fake tree: node is not an object", kumcat_last_error());
  // Values the tree would hold as another value, and a folder the walk
  // could never list, are refused before any scan.
  const char* const refused[][2] = {
      {R"({"name":"","children":[{"name":"w.mkv","year":4294969296}]})",
       R"(kuffa_fake_load_tree failed: fake tree: "year" is out of range at /w.mkv)"},
      {R"({"name":"","children":[{"name":"a.mkv\u0000.txt","size":1}]})",
       R"(kuffa_fake_load_tree failed: fake tree: "name" holds a NUL byte at /a.mkv)"},
      {R"({"name":"","children":[{"name":"TV","path":"/Series","children":[{"name":"s.mkv"}]}]})",
       R"(kuffa_fake_load_tree failed: fake tree: folder at /TV has a "path" the walk cannot list)"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_fake_load_tree(r[0])) << r[0];
    EXPECT_STREQ(r[1], kumcat_last_error());
  }
  ku_guard g;
  EXPECT_EQ(-1, kumcat_state.io_mode);  // loading a tree does not pick the transport
}

TEST_F(Lifecycle, ShutdownUnregistersTheFakeBackendAndIsRepeatable) {
  ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
  EXPECT_NE(nullptr, kuffa__find("fake"));
  kumcat_shutdown();
  kumcat_shutdown();
  EXPECT_EQ(nullptr, kuffa__find("fake"));
  EXPECT_EQ(KUMCAT_OK, kumcat_set_max_depth(5));
}

TEST_F(Lifecycle, CancelStaysInForceUntilShutdown) {
  configure_fake();
  kumcat_cancel();
  // The first refused scan does not use up the cancel, so the second is refused as well.
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u", "c"));
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u", "c"));
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_last_code());
  kumcat_shutdown();
  configure_fake();
  EXPECT_EQ(KUMCAT_OK, kumcat_scan("u", "c"));
  EXPECT_EQ(3, kumcat_result_count());
}

// A host transport that blocks the scan in its first request until released.
struct BlockingTransport : ScriptedTransport {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
  BlockingTransport() {
    // Runs on the scanning thread: entered tells the test that a scan is under way, release lets
    // the request finish, and left records that it did.
    answer = [this](const std::string&) {
      entered = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      left = true;
      return Answer{0, 404, "", false, ""};
    };
  }
};

TEST_F(Lifecycle, ShutdownFromAnotherThreadCancelsAndWaitsForTheScan) {
  configure_fake();
  BlockingTransport io;
  io.install();
  std::atomic<int32_t> rc{1};
  std::thread scanner([&] { rc = kumcat_scan("u", "c"); });
  while (!io.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    kumcat_shutdown();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A waiting shutdown cannot finish before release, so the sleep cannot make this fail by bad
  // luck. EXPECT lets the test go on to the joins; returning with joinable threads would terminate
  // the process.
  EXPECT_FALSE(stopped);  // shutdown is waiting for the scan
  io.release = true;
  stopper.join();
  EXPECT_TRUE(io.left);  // the scan's request had returned before the reset
  scanner.join();
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, rc.load());
  ku_guard g;
  EXPECT_EQ(-1, kumcat_state.io_mode);
  // The interrupted scan reported the cancel, and the reset then cleared it, so it does not carry
  // over to a later scan.
  EXPECT_EQ(0, kumcat_state.cancelled);
  EXPECT_EQ(nullptr, kumcat_state.results);
}

enum class Hook { Logger, Transport, Vault };

class ShutdownInsideCallback : public Lifecycle, public ::testing::WithParamInterface<Hook> {};

// Waiting here would deadlock, as the callback runs inside the very scan it would wait for;
// shutdown therefore only cancels at first.
TEST_P(ShutdownInsideCallback, IsDeferredUntilTheScanReturns) {
  configure_fake();
  LogCapture log;
  ScriptedTransport io;
  bool called = false;
  auto stop_once = [&] {
    if (!called) {
      // Set before the shutdown call, so a callback triggered by it would not enter again.
      called = true;
      kumcat_shutdown();
    }
  };
  switch (GetParam()) {
    case Hook::Logger:
      log.hook = [&](const char* line) {
        // rfind with position 0 tests for a prefix.
        if (std::string(line).rfind("scan start", 0) == 0) stop_once();
      };
      log.install();
      break;
    case Hook::Transport:
      io.answer = [&](const std::string&) {
        stop_once();
        return ScriptedTransport::Answer{0, 404, "", false, ""};
      };
      io.install();
      break;
    case Hook::Vault:
      vault.on_get = stop_once;
      io.answer = [](const std::string&) { return ScriptedTransport::Answer{0, 404, "", false, ""}; };
      io.install();
      break;
  }
  int32_t rc = kumcat_scan("u", "c");
  EXPECT_TRUE(called);
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, rc);
  ku_guard g;
  EXPECT_EQ(-1, kumcat_state.io_mode);  // the reset ran when the scan returned
  EXPECT_EQ(0, kumcat_state.have_vault);
  EXPECT_EQ(nullptr, kumcat_state.logger);
}

// A new Hook value needs its own case in the switch and an entry here, or it does not run.
INSTANTIATE_TEST_SUITE_P(Callbacks, ShutdownInsideCallback,
                         ::testing::Values(Hook::Logger, Hook::Transport, Hook::Vault));

}  // namespace
