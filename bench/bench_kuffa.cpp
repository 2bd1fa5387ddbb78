// Storage layer throughput and memory: loading a generated folder of N
// children into the backend "fake", listing it to the end at the default
// page size, and describing every child by path. Each benchmark reports
// entries per second (items_per_second) at 10k, 100k and 1M entries, so the
// growth with N is visible; BM_FakeLoad also reports the heap and the peak
// resident memory per loaded node, and the bytes of name and path text each
// generated node carries (the rest is per-node overhead).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kuffa_int.h"

namespace {

const char kTiny[] = "{\"name\":\"\"}";

std::string tree_of(int64_t n) {
  return "{\"name\":\"\",\"children\":[{\"name\":\"empty\",\"children\":[]}],\"generate\":[{\"path\":\"/big\","
         "\"count\":" +
         std::to_string(n) + ",\"size\":1}]}";
}

void must(int code, benchmark::State& st, const char* what) {
  if (code != KUFFA_OK) {
    std::string msg = std::string(what) + ": " + kuffa_last_error();
    st.SkipWithError(msg.c_str());
  }
}

size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// VmRSS or VmHWM of this process, in bytes.
size_t proc_kb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0, klen = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, key, klen) == 0) kb = strtoull(line + klen + 1, nullptr, 10);
  fclose(f);
  return kb * 1024;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool reset_peak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

void open_fake(benchmark::State& st) {
  kuffa_reset();
  must(kuffa_fake_register(), st, "register");
  must(kuffa_open("fake", nullptr), st, "open");
}

void BM_FakeLoad(benchmark::State& st) {
  const int64_t n = st.range(0);
  const std::string tree = tree_of(n);
  for (auto _ : st) {
    st.PauseTiming();
    must(kuffa_fake_load_tree(kTiny), st, "load tiny");  // the big tree is not freed in the timed part
    st.ResumeTiming();
    must(kuffa_fake_load_tree(tree.c_str()), st, "load");
  }
  st.SetItemsProcessed(st.iterations() * n);

  // One measured load after the timed ones: heap growth and peak RSS.
  must(kuffa_fake_load_tree(kTiny), st, "load tiny");
  malloc_trim(0);
  size_t heap0 = heap_in_use();
  bool peak_ok = reset_peak();
  size_t rss0 = proc_kb("VmRSS:");
  must(kuffa_fake_load_tree(tree.c_str()), st, "load");
  size_t heap1 = heap_in_use();
  size_t hwm = proc_kb("VmHWM:");
  const double nodes = (double)n + 3;  // root, /empty, /big and the children
  // "f000000.bin" and "/big/f000000.bin", each with its NUL.
  const double text = (double)(strlen("f000000.bin") + 1 + strlen("/big/f000000.bin") + 1);
  st.counters["heap_B_per_node"] = (double)(heap1 - heap0) / nodes;
  if (peak_ok) st.counters["peak_rss_B_per_node"] = (double)(hwm > rss0 ? hwm - rss0 : 0) / nodes;
  st.counters["name_path_B_per_node"] = text;
  kuffa_fake_load_tree(kTiny);
  malloc_trim(0);
}

void BM_ListAll(benchmark::State& st) {
  const int64_t n = st.range(0);
  must(kuffa_fake_load_tree(tree_of(n).c_str()), st, "load");
  open_fake(st);
  for (auto _ : st) {
    st.PauseTiming();
    must(kuffa_list("/empty"), st, "clear");  // frees the previous listing outside the timing
    st.ResumeTiming();
    must(kuffa_list_all("/big"), st, "list");
    if (kuffa_count() != n) st.SkipWithError("short listing");
  }
  st.SetItemsProcessed(st.iterations() * n);
  st.counters["pages"] = (double)((n + 255) / 256);
  kuffa_reset();
  kuffa_fake_load_tree(kTiny);
  malloc_trim(0);
}

void BM_StatEach(benchmark::State& st) {
  const int64_t n = st.range(0);
  must(kuffa_fake_load_tree(tree_of(n).c_str()), st, "load");
  open_fake(st);
  must(kuffa_list_all("/big"), st, "list");
  std::vector<std::string> paths;
  paths.reserve((size_t)n);
  for (int i = 0; i < kuffa_count(); i++) paths.emplace_back(kuffa_item_path(kuffa_item_at(i)));
  must(kuffa_list("/empty"), st, "clear");
  for (auto _ : st) {
    for (const std::string& p : paths) {
      if (kuffa_get(p.c_str(), nullptr) != KUFFA_OK) {
        st.SkipWithError("stat failed");
        break;
      }
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
  kuffa_reset();
  kuffa_fake_load_tree(kTiny);
  malloc_trim(0);
}

BENCHMARK(BM_FakeLoad)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAll)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatEach)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
