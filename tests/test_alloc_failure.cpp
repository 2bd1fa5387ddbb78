// Allocation failure at every k: whole runs are repeated once for every
// allocation they make, failing exactly that one. Each run must end with a
// stated result, leak nothing (LeakSanitizer checks at exit), touch no freed
// memory (ASan), and never leave a partly written record in the vault.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "kuffa_int.h"
#include "test_host_storage.h"
#include "test_support.h"

#ifdef KUMCAT_FAULT_INJECTION

using kutest::MapVault;

namespace {

const char* k_tree =
    R"({"name":"","children":[)"
    R"({"name":"Movies","children":[{"name":"Heat 1995.mkv","size":100},)"
    R"({"name":"Unknown Thing.mp4","size":5}]},)"
    R"({"name":"TV","children":[{"name":"Show.S01E02.mkv","size":7},{"name":"Show 2x05.avi","size":8}]},)"
    R"({"name":"notes.txt","size":3},)"
    // Looked up by title and year; keyed by its id, and another entry with
    // the same id (an error, nothing written).
    R"({"name":"x.mkv","title":"Heat","year":1995,"size":4},{"name":"y.mkv","id":"item-y","size":6},)"
    R"({"name":"z.mkv","id":"item-y","size":7}],)"
    R"("generate":[{"path":"/Bulk","count":6,"folders":1,"size":9}]})";

// Scripts the simulated services and configures a complete scan.
void configure(MapVault& vault) {
  kumcat_shutdown();
  ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
  ASSERT_EQ(KUMCAT_OK, kumcat_fake_load_tree(k_tree));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", "{}"));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://matcher.test"));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential("queue-secret"));
  const char* exts[] = {".mkv", ".mp4", ".avi", ".bin"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_video_extensions(exts, 4));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Heat 1995.mkv", "tt0113277", 200));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Heat 1995", "tt0113277", 200));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("y.mkv", "tt0000400", 200));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Show.S01E02.mkv", "tt0000100"));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Show 2x05.avi", "tt0000100"));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("f000001.bin", "tt0000200", 200));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie("tt0000200", 0));
  vault.install();
  ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
}

// Runs body once without failures to count its allocations, then once for
// every k, failing the k-th. check(k, rc) judges each failing run.
template <class Setup, class Body, class Check>
long every_k(Setup setup, Body body, Check check) {
  setup();
  ku_alloc_fail_at(0);
  body();
  long total = ku_alloc_count();
  for (long k = 1; k <= total; ++k) {
    setup();
    ku_alloc_fail_at(k);
    int32_t rc = body();
    ku_alloc_fail_at(0);
    check(k, rc);
    if (::testing::Test::HasFatalFailure()) break;
  }
  kumcat_shutdown();
  return total;
}

// What a scan leaves for its host: its code, every result, the counters and
// the stored records.
struct ScanView {
  int32_t rc = 0;
  std::vector<std::string> results;
  std::string counters;
  std::map<std::string, std::string> records;
};

ScanView view_of(int32_t rc, const MapVault& vault) {
  ScanView v;
  v.rc = rc;
  for (int32_t i = 0; i < kumcat_result_count(); ++i)
    v.results.push_back(std::string(kumcat_result_key(i)) + "|" + kumcat_result_path(i) + "|" +
                        kumcat_result_imdb_id(i) + "|" + std::to_string(kumcat_result_outcome(i)) + "|" +
                        std::to_string(kumcat_result_season(i)) + "|" + std::to_string(kumcat_result_episode(i)));
  kumcat_stats_t st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(KUMCAT_OK, kumcat_stats(&st));
  const int64_t c[] = {st.walked, st.considered, st.matched,   st.unmatched,    st.added,        st.updated,
                       st.unchanged, st.errors,  st.depth_max, st.vault_writes, st.matcher_calls};
  for (int64_t x : c) v.counters += std::to_string(x) + ",";
  v.records = vault.data;
  return v;
}

// The vault key of the correction entry for item_key (user u1).
std::string correction_entry(const char* item_key) {
  char suffix[96];
  EXPECT_EQ(KUMCAT_OK, kumcat_correction_key(item_key, suffix, sizeof suffix));
  return std::string("TALVEROS_IMediaKeyVault_u1_") + suffix;
}

