// Fixtures for whole-scan tests: a configured library over the simulated
// tree, a host transport that answers like the services, and readers for the
// results, warnings, counters and stored records.
#ifndef KU_TEST_SCAN_FIXTURE_H
#define KU_TEST_SCAN_FIXTURE_H

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kuffa_int.h"
#include "test_support.h"

namespace scantest {

using kutest::LibraryTest;
using kutest::LogCapture;
using kutest::MapVault;
using kutest::ScriptedTransport;

inline std::string url_param(const std::string& url, const std::string& key) {
  size_t p = url.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = url.find('&', p);
  std::string raw = url.substr(p, e == std::string::npos ? std::string::npos : e - p);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// A host transport that answers the way the services do: title lookups from
// name routes, is-movie from a set of ids that are not movies (every other id
// is a movie), the media-index downloads from two bodies, and the queue.
struct ServiceTransport : ScriptedTransport {
  std::map<std::string, std::string> movies;  // lookup name -> id
  std::map<std::string, std::string> shows;   // lookup name -> id, marked TV
  std::set<std::string> not_movies;
  std::string corrections = "{}";
  std::string indexed = "[]";
  long lookup_status = 0;  // non-zero: every lookup answers this status
  std::atomic<int> lookups{0}, movie_checks{0}, queue{0};

  ServiceTransport() {
    answer = [this](const std::string& url) { return route(url); };
  }
  Answer route(const std::string& url) {
    Answer a;
    if (url.find("/api/AAA/IsMovie?imdbId=") != std::string::npos) {
      ++movie_checks;
      a.body = not_movies.count(url_param(url, "imdbId=")) ? "false" : "true";
    } else if (url.find("/api/MediaIndex/Corrections") != std::string::npos) {
      a.body = corrections;
    } else if (url.find("/api/MediaIndex/Find?") != std::string::npos) {
      a.body = indexed;
    } else if (url.find("/api/AAA/SendMessageQueue?") != std::string::npos) {
      ++queue;
    } else if (url.find("/api/lookup?id=") != std::string::npos) {
      ++lookups;
      if (lookup_status) {
        a.status = lookup_status;
        a.body = "error";
        return a;
      }
      std::string name = url_param(url, "id=");
      auto m = movies.find(name);
      auto s = shows.find(name);
      if (m != movies.end())
        a.body = "{\"imDbId\":\"" + m->second + "\",\"title\":\"t\",\"isTVShow\":false}";
      else if (s != shows.end())
        a.body = "{\"imDbId\":\"" + s->second + "\",\"title\":\"t\",\"isTVShow\":true}";
      else
        a.status = 404;
    } else {
      a.status = 404;
    }
    return a;
  }
};

struct Result {
  std::string key, path, imdb;
  int outcome, season, episode;
  bool operator==(const Result& o) const {
    return key == o.key && path == o.path && imdb == o.imdb && outcome == o.outcome &&
           season == o.season && episode == o.episode;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "{" << r.key << "," << r.path << "," << r.imdb << "," << r.outcome << ","
            << r.season << "," << r.episode << "}";
}

// A library configured for a scan of the simulated tree "fake": vault,
// logger, matcher host, queue credential, armed writes. Each test loads its
// tree and chooses the simulated services or a host transport.
class ScanTest : public LibraryTest {
 protected:
  MapVault vault;
  LogCapture log;

  void SetUp() override {
    LibraryTest::SetUp();
    // The simulated tree keeps its faults and counters across a reset.
    ASSERT_EQ(0, kuffa_fake_set_fault(0, 0));
    vault.install();
    log.install();
    ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://matcher.test"));
    ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential("qsecret"));
    ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
    ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", nullptr));
  }

  void tree(const std::string& json) {
    ASSERT_EQ(KUMCAT_OK, kumcat_fake_load_tree(json.c_str())) << kumcat_last_error();
  }
  void fake_services() { ASSERT_EQ(KUMCAT_OK, kumcat_use_fake()); }

  static std::string record_key(const std::string& item_key, const std::string& user = "u1") {
    char suffix[64];
    EXPECT_EQ(KUMCAT_OK, kumcat_vault_key(item_key.c_str(), suffix, sizeof suffix));
    return "TALVEROS_IMediaKeyVault_" + user + "_" + suffix;
  }
  static std::string correction_key(const std::string& item_key, const std::string& user = "u1") {
    char suffix[64];
    EXPECT_EQ(KUMCAT_OK, kumcat_correction_key(item_key.c_str(), suffix, sizeof suffix));
    return "TALVEROS_IMediaKeyVault_" + user + "_" + suffix;
  }
  // The stored record of an item key, or "<none>".
  std::string record(const std::string& item_key, const std::string& user = "u1") {
    std::lock_guard<std::mutex> g(vault.mu);
    auto it = vault.data.find(record_key(item_key, user));
    return it == vault.data.end() ? "<none>" : it->second;
  }
  void put(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(vault.mu);
    vault.data[key] = value;
  }

  static std::vector<Result> results() {
    std::vector<Result> r;
    for (int i = 0; i < kumcat_result_count(); ++i)
      r.push_back({kumcat_result_key(i), kumcat_result_path(i), kumcat_result_imdb_id(i),
                   kumcat_result_outcome(i), kumcat_result_season(i), kumcat_result_episode(i)});
    return r;
  }
  static std::vector<std::string> warnings() {
    std::vector<std::string> w;
    for (int i = 0; i < kumcat_warning_count(); ++i) w.push_back(kumcat_warning(i));
    return w;
  }
  static kumcat_stats_t stats() {
    kumcat_stats_t s;
    memset(&s, 0, sizeof s);
    EXPECT_EQ(KUMCAT_OK, kumcat_stats(&s));
    return s;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(log.mu);
    return log.lines;
  }
};

}  // namespace scantest

#endif
