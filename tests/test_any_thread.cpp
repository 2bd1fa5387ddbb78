// Any thread, any time: every export that is legal during a scan, called in
// tight loops from other threads while a 20,000-file scan runs; the texts a
// thread was given stay whole until it asks again; calls that would replace
// what the scan reads are refused while it runs, also from its callbacks.
#include <yyjson.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ku_state.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;

const char k_refused[] = "refused while a scan is running";

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool all_digits(const std::string& s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// f000123.bin
bool file_name_ok(const std::string& s) {
  return s.size() == 11 && s[0] == 'f' && all_digits(s, 1, 6) && s.compare(7, 4, ".bin") == 0;
}
// g07/f000123.bin_1
bool key_ok(const std::string& s) {
  return s.size() == 17 && s[0] == 'g' && all_digits(s, 1, 2) && s[3] == '/' && file_name_ok(s.substr(4, 11)) &&
         s.compare(15, 2, "_1") == 0;
}
bool imdb_ok(const std::string& s) { return s.empty() || (starts_with(s, "tt") && all_digits(s, 2, s.size() - 2)); }
// Every request goes to an https origin; the queue credential never shows.
bool url_ok(const std::string& s) {
  if (s.empty()) return true;  // before the first request has returned
  if (!starts_with(s, "https://") || s.find("qsecret") != std::string::npos) return false;
  size_t pw = s.find("password=");
  return pw == std::string::npos || s.compare(pw, 12, "password=***") == 0;
}
// cycle detected at g07/x
bool warning_ok(const std::string& s) {
  return s.size() == 23 && starts_with(s, "cycle detected at g") && all_digits(s, 19, 2) && s.compare(21, 2, "/x") == 0;
}

// The result document: valid JSON whose results all have the shape above.
// Returns the number of results, or -1.
int document_results(const std::string& text) {
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  if (!doc) return -1;
  int n = -1;
  yyjson_val* root = yyjson_doc_get_root(doc);
  yyjson_val* res = yyjson_obj_get(root, "results");
  if (yyjson_is_arr(res) && yyjson_is_obj(yyjson_obj_get(root, "stats")) &&
      yyjson_is_arr(yyjson_obj_get(root, "warnings"))) {
    n = static_cast<int>(yyjson_arr_size(res));
    size_t idx, max;
    yyjson_val* r;
    yyjson_arr_foreach(res, idx, max, r) {
      const char* key = yyjson_get_str(yyjson_obj_get(r, "key"));
      const char* path = yyjson_get_str(yyjson_obj_get(r, "path"));
      if (!key || !key_ok(key) || !path || !file_name_ok(path)) n = -1;
    }
  }
  yyjson_doc_free(doc);
  return n;
}

constexpr int kFolders = 20;
constexpr int kPerFolder = 1000;
constexpr int kFiles = kFolders * kPerFolder;

// Folders g00..g19 of 1,000 generated files each; every folder also holds two
// subfolders named x, so the walk adds one cycle warning per folder as it
// goes.
std::string stress_tree() {
  std::string doc = R"({"name":"","children":[)";
  for (int f = 0; f < kFolders; ++f) {
    char e[128];
    snprintf(e, sizeof e, R"(%s{"name":"g%02d","children":[{"name":"x","children":[]},{"name":"x","children":[]}]})",
             f ? "," : "", f);
    doc += e;
  }
  doc += R"(],"generate":[)";
  for (int f = 0; f < kFolders; ++f) {
    char e[96];
    snprintf(e, sizeof e, R"(%s{"path":"/g%02d","count":%d,"size":1})", f ? "," : "", f, kPerFolder);
    doc += e;
  }
  return doc + "]}";
}

// Keeps every worker's calls inside the scan: the workers start when the
// scan's first request arrives (which waits until each has made its calls
// once), and the scan's summary line waits until each has stopped.
struct ScanWindow {
  int workers = 0;
  std::atomic<bool> running{false}, stop{false};
  std::atomic<int> started{0}, stopped{0};

  void on_request() {
    if (running.exchange(true)) return;
    while (started.load() < workers) std::this_thread::yield();
  }
  void on_summary() {
    stop = true;
    while (stopped.load() < workers) std::this_thread::yield();
  }
  std::thread worker(std::function<void(int)> round) {
    ++workers;
    return std::thread([this, round] {
      while (!running.load()) std::this_thread::yield();
      int i = 0;
      round(i++);
      ++started;
      while (!stop.load()) round(i++);
      ++stopped;
    });
  }
};

class AnyThread : public ScanTest {
 protected:
  ServiceTransport host;
  void SetUp() override {
    ScanTest::SetUp();
    const char* bin[] = {".bin"};
    ASSERT_EQ(KUMCAT_OK, kumcat_set_video_extensions(bin, 1));
  }
};

TEST_F(AnyThread, EveryScanSafeExportWhileAScanReplacesTheValues) {
  tree(stress_tree());
  for (int i = 0; i < kPerFolder; i += 2) {
    char name[32];
    snprintf(name, sizeof name, "f%06d.bin", i);
    host.movies[name] = "tt" + std::to_string(1000000 + i);
  }
  ScanWindow win;
  host.answer = [&](const std::string& url) {
    win.on_request();
    return host.route(url);
  };
  host.install();
  log.hook = [&](const char* line) {
    if (starts_with(line, "scan done") || starts_with(line, "scan ended")) win.on_summary();
  };
  kumcat_vault vault_rec = vault.record();

  std::vector<std::thread> threads;
  // Diagnostics: each text whole and of its shape; a text held while the
  // scan replaces the value stays as it was.
  threads.push_back(win.worker([&](int round) {
    std::string e = kumcat_last_error();
    EXPECT_TRUE(e.empty() || e == k_refused || e == "before" || e == "another scan is running" || e == "null stats" ||
                e == "max depth must be 1..4096 (got 0)" ||
                e == "this build has no libcurl backend (KUMCAT_NO_CURL)")
        << e;
    const char* held = kumcat_last_url();
    const std::string copy = held;
    EXPECT_TRUE(url_ok(copy)) << copy;
    // The first round runs while the scan waits for it: it cannot wait for
    // the scan in turn.
    const int lookups = host.lookups.load();
    do {
      const int n = kumcat_warning_count();
      if (n > 0) {
        std::string w = kumcat_warning(n - 1);
        EXPECT_TRUE(warning_ok(w)) << w;
      }
      EXPECT_STREQ("", kumcat_warning(INT32_MAX));
      EXPECT_STREQ("", kumcat_warning(-1));
      (void)kumcat_last_code();
      int64_t http = kumcat_last_http_code();
      EXPECT_TRUE(http == 0 || http == 200 || http == 404) << http;
      (void)kumcat_last_error();
    } while (round > 0 && !win.stop.load() && host.lookups.load() < lookups + 2);
    EXPECT_EQ(copy, std::string(held));  // replaced meanwhile, still whole
  }));
  // Results and statistics by index while they are added.
  threads.push_back(win.worker([&](int round) {
    const int n = kumcat_result_count();
    for (int i : {n - 1, n > 0 ? (round * 7919) % n : 0, 0, -1, INT32_MAX}) {
      std::string key = kumcat_result_key(i), path = kumcat_result_path(i), imdb = kumcat_result_imdb_id(i);
      const int outcome = kumcat_result_outcome(i);
      if (i < 0 || i == INT32_MAX) {
        EXPECT_TRUE(key.empty() && path.empty() && imdb.empty() && outcome == 0) << i;
        continue;
      }
      if (n == 0) continue;  // index 0 may or may not have arrived meanwhile
      EXPECT_TRUE(key_ok(key)) << key;
      EXPECT_EQ(key.substr(4, 11), path);
      EXPECT_TRUE(imdb_ok(imdb)) << imdb;
      EXPECT_TRUE(outcome == KUMCAT_OUTCOME_ADDED || outcome == KUMCAT_OUTCOME_UNMATCHED) << outcome;
      (void)kumcat_result_season(i);
      (void)kumcat_result_episode(i);
    }
    const int u = kumcat_unmatched_count();
    if (u > 0) {
      std::string name = kumcat_unmatched_name(u - 1);
      EXPECT_TRUE(file_name_ok(name) && (name[6] - '0') % 2 == 1) << name;
    }
    kumcat_stats_t s;
    EXPECT_EQ(KUMCAT_OK, kumcat_stats(&s));
    // The saved counters read zero while the walk runs, then its totals (every
    // file, folder g and folder x).
    EXPECT_TRUE(s.walked == 0 || s.walked == kFiles + 3 * kFolders) << s.walked;
  }));
  // The result document grows and always parses.
  int last_doc = 0;
  threads.push_back(win.worker([&](int) {
    const int n = document_results(kumcat_result_json());
    EXPECT_GE(n, last_doc);
    last_doc = n;
  }));
  // Setters (to the values in force), key formatters, corrections, the
  // notification, calls that fail, and the calls refused during a scan.
  const std::string tree_json = stress_tree();
  threads.push_back(win.worker([&](int) {
    const char* bin[] = {".bin"};
    const char* none[] = {"nothing-here"};
    EXPECT_EQ(KUMCAT_OK, kumcat_set_max_depth(32));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_video_extensions(bin, 1));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_exclude_paths(none, 1));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_include_paths(none, 0));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://matcher.test"));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_queue_credential("qsecret"));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_add_new_only(0));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_correct_mode(0));
    EXPECT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_walk_root(""));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_backend("fake", nullptr));
    EXPECT_EQ(KUMCAT_OK, kumcat_set_vault(&vault_rec));
    kumcat_set_io(&host.io);
    kumcat_set_logger(&LogCapture::cb, &log);

    char key[64], vkey[64], ckey[64];
    EXPECT_EQ(KUMCAT_OK, kumcat_derive_key("g00/other.bin", 7, key, sizeof key));
    EXPECT_STREQ("g00/other.bin_7", key);
    EXPECT_EQ(KUMCAT_OK, kumcat_vault_key(key, vkey, sizeof vkey));
    EXPECT_TRUE(starts_with(vkey, "MatchedIMDbId_")) << vkey;
    EXPECT_EQ(KUMCAT_OK, kumcat_correction_key(key, ckey, sizeof ckey));
    EXPECT_EQ(std::string("CorrectIMDbId_") + (vkey + 14), ckey);
    EXPECT_EQ(KUMCAT_OK, kumcat_set_correction(key, "tt7"));
    EXPECT_EQ(KUMCAT_OK, kumcat_notify_scan_complete("u1", "cfg1"));

    // Only this thread records errors, so each message can be read back.
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_max_depth(0));
    EXPECT_STREQ("max depth must be 1..4096 (got 0)", kumcat_last_error());
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_stats(nullptr));
    EXPECT_EQ(KUMCAT_ERR_NO_IO, kumcat_use_curl());
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_scan("u2", "cfg2"));
    EXPECT_STREQ("another scan is running", kumcat_last_error());

    const std::vector<std::pair<const char*, std::function<int32_t()>>> refused = {
        {"use_fake", [] { return kumcat_use_fake(); }},
        {"fake_load_tree", [&] { return kumcat_fake_load_tree(tree_json.c_str()); }},
        {"set_matcher", [] { return ku_fake_set_matcher("f000001.bin", "tt9", 200); }},
        {"set_tvshow", [] { return ku_fake_set_tvshow("f000001.bin", "tt9"); }},
        {"set_ismovie", [] { return ku_fake_set_ismovie("tt9", 0); }},
        {"fail_matcher", [] { return ku_fake_fail_matcher("transport"); }},
        {"set_corrections", [] { return ku_fake_set_corrections("{}"); }},
        {"set_indexed", [] { return ku_fake_set_indexed("[]"); }},
        {"vault_seed", [] { return ku_fake_vault_seed("k", "v"); }},
    };
    for (auto& c : refused) {
      ku_set_error("before");
      EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, c.second()) << c.first;
      EXPECT_STREQ(k_refused, kumcat_last_error()) << c.first;
    }
    ku_set_error("before");
    ku_fake_reset();
    EXPECT_STREQ(k_refused, kumcat_last_error());
    // The scan runs over the host transport: the simulated services see
    // nothing, and their counters may be read at any time.
    EXPECT_EQ(0, ku_fake_matcher_calls());
    EXPECT_EQ(0, ku_fake_queue_calls());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(0, ku_fake_vault_calls(k));
  }));

  const int32_t rc = kumcat_scan("u1", "cfg1");
  win.running = true;  // releases the workers should the scan never have asked
  win.stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(KUMCAT_OK, rc) << kumcat_last_error();

  // Every worker ran inside the scan, and the scan was not disturbed.
  EXPECT_EQ(win.workers, win.started.load());
  EXPECT_EQ(kFiles, document_results(kumcat_result_json()));
  ASSERT_EQ(kFiles, kumcat_result_count());
  kumcat_stats_t s = stats();
  EXPECT_EQ(kFiles / 2, s.added);
  EXPECT_EQ(kFiles / 2, s.unmatched);
  EXPECT_EQ(kFolders, s.errors);  // one cycle per folder
  EXPECT_EQ(kFolders, kumcat_warning_count());
  EXPECT_EQ(kFiles, host.lookups.load());
  {
    ku_guard g;
    EXPECT_EQ(0, kumcat_state.io_mode) << "kumcat_use_fake was refused";
  }
  // The refused route and fault were not stored.
  ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
  int32_t tv = 0;
  char* id = nullptr;
  EXPECT_EQ(KUMCAT_ERR_NO_MATCH, ku_match_file("f000001.bin", &tv, &id));
  free(id);
}

