// Whole-scan benchmark: 10,000 / 100,000 / 1,000,000 generated files in
// folders of 1,000, a host transport that answers every lookup with a movie
// id, and a vault in a hash map. Reports, per file, the CPU time of the scan,
// of the host's own callbacks (measured by a host-only pass that makes the
// same calls), of the library alone (the difference), and the peak memory
// held by the library (loaded tree plus results table: the scan's peak less
// the vault's contents).
#include <benchmark/benchmark.h>

#include <string>

#include "bench_host.h"

namespace {

// Arguments: number of files; 0 for a first scan (every file ADDED), 1 for a
// rescan (every file UNCHANGED).
void BM_Scan(benchmark::State& state) {
  const long files = state.range(0);
  const bool rescan = state.range(1) != 0;
  const std::string doc = tree_doc(files);
  double scan_cpu = 0, host_cpu = 0;
  std::string err;
  long long held = 0, vault_bytes = 0, collisions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    double t = one_scan(doc, files, rescan, false, &held, &vault_bytes, &collisions, &err);
    if (t < 0) {
      state.SkipWithError(err.c_str());
      break;
    }
    scan_cpu += t;
    host_cpu += host_only_pass(files, rescan);
    state.SetIterationTime(t);
    state.ResumeTiming();
  }
  if (one_scan(doc, files, rescan, true, &held, &vault_bytes, &collisions, &err) < 0) {
    state.SkipWithError(err.c_str());
    return;
  }
  const double n = (double)state.iterations() * files;
  state.counters["files_per_s"] = n / scan_cpu;
  state.counters["cpu_ns_per_file"] = scan_cpu * 1e9 / n;
  state.counters["host_ns_per_file"] = host_cpu * 1e9 / n;
  state.counters["lib_ns_per_file"] = (scan_cpu - host_cpu) * 1e9 / n;
  state.counters["lib_peak_B_per_file"] = (double)held / files;
  state.counters["vault_B_per_file"] = (double)vault_bytes / files;
  state.counters["key_collisions"] = (double)collisions;
}

BENCHMARK(BM_Scan)->ArgNames({"files", "rescan"})->Args({10000, 0})->Args({10000, 1})
    ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->ArgNames({"files", "rescan"})->Args({100000, 0})->Args({100000, 1})
    ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->ArgNames({"files", "rescan"})->Args({1000000, 0})->Args({1000000, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