// Fails every allocation of the scan in turn, from the vault contents given.
// After each: the scan says out of memory, or what it left is exactly what a
// scan without a failure leaves. Either way every stored value is one that
// scan stores, or the one that was there before: no record is ever partly
// written.
void every_allocation_of(const std::map<std::string, std::string>& before, bool correction_mode) {
  MapVault* vault = nullptr;
  auto setup = [&] {
    delete vault;
    vault = new MapVault;
    vault->data = before;
    configure(*vault);
    if (correction_mode) {
      ASSERT_EQ(KUMCAT_OK, kumcat_set_correct_mode(1));
      // One correction the media-index service lists, beside the vault's.
      char hash[16];
      snprintf(hash, sizeof hash, "%d", kumcat_stable_hash_utf8("Bulk/f000003.bin_9"));
      ASSERT_EQ(KUMCAT_OK, ku_fake_set_corrections((std::string("{\"") + hash + "\":\"tt0000303\"}").c_str()));
    }
  };
  setup();
  const ScanView clean = view_of(kumcat_scan("u1", "cfg"), *vault);
  ASSERT_EQ(KUMCAT_OK, clean.rc) << kumcat_last_error();
  ASSERT_FALSE(clean.results.empty());
  long total = every_k(
      setup, [&] { return kumcat_scan("u1", "cfg"); },
      [&](long k, int32_t rc) {
        const ScanView got = view_of(rc, *vault);
        for (auto& kv : got.records) {
          auto it = clean.records.find(kv.first);
          ASSERT_NE(it, clean.records.end()) << "k=" << k << " unexpected key " << kv.first;
          auto was = before.find(kv.first);
          EXPECT_TRUE(it->second == kv.second || (was != before.end() && was->second == kv.second))
              << "k=" << k << " partial record under " << kv.first;
        }
        if (rc == KUMCAT_ERR_OOM) return;
        EXPECT_EQ(clean.rc, rc) << "k=" << k << " " << kumcat_last_error();
        EXPECT_EQ(clean.results, got.results) << "k=" << k << " rc=" << rc;
        EXPECT_EQ(clean.counters, got.counters) << "k=" << k << " rc=" << rc;
        EXPECT_EQ(clean.records, got.records) << "k=" << k << " rc=" << rc;
      });
  delete vault;
  EXPECT_GT(total, 20);
}

TEST(AllocFailure, WholeScanAtEveryAllocation) {
  every_allocation_of({}, false);
}

TEST(AllocFailure, RescanAtEveryAllocation) {
  // A rescan has its own allocation pattern (records read back and compared).
  MapVault first;
  configure(first);
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg"));
  ASSERT_FALSE(first.data.empty());
  every_allocation_of(first.data, false);
}

TEST(AllocFailure, CorrectionModeScanAtEveryAllocation) {
  // Corrections in the vault for a new file and for one with a record, and
  // in the media-index service for a third; the rest are passed over.
  MapVault first;
  configure(first);
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg"));
  std::map<std::string, std::string> before = first.data;
  before[correction_entry("Movies/Heat 1995.mkv_100")] = "tt0000301";
  before[correction_entry("Movies/Unknown Thing.mp4_5")] = "tt0000302";
  before[correction_entry("Bulk/f000003.bin_9")] = "";
  every_allocation_of(before, true);
}

TEST(AllocFailure, TreeLoadAtEveryAllocation) {
  every_k([] { kumcat_shutdown(); }, [] { return kumcat_fake_load_tree(k_tree); },
          [](long k, int32_t rc) {
            EXPECT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_INVALID_ARG || rc == KUMCAT_ERR_NO_STORAGE)
                << "k=" << k << " rc=" << rc;
            if (rc == KUMCAT_ERR_INVALID_ARG) {
              EXPECT_EQ(std::string("kuffa_fake_load_tree failed: out of memory"), kumcat_last_error())
                  << "k=" << k;
            }
          });
}

TEST(AllocFailure, ResultDocumentAtEveryAllocation) {
  MapVault vault;
  configure(vault);
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg"));
  std::string full = kumcat_result_json();
  ASSERT_FALSE(full.empty());
  ku_alloc_fail_at(0);
  (void)kumcat_result_json();
  long total = ku_alloc_count();
  ASSERT_GT(total, 0);
  for (long k = 1; k <= total; ++k) {
    ku_alloc_fail_at(k);
    std::string doc = kumcat_result_json();
    ku_alloc_fail_at(0);
    // The whole document or "", never one with a part left out.
    EXPECT_TRUE(doc.empty() || doc == full) << "k=" << k << " " << doc;
  }
  EXPECT_EQ(full, kumcat_result_json());
  kumcat_shutdown();
}

TEST(AllocFailure, NotificationAtEveryAllocation) {
  MapVault vault;
  every_k([&] { configure(vault); }, [] { return kumcat_notify_scan_complete("u1", "cfg"); },
          [](long k, int32_t rc) {
            // A simulated reply that cannot be copied is a transport failure.
            EXPECT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM || rc == KUMCAT_ERR_TRANSPORT)
                << "k=" << k << " rc=" << rc;
            EXPECT_EQ(std::string::npos, std::string(kumcat_last_url()).find("queue-secret"));
            EXPECT_EQ(std::string::npos, std::string(kumcat_last_error()).find("queue-secret"));
          });
}

}  // namespace