// The rule for returned texts: what a thread was given stays whole until it
// calls the same function again (or kumcat_shutdown), whatever other threads
// and scans do meanwhile; on one thread, the result texts of a scan all stay
// valid until the next scan.
TEST_F(AnyThread, ReturnedTextsOutliveTheValuesThatReplacedThem) {
  const std::string tree_a = R"({"name":"","children":[{"name":"a","children":[)"
                             R"({"name":"one.bin","size":1},{"name":"two.bin","size":2}]},)"
                             R"({"name":"a","children":[]}]})";
  tree(tree_a);
  host.movies["two.bin"] = "tt0000002";
  host.install();
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  ASSERT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_max_depth(0));

  // One thread: both result texts of the same scan stay valid together.
  const char* k0 = kumcat_result_key(0);
  const char* k1 = kumcat_result_key(1);
  EXPECT_STREQ("a/one.bin_1", k0);
  EXPECT_STREQ("a/two.bin_2", k1);

  struct Held {
    Held(std::string n, std::function<const char*()> c) : name(std::move(n)), call(std::move(c)) {}
    std::string name;
    std::function<const char*()> call;
    const char* text = nullptr;
    std::string copy;
  };
  std::vector<Held> held = {
      {"last_error", [] { return kumcat_last_error(); }},
      {"last_url", [] { return kumcat_last_url(); }},
      {"warning", [] { return kumcat_warning(0); }},
      {"result_key", [] { return kumcat_result_key(1); }},
      {"result_path", [] { return kumcat_result_path(1); }},
      {"result_imdb_id", [] { return kumcat_result_imdb_id(1); }},
      {"unmatched_name", [] { return kumcat_unmatched_name(0); }},
      {"result_json", [] { return kumcat_result_json(); }},
  };
  std::atomic<int> step{0};
  std::thread reader([&] {
    for (auto& h : held) {
      h.text = h.call();
      h.copy = h.text;
    }
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    for (auto& h : held) {
      EXPECT_EQ(h.copy, std::string(h.text)) << h.name;
    }
    for (auto& h : held) {  // asking again gives the values after the shutdown
      if (h.name != "result_json") {
        EXPECT_STREQ("", h.call()) << h.name;
      }
    }
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ("max depth must be 1..4096 (got 0)", held[0].copy);
  EXPECT_EQ("a/two.bin_2", held[3].copy);
  EXPECT_EQ("one.bin", held[6].copy);

  // Another scan replaces the results, the URL and the warnings' owner; a new
  // error replaces the message; the host polls the document again.
  tree(R"({"name":"","children":[{"name":"b","children":[{"name":"three.bin","size":3},)"
       R"({"name":"four.bin","size":4}]},{"name":"b","children":[]}]})");
  host.movies["four.bin"] = "tt0000002";
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  ASSERT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_stats(nullptr));
  EXPECT_STREQ("b/four.bin_4", kumcat_result_key(1));
  // On this thread the first scan's texts stayed valid across the scan, until
  // kumcat_result_key was asked again above.
  EXPECT_STREQ("a/one.bin_1", k0);
  EXPECT_STREQ("a/two.bin_2", k1);
  // A warning is replaced only by kumcat_shutdown, which leaves the reader's
  // texts alone too.
  kumcat_shutdown();
  step = 2;
  reader.join();
}

