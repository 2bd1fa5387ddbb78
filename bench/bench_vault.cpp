// kumcat-scan's SQLite vault: the whole program scanning a generated library
// (--generate N) into an in-memory vault and into a new vault file, side by
// side in each repetition (their order alternates), then scanning the same
// library again against the file (every file unchanged). Reports the wall
// time of each run, the file's first scan over the in-memory one, files per
// second and each run's peak resident memory.
//
// The vault files go to KUMCAT_BENCH_DIR when it is set, else to the build
// folder (a real disk, as a user's vault would be).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs kumcat-scan --generate n --quiet [--vault path] and waits for it.
Run scan(long long n, const std::string& vault) {
  Run r;
#ifdef KSCAN_PROGRAM
  std::vector<std::string> args = {KSCAN_PROGRAM, "--generate", std::to_string(n), "--quiet"};
  if (!vault.empty()) {
    args.push_back("--vault");
    args.push_back(vault);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // 6: the scan completed with files in ERROR (record keys that collide,
  // which a large synthetic library has).
  r.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 6);
#else
  (void)n;
  (void)vault;
#endif
  return r;
}

std::string bench_dir() {
  if (const char* d = getenv("KUMCAT_BENCH_DIR")) return d;
#ifdef KSCAN_BENCH_DIR
  return KSCAN_BENCH_DIR;
#else
  return ".";
#endif
}

void remove_vault(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

void BM_VaultScan(benchmark::State& state) {
#ifndef KSCAN_PROGRAM
  state.SkipWithError("built without kumcat-scan (KUMCAT_BUILD_TOOLS=OFF)");
  return;
#endif
  static int repetition = 0;
  const long long n = state.range(0);
  const std::string path = bench_dir() + "/bench_vault_" + std::to_string(getpid()) + ".db";
  Run mem, file, rescan;
  for (auto _ : state) {
    remove_vault(path);
    if (repetition++ % 2 == 0) {
      mem = scan(n, "");
      file = scan(n, path);
    } else {
      file = scan(n, path);
      mem = scan(n, "");
    }
    rescan = scan(n, path);
    remove_vault(path);
    if (!mem.ok || !file.ok || !rescan.ok) {
      state.SkipWithError("kumcat-scan failed");
      break;
    }
    state.SetIterationTime(file.seconds);
  }
  state.counters["memory_s"] = mem.seconds;
  state.counters["file_s"] = file.seconds;
  state.counters["rescan_s"] = rescan.seconds;
  state.counters["file_over_memory"] = mem.seconds > 0 ? file.seconds / mem.seconds : 0;
  state.counters["file_files_per_s"] = file.seconds > 0 ? static_cast<double>(n) / file.seconds : 0;
  state.counters["memory_peak_MiB"] = mem.peak_mib;
  state.counters["file_peak_MiB"] = file.peak_mib;
}

BENCHMARK(BM_VaultScan)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
