// bench_jni_chost: the C side of the Java binding's benchmark. The same
// scan the binding's benchmark (bindings/java/bench/BindingBench.java) runs
// through Java parts, here through C parts answering in memory: a storage
// of folders d0, d1, ... of 1,000 files "f<i>.mkv" listed in pages, a vault
// in a hash map, a transport answering every lookup with one movie. A first
// scan is timed, then a host-only pass replays the very calls the scan made
// into the same parts without the library; the difference is the library's
// own time, which the Java benchmark subtracts to leave the binding's.
//
//   bench_jni_chost [files] [rounds]   prints "c_scan_ns_per_file N" and
//                                      "c_host_ns_per_file N" (medians), and
//                                      the same as minimums ("c_scan_min_...")
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "kumcat.h"

namespace {

struct Call {
  int kind;  // 0 list, 1 get, 2 set, 3 http
  std::string a, b;
  size_t cap;
};

struct Host {
  long files = 0;
  std::unordered_map<std::string, std::string> vault;
  std::vector<std::string> names;  // texts of the last page
  std::string cursor;
  std::vector<Call>* record = nullptr;
};

const char kAnswer[] = "{\"imDbId\":\"tt0133093\",\"isTVShow\":false}";

int32_t st_open(void*, const char*) { return 0; }

int32_t st_list(void* ctx, const char* path, kumcat_storage_page* page) {
  Host* h = static_cast<Host*>(ctx);
  if (h->record) h->record->push_back({0, path, page->cursor ? page->cursor : "", page->cap});
  long at = page->cursor ? atol(page->cursor) : 0;
  long folders = (h->files + 999) / 1000;
  bool root = strcmp(path, "/") == 0;
  long first = root ? 0 : atol(path + 2) * 1000;
  long end = root ? folders : std::min(h->files, first + 1000);
  h->names.clear();
  h->names.reserve(page->cap);
  long i = first + at;
  for (; i < end && page->count < page->cap; i++) {
    h->names.push_back(root ? "d" + std::to_string(i) : "f" + std::to_string(i) + ".mkv");
    kumcat_storage_entry* e = &page->entries[page->count++];
    e->name = h->names.back().c_str();
    e->is_folder = root;
    if (!root) {
      e->fields = KUMCAT_ENTRY_SIZE;
      e->size = 1000 + i;
    }
  }
  if (i < end) {
    h->cursor = std::to_string(i - first);
    page->more = 1;
    page->next_cursor = h->cursor.c_str();
  }
  return KUMCAT_STORAGE_OK;
}

int32_t v_get(void* ctx, const char* key, char** out) {
  Host* h = static_cast<Host*>(ctx);
  if (h->record) h->record->push_back({1, key, "", 0});
  auto it = h->vault.find(key);
  if (it == h->vault.end()) return 1;
  *out = strdup(it->second.c_str());
  return 0;
}

int32_t v_set(void* ctx, const char* key, const char* value) {
  Host* h = static_cast<Host*>(ctx);
  if (h->record) h->record->push_back({2, key, value, 0});
  h->vault[key] = value;
  return 0;
}

int32_t v_search(void*, const char*, char***, size_t*) { return 0; }

int32_t t_get(void* ctx, const char* url, char** body, long* code, char**) {
  Host* h = static_cast<Host*>(ctx);
  if (h->record) h->record->push_back({3, url, "", 0});
  *code = 200;
  *body = strdup(strstr(url, "/api/lookup?") ? kAnswer : strstr(url, "/IsMovie?") ? "true" : "{}");
  return 0;
}

void t_free(void*, void* p) { free(p); }

double now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

talveros_io g_io;

// One first scan over a fresh host; returns its time in ns.
double scan(Host* h) {
  kumcat_shutdown();
  kumcat_storage st = {KUMCAT_STORAGE_V1_SIZE, h, st_open, st_list, nullptr};
  kumcat_vault v = {sizeof(kumcat_vault), h, v_get, v_set, v_search, nullptr};
  g_io = {h, t_get, nullptr, t_free};
  if (kumcat_set_storage("bench", &st) || kumcat_set_backend("bench", nullptr) || kumcat_set_vault(&v) ||
      kumcat_set_matcher_host("https://matcher.bench") || kumcat_set_queue_credential("x") ||
      kumcat_arm_writes(1)) {
    fprintf(stderr, "setup failed: %s\n", kumcat_last_error());
    exit(1);
  }
  kumcat_set_io(&g_io);
  double t = now_ns();
  if (kumcat_scan("u", "c") != KUMCAT_OK) {
    fprintf(stderr, "scan failed: %s\n", kumcat_last_error());
    exit(1);
  }
  return now_ns() - t;
}

// The host's share: the recorded calls into fresh parts, without the library.
double replay(const std::vector<Call>& calls, long files) {
  Host h;
  h.files = files;
  std::vector<kumcat_storage_entry> entries(65536);
  double t = now_ns();
  for (const Call& c : calls) {
    if (c.kind == 0) {
      kumcat_storage_page page = {};
      page.entries = entries.data();
      page.cap = c.cap;
      page.cursor = c.b.empty() ? nullptr : c.b.c_str();
      st_list(&h, c.a.c_str(), &page);
    } else if (c.kind == 1) {
      char* out = nullptr;
      v_get(&h, c.a.c_str(), &out);
      free(out);
    } else if (c.kind == 2) {
      v_set(&h, c.a.c_str(), c.b.c_str());
    } else {
      char* body = nullptr;
      long code = 0;
      t_get(&h, c.a.c_str(), &body, &code, nullptr);
      t_free(nullptr, body);
    }
  }
  return now_ns() - t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Other arguments (scripts/bench.sh gives every program its own) read as 0.
  long files = argc > 1 && atol(argv[1]) > 0 ? atol(argv[1]) : 100000;
  int rounds = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 5;
  std::vector<Call> calls;
  {
    Host h;
    h.files = files;
    h.record = &calls;
    scan(&h);
  }
  std::vector<double> scans, hosts;
  for (int r = 0; r < rounds; r++) {
    Host h;
    h.files = files;
    scans.push_back(scan(&h));
    hosts.push_back(replay(calls, files));
  }
  kumcat_shutdown();
  printf("c_calls %zu\n", calls.size());
  printf("c_scan_ns_per_file %.1f\n", median(scans) / files);
  printf("c_host_ns_per_file %.1f\n", median(hosts) / files);
  printf("c_scan_min_ns_per_file %.1f\n", *std::min_element(scans.begin(), scans.end()) / files);
  printf("c_host_min_ns_per_file %.1f\n", *std::min_element(hosts.begin(), hosts.end()) / files);
  return 0;
}
