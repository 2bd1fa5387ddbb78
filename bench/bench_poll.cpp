// What a polling reader costs a scan: a 1,000,000-file scan (the host of
// bench_host.h) run side by side without and with a second thread that calls
// kumcat_result_json every 100 ms, as a UI thread showing progress would.
// Each round runs one scan of each kind, alternating; the counters give the
// median wall time of each kind, the cost in percent, and how many documents
// the reader built per scan and how large the last one was.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "kumcat.h"

namespace {

double wall_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Calls kumcat_result_json every period until told to stop.
class Poller {
 public:
  explicit Poller(std::chrono::milliseconds period) : thread_([this, period] { run(period); }) {}
  ~Poller() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  long polls() const { return polls_; }
  size_t last_size() const { return last_size_; }

 private:
  void run(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      lk.unlock();
      last_size_ = strlen(kumcat_result_json());
      ++polls_;
      lk.lock();
      cv_.wait_for(lk, period, [this] { return stop_; });
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<long> polls_{0};
  std::atomic<size_t> last_size_{0};
  std::thread thread_;
};

// One first scan of `files` files; the wall seconds of kumcat_scan, or -1.
double one_scan(const std::string& doc, long files, bool polled, long* polls, size_t* doc_size,
                std::string* err) {
  auto* host = new Host;
  host->kv.reserve(files);
  configure(host);
  double t = -1;
  if (kumcat_fake_load_tree(doc.c_str()) != KUMCAT_OK) {
    *err = kumcat_last_error();
  } else {
    Poller* poller = nullptr;
    double t0 = wall_now();
    if (polled) poller = new Poller(std::chrono::milliseconds(100));
    int32_t rc = kumcat_scan("bench-user", "cfg-bench");
    t = wall_now() - t0;
    if (poller) {
      poller->stop();
      *polls = poller->polls();
      *doc_size = poller->last_size();
      delete poller;
    }
    kumcat_stats_t st;
    kumcat_stats(&st);
    if (rc != KUMCAT_OK || st.added + st.errors != files || st.errors > files / 1000) {
      *err = "scan did not handle every file";
      t = -1;
    }
  }
  kumcat_shutdown();
  delete host;
  return t;
}

// Arguments: number of files; rounds (one unpolled and one polled scan each).
void BM_PollCost(benchmark::State& state) {
  const long files = state.range(0);
  const int rounds = static_cast<int>(state.range(1));
  const std::string doc = tree_doc(files);
  std::vector<double> plain, polled;
  long polls = 0;
  size_t doc_size = 0;
  std::string err;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      for (bool with_reader : {false, true}) {
        double t = one_scan(doc, files, with_reader, &polls, &doc_size, &err);
        if (t < 0) {
          state.SkipWithError(err.c_str());
          return;
        }
        (with_reader ? polled : plain).push_back(t);
      }
    }
    state.SetIterationTime(median(polled));
  }
  const double p = median(plain), q = median(polled);
  state.counters["unpolled_ms"] = p * 1e3;
  state.counters["polled_ms"] = q * 1e3;
  state.counters["cost_pct"] = (q - p) / p * 100;
  state.counters["polls_last_scan"] = static_cast<double>(polls);
  state.counters["doc_MB_last"] = static_cast<double>(doc_size) / 1e6;
}

BENCHMARK(BM_PollCost)->ArgNames({"files", "rounds"})->Args({1000000, 3})->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