#else

TEST(AllocFailure, NeedsTheFaultInjectionBuild) {
  GTEST_SKIP() << "configure with -DKUMCAT_FAULT_INJECTION=ON";
}

#endif

#ifdef KUMCAT_FAULT_INJECTION
namespace {

// A scan of a host storage (pages of two, a rejected entry, an unreadable
// folder, an empty file): each failing run ends with a stated code, closes
// what it opened, and a run that completes has counted everything it left
// out, as a clean run does.
TEST(AllocFailure, HostStorageScanAtEveryAllocation) {
  using hoststore::file;
  using hoststore::folder;
  hoststore::TreeHost host;
  host.folders["/"] = {file("Heat 1995.mkv", 100), file("a/b.mkv"), folder("Locked"), folder("TV"),
                       file("empty.mkv", 0)};
  host.folders["/TV"] = {file("Show.S01E02.mkv", 7), file("\xFF.mkv"), file("Show 2x05.avi", 8)};
  host.unreadable = {"/Locked"};
  MapVault* vault = nullptr;
  auto setup = [&] {
    delete vault;
    vault = new MapVault;
    configure(*vault);
    kumcat_storage rec = host.record();
    ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", &rec));
    ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("host", nullptr));
    ASSERT_EQ(0, kuffa_set_page_size(2));
  };
  setup();
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg")) << kumcat_last_error() << " / " << kuffa_last_error();
  std::vector<int64_t> clean;
  for (int32_t r = KUMCAT_LEFT_OUT_ALL; r <= KUMCAT_LEFT_OUT_EMPTY; ++r) clean.push_back(kumcat_left_out(r));
  ASSERT_EQ((std::vector<int64_t>{3, 2, 1, 0, 0, 0, 1}), clean);

  long total = every_k(
      [&] {
        setup();
        host.opens = host.closes = 0;
      },
      [] { return kumcat_scan("u1", "cfg"); },
      [&](long k, int32_t rc) {
        EXPECT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM || rc == KUMCAT_ERR_NO_STORAGE ||
                    rc == KUMCAT_ERR_MATCHER_DOWN || rc == KUMCAT_ERR_NO_MATCH || rc == KUMCAT_ERR_HTTP)
            << "k=" << k << " rc=" << rc;
        EXPECT_EQ(host.opens, host.closes) << "k=" << k;
        if (rc != KUMCAT_OK) return;
        std::vector<int64_t> got;
        for (int32_t r = KUMCAT_LEFT_OUT_ALL; r <= KUMCAT_LEFT_OUT_EMPTY; ++r) got.push_back(kumcat_left_out(r));
        EXPECT_EQ(clean, got) << "k=" << k;
      });
  delete vault;
  EXPECT_GT(total, 20);
}

// Registering a host storage either succeeds or says out of memory, and
// leaves nothing registered then.
TEST(AllocFailure, SetStorageAtEveryAllocation) {
  hoststore::TreeHost host;
  kumcat_storage rec = host.record();
  every_k([] { kumcat_shutdown(); }, [&] { return kumcat_set_storage("host", &rec); },
          [](long k, int32_t rc) {
            EXPECT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << "k=" << k << " rc=" << rc;
            if (rc == KUMCAT_ERR_OOM) {
              EXPECT_STREQ("out of memory", kumcat_last_error()) << "k=" << k;
              EXPECT_EQ(0, kuffa_backend_count()) << "k=" << k;
            }
          });
}

// A list that cannot be copied is refused and the previous list stays.
TEST(AllocFailure, ListSetterKeepsThePreviousListOnFailure) {
  kumcat_shutdown();
  const char* old_rules[] = {"/Private/"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_exclude_paths(old_rules, 1));
  const char* rules[] = {"/Movies/Old", "TV\\Specials\\"};
  ku_alloc_fail_at(0);
  ASSERT_EQ(KUMCAT_OK, kumcat_set_exclude_paths(rules, 2));
  long total = ku_alloc_count();
  ASSERT_GE(total, 4);
  for (long k = 1; k <= total; ++k) {
    ASSERT_EQ(KUMCAT_OK, kumcat_set_exclude_paths(old_rules, 1));
    ku_alloc_fail_at(k);
    int32_t rc = kumcat_set_exclude_paths(rules, 2);
    ku_alloc_fail_at(0);
    ASSERT_EQ(KUMCAT_ERR_OOM, rc) << "k=" << k;
    EXPECT_STREQ("oom copying list", kumcat_last_error());
    EXPECT_EQ(0, ku_path_included("Private/x.mkv", 0)) << "k=" << k;
    EXPECT_EQ(1, ku_path_included("Movies/Old/x.mkv", 0)) << "k=" << k;
  }
  kumcat_shutdown();
}

}  // namespace
#endif