// The document rule: one document at a time, freed by the next call of
// kumcat_result_json; a scan never frees it.
TEST_F(AnyThread, ResultDocumentLivesUntilTheNextCall) {
  tree(R"({"name":"","children":[{"name":"one.bin","size":1}]})");
  host.install();
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  const char* doc = kumcat_result_json();
  const std::string copy = doc;
  EXPECT_NE(std::string::npos, copy.find("\"key\":\"one.bin_1\""));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  kumcat_shutdown();
  EXPECT_EQ(copy, std::string(doc));
  EXPECT_EQ(std::string::npos, std::string(kumcat_result_json()).find("one.bin"));
}

// A thread's holds go when it exits: the text it was given is then held by
// the state alone.
TEST_F(AnyThread, AThreadsHoldsGoWhenItExits) {
  ku_set_error("held");
  std::atomic<int> step{0};
  std::thread t([&] {
    EXPECT_STREQ("held", kumcat_last_error());
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  {
    ku_guard g;
    EXPECT_EQ(2, kumcat_state.last_error->refs.load());
  }
  step = 2;
  t.join();
  ku_guard g;
  EXPECT_EQ(1, kumcat_state.last_error->refs.load());
}

// A scan asked for while a guarded call runs starts only once it has ended.
TEST_F(AnyThread, AScanWaitsForAGuardedCall) {
  tree(R"({"name":"","children":[{"name":"one.bin","size":1}]})");
  std::atomic<bool> guarded{true}, calling{false};
  host.answer = [&](const std::string& url) {
    EXPECT_FALSE(guarded.load()) << "the scan ran inside the guarded call";
    return host.route(url);
  };
  host.install();
  auto* guard = new ku_no_scan_guard;
  ASSERT_FALSE(guard->refused());
  std::atomic<int32_t> rc{1};
  std::thread scanner([&] {
    calling = true;
    rc = kumcat_scan("u1", "cfg1");
  });
  while (!calling.load()) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  guarded = false;
  delete guard;
  scanner.join();
  EXPECT_EQ(KUMCAT_OK, rc.load()) << kumcat_last_error();
  EXPECT_EQ(1, kumcat_result_count());
}

// The calls that would replace what a running scan reads, made from inside
// the scan's vault callback: each is refused with the one message and changes
// nothing; the scan goes on. Meanwhile another thread reads the simulated
// services' counters.
TEST_F(AnyThread, ControlsAreRefusedFromInsideTheScan) {
  tree(R"({"name":"","generate":[{"path":"/g","count":300,"size":1}]})");
  fake_services();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("f000001.bin", "tt0000001", 200));
  ASSERT_EQ(KUMCAT_OK, ku_fake_vault_seed("seeded", "1"));

  std::atomic<bool> in_scan{false}, done{false};
  std::atomic<int> counter_reads{0};
  std::thread counters([&] {
    while (!in_scan.load()) std::this_thread::yield();
    int last = 0;
    while (!done.load()) {
      const int now = ku_fake_matcher_calls();
      EXPECT_GE(now, last);
      last = now;
      EXPECT_LE(ku_fake_queue_calls(), 1);  // the scan's own message comes last
      EXPECT_EQ(1, ku_fake_vault_calls(1));
      ++counter_reads;
    }
  });

  struct Row {
    const char* what;
    std::function<int32_t()> call;
  };
  const std::vector<Row> rows = {
      {"kumcat_use_fake", [] { return kumcat_use_fake(); }},
      {"kumcat_fake_load_tree", [] { return kumcat_fake_load_tree(R"({"name":"","children":[]})"); }},
      {"ku_fake_set_matcher", [] { return ku_fake_set_matcher("f000002.bin", "tt0000002", 200); }},
      {"ku_fake_set_tvshow", [] { return ku_fake_set_tvshow("f000003.bin", "tt0000003"); }},
      {"ku_fake_set_ismovie", [] { return ku_fake_set_ismovie("tt0000001", 0); }},
      {"ku_fake_fail_matcher", [] { return ku_fake_fail_matcher("transport"); }},
      {"ku_fake_set_corrections", [] { return ku_fake_set_corrections("{\"1\":\"tt1\"}"); }},
      {"ku_fake_set_indexed", [] { return ku_fake_set_indexed("[\"x\"]"); }},
      {"ku_fake_vault_seed", [] { return ku_fake_vault_seed("k", "v"); }},
      {"ku_fake_reset", [] {
         ku_fake_reset();
         return KUMCAT_ERR_INVALID_ARG;
       }},
  };
  int gets = 0;
  vault.on_get = [&] {
    if (++gets != 5) return;  // a few files in
    for (const Row& r : rows) {
      ku_set_error("before");
      EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, r.call()) << r.what;
      EXPECT_STREQ(k_refused, kumcat_last_error()) << r.what;
    }
    // A scan asked for from inside the scan is refused as well.
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_scan("u2", "cfg2"));
    EXPECT_STREQ("another scan is running", kumcat_last_error());
    in_scan = true;
    while (counter_reads.load() < 3) std::this_thread::yield();
  };
  const int32_t rc = kumcat_scan("u1", "cfg1");
  in_scan = true;
  done = true;
  counters.join();
  ASSERT_EQ(KUMCAT_OK, rc) << kumcat_last_error();

  // The tree, the routes, the answers and the store are those of before.
  ASSERT_EQ(300, kumcat_result_count());
  kumcat_stats_t s = stats();
  EXPECT_EQ(1, s.added) << "only f000001.bin has a route";
  EXPECT_EQ(299, s.unmatched);
  EXPECT_EQ(0, s.errors);
  EXPECT_EQ(1, ku_fake_vault_calls(1)) << "one seed, before the scan";
  EXPECT_GT(ku_fake_matcher_calls(), 300) << "the counters were not reset";
  EXPECT_EQ(1, ku_fake_queue_calls());
  EXPECT_STREQ("tt0000001", kumcat_result_imdb_id(1));
  // After the scan the same calls work again.
  EXPECT_EQ(KUMCAT_OK, ku_fake_set_ismovie("tt0000001", 0));
  ku_fake_reset();
  EXPECT_EQ(0, ku_fake_matcher_calls());
}

