// kumcat-scan over a real folder: --dir over a tree of sized empty files
// (1,000 folders of 1,000 files at the full size, made once with truncate in
// a temporary folder the benchmark removes), beside
//  - the floor of any scan of a real folder: a plain walk that only lists
//    and stats the same tree, in this process; and
//  - --generate of the same number of files into the same kind of vault (a
//    new SQLite file beside the tree).
// The simulated title matcher holds at most 256 answers, so a quarter of each
// folder's files have names it answers (the same 250 names in every folder)
// and get a record; the rest are asked for and left unmatched. --generate
// stores a record for nearly every file.
// Reports each run's wall time and peak resident memory, and the goals: the
// --dir scan's peak at most 200 MiB, its time at most (floor + --generate)
// x 1.2.
//
// The tree and vaults go to KUMCAT_BENCH_DIR when it is set, else to the
// build folder (a real disk, as a user's folder would be).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kPerFolder = 1000;
constexpr int kNames = 250;

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs a program to its end with its output thrown away.
Run spawn(std::vector<std::string> args) {
  Run r;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // 6: the scan completed with files in ERROR (a million item keys have
  // record keys that collide).
  r.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 6);
  return r;
}

std::string base_dir() {
  if (const char* d = getenv("KUMCAT_BENCH_DIR")) return d;
#ifdef KSCAN_BENCH_DIR
  return KSCAN_BENCH_DIR;
#else
  return ".";
#endif
}

// The k-th file of a folder; the first kNames have answers.
std::string movie_name(int k) {
  char name[64];
  if (k < kNames)
    snprintf(name, sizeof name, "Bench.Movie.%03d.%d.mkv", k, 1950 + k % 70);
  else
    snprintf(name, sizeof name, "Bench.Home.Video.%04d.mkv", k);
  return name;
}

// The tree of n files and the routes file that answers for its names, in a
// new temporary folder; removed by the destructor.
class Tree {
 public:
  explicit Tree(long long n) {
    std::string tmpl = base_dir() + "/bench_dir_XXXXXX";
    if (!mkdtemp(&tmpl[0])) return;
    top_ = tmpl;
    root_ = top_ + "/lib";
    mkdir(root_.c_str(), 0755);
    for (long long done = 0, f = 0; done < n; f++) {
      char folder[32];
      snprintf(folder, sizeof folder, "/Shelf %04lld", f);
      std::string dir = root_ + folder;
      if (mkdir(dir.c_str(), 0755) != 0) return;
      // Sized, with no disk space taken.
      std::vector<std::string> args = {"truncate", "-s", std::to_string((f % 7 + 1) * 700) + "M"};
      for (int k = 0; k < kPerFolder && done < n; k++, done++) args.push_back(dir + "/" + movie_name(k));
      if (!spawn(args).ok) return;
    }
    routes_ = top_ + "/routes.json";
    FILE* r = fopen(routes_.c_str(), "w");
    if (!r) return;
    fputs("{\"matcher\":[", r);
    for (int k = 0; k < kNames; k++)
      fprintf(r, "%s{\"name\":\"%s\",\"imdb\":\"tt9%06d\"}", k ? "," : "", movie_name(k).c_str(), k);
    fputs("]}\n", r);
    ok_ = fclose(r) == 0;
  }
  ~Tree() {
    if (!top_.empty()) spawn({"rm", "-rf", top_});
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  const std::string& routes() const { return routes_; }
  std::string vault() const { return top_ + "/vault.db"; }

 private:
  std::string top_, root_, routes_;
  bool ok_ = false;
};

[[maybe_unused]] void remove_vault(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// Lists and stats every entry below the folder open at fd; returns the
// number of regular files.
long long list_and_stat(int fd) {
  DIR* d = fdopendir(fd);
  if (!d) return 0;
  long long files = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      files++;
    } else if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) files += list_and_stat(sub);
    }
  }
  closedir(d);
  return files;
}

[[maybe_unused]] Run floor_walk(const std::string& root, long long expect) {
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  long long files = fd >= 0 ? list_and_stat(fd) : 0;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ok = files == expect;
  return r;
}

void BM_DirScan(benchmark::State& state) {
#ifndef KSCAN_PROGRAM
  state.SkipWithError("built without kumcat-scan (KUMCAT_BUILD_TOOLS=OFF)");
  return;
#else
  const long long n = state.range(0);
  // Made once for every repetition, removed when the program ends.
  static Tree tree(n);
  if (!tree.ok()) {
    state.SkipWithError("cannot make the tree");
    return;
  }
  // Once before the first run, so that every run finds the folders cached
  // alike.
  static bool warm = floor_walk(tree.root(), n).ok;
  (void)warm;
  Run floor, dir, gen;
  for (auto _ : state) {
    floor = floor_walk(tree.root(), n);
    remove_vault(tree.vault());
    dir = spawn({KSCAN_PROGRAM, "--dir", tree.root(), "--routes", tree.routes(), "--vault", tree.vault(), "--quiet"});
    remove_vault(tree.vault());
    gen = spawn({KSCAN_PROGRAM, "--generate", std::to_string(n), "--vault", tree.vault(), "--quiet"});
    remove_vault(tree.vault());
    if (!floor.ok || !dir.ok || !gen.ok) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(dir.seconds);
  }
  const double budget = (floor.seconds + gen.seconds) * 1.2;
  state.counters["floor_s"] = floor.seconds;
  state.counters["dir_s"] = dir.seconds;
  state.counters["generate_s"] = gen.seconds;
  state.counters["dir_over_budget"] = budget > 0 ? dir.seconds / budget : 0;
  state.counters["dir_peak_MiB"] = dir.peak_mib;
  state.counters["generate_peak_MiB"] = gen.peak_mib;
  state.counters["goals_met"] = dir.peak_mib <= 200 && dir.seconds <= budget;
#endif
}

BENCHMARK(BM_DirScan)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