// Outside a scan the simulated services' controls may run on one thread
// while another sends scan-completed messages through them: every message
// sees the fault either set or not, and the last control decides the next
// message's answer.
TEST_F(AnyThread, FakeControlsAndTheScanCompletedMessageOnTwoThreads) {
  fake_services();
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::thread controls([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(KUMCAT_OK, ku_fake_fail_matcher("503"));
      ku_fake_reset();
      if (i % 100 == 0) {
        EXPECT_EQ(KUMCAT_OK, kumcat_use_fake());
      }
    }
    stop = true;
  });
  int sent = 0, halted = 0;
  while (!stop.load() || sent + halted == 0) {
    const int32_t rc = kumcat_notify_scan_complete("u1", "cfg1");
    if (rc == KUMCAT_OK) {
      ++sent;
    } else if (rc == KUMCAT_ERR_MATCHER_DOWN) {
      ++halted;
    } else {
      ADD_FAILURE() << "notify gave " << rc << ": " << kumcat_last_error();
    }
  }
  controls.join();

  EXPECT_EQ(KUMCAT_OK, ku_fake_fail_matcher("503"));
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, kumcat_notify_scan_complete("u1", "cfg1"));
  EXPECT_EQ(503, kumcat_last_http_code());
  ku_fake_reset();
  EXPECT_EQ(KUMCAT_OK, kumcat_notify_scan_complete("u1", "cfg1"));
  EXPECT_EQ(1, ku_fake_queue_calls());
}

}  // namespace
