// The floor of a hosted first scan, measured beside the scan itself.
//
// The floor is a straight-line program that does, for every file of the
// generated tree, only the work that a hosted first scan cannot avoid: the
// item key, its stable hash and the record key; the lookup and is-movie URLs
// with their values escaped; reading the matcher's JSON answer; writing the
// record JSON and keeping it under its record key. It has no walk, no listing
// pages, no results table, no counters, no lock and no host calls: its inputs
// are the tree document's folders and files as plain arrays, and the
// transport's answers as texts. It is plain code: texts appended into strings
// reused from file to file, the answer read and the record written with the
// JSON library (a mutable document per record), the record kept in a hash map
// reserved for every file; of the library it uses only the stable hash.
// Before anything is timed, the setup checks on
// samples (part of the benchmark's own tree, and a small tree of names that
// need escaping) that the floor's item keys, URLs, record keys and record
// texts are byte for byte the library's.
//
// Each round takes, at every size (100,000 and 1,000,000 files by default),
// samples of: a hosted first scan followed by a rescan of the same library,
// the host-only passes of both, the floor, and a first scan over a host that
// keeps nothing with its host-only pass, the order of the four rotating from
// sample to sample, three samples a round at every size (more below
// 100,000 files). Every figure is the median over the samples of that sample's
// value:
//   lib_own      hosted first scan less its host-only pass (CPU seconds)
//   floor        the floor's CPU seconds
//   lib/floor    lib_own over floor
//   rescan       the hosted rescan's CPU seconds (rescan_own: less its
//                host-only pass)
//   growth       (of the medians) lib_own at the largest size over lib_own
//                at the smallest
//   alone_own    the first scan over a host that keeps nothing, less its
//                host-only pass: the library's own time where the host's
//                cost per call does not grow with the scan (and its growth)
// and, from separate passes, the library's own memory per file at the peak of
// a first scan: heap bytes (the scan's peak heap less the vault's contents)
// and resident bytes (the growth of a child process's peak RSS over the scan,
// less that of a child running the host-only pass).
//
// Usage: bench_floor [--rounds=N] [--sizes=A,B,...]   (N >= 3, default 5)
//        bench_floor --profile=scan|rescan|host|host-rescan|floor|alone|host-alone [--rounds=N] [--sizes=A]
// The second form only runs that part, N times at the first size, for a
// profiler to watch (a rescan is preceded by its untimed first scan).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include <yyjson.h>

#include "bench_host.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

/* ----------------------------------------------------------------------
 * The floor's inputs: the tree document as arrays.
 * ---------------------------------------------------------------------- */

struct TreeFile {
  uint32_t folder;  // index into Tree::folders
  std::string name;
  int64_t size;  // -1 without a size
};

struct Tree {
  std::vector<std::string> folders;  // listing paths, "/" for the root
  std::vector<TreeFile> files;
};

uint32_t folder_index(Tree* t, const std::string& path) {
  for (size_t i = t->folders.size(); i-- > 0;)
    if (t->folders[i] == path) return (uint32_t)i;
  t->folders.push_back(path);
  return (uint32_t)(t->folders.size() - 1);
}

// A node of the document: a folder (it has "children") or a file with an
// optional "size". Entries that would make the scan treat a file otherwise
// (ids, titles, years, explicit paths or folder flags) are refused.
bool load_node(yyjson_val* node, const std::string& parent, uint32_t parent_index, bool root, Tree* t,
               std::string* err) {
  static const char* const refused[] = {"id", "title", "year", "path", "folder", "raw_size", "mtime_ms"};
  for (const char* k : refused)
    if (yyjson_obj_get(node, k)) {
      *err = std::string("tree key not supported by the floor: ") + k;
      return false;
    }
  const char* name = yyjson_get_str(yyjson_obj_get(node, "name"));
  if (!name) {
    *err = "tree node without a name";
    return false;
  }
  yyjson_val* kids = yyjson_obj_get(node, "children");
  if (!root && !kids) {
    yyjson_val* size = yyjson_obj_get(node, "size");
    int64_t sz = yyjson_is_int(size) && yyjson_get_sint(size) >= 0 ? yyjson_get_sint(size) : -1;
    t->files.push_back(TreeFile{parent_index, name, sz});
    return true;
  }
  std::string path = root ? "/" : parent == "/" ? "/" + std::string(name) : parent + "/" + name;
  const uint32_t index = folder_index(t, path);
  size_t i, n;
  yyjson_val* kid;
  yyjson_arr_foreach(kids, i, n, kid) if (!load_node(kid, path, index, false, t, err)) return false;
  return true;
}

// Reads a tree document as the storage backend loads it: the root's nested
// "children", then its "generate" entries (files named f%06d.bin).
bool tree_from_doc(const std::string& doc, Tree* t, std::string* err) {
  yyjson_doc* d = yyjson_read(doc.data(), doc.size(), 0);
  if (!d) {
    *err = "tree document is not JSON";
    return false;
  }
  yyjson_val* root = yyjson_doc_get_root(d);
  bool ok = load_node(root, "", 0, true, t, err);
  yyjson_val* gen = yyjson_obj_get(root, "generate");
  size_t i, n;
  yyjson_val* e;
  yyjson_arr_foreach(gen, i, n, e) {
    if (!ok) break;
    const char* target = yyjson_get_str(yyjson_obj_get(e, "path"));
    std::string path = target ? target : "";
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "/";
    if (yyjson_get_sint(yyjson_obj_get(e, "folders")) > 0) {
      *err = "generated folders not supported by the floor";
      ok = false;
      break;
    }
    yyjson_val* size = yyjson_obj_get(e, "size");
    int64_t sz = yyjson_is_int(size) && yyjson_get_sint(size) >= 0 ? yyjson_get_sint(size) : -1;
    uint32_t fi = folder_index(t, path);
    const uint64_t count = yyjson_get_uint(yyjson_obj_get(e, "count"));
    for (uint64_t k = 0; k < count; ++k) {
      char name[32];
      snprintf(name, sizeof name, "f%06d.bin", (int)k);
      t->files.push_back(TreeFile{fi, name, sz});
    }
  }
  yyjson_doc_free(d);
  return ok;
}

/* ----------------------------------------------------------------------
 * The floor
 * ---------------------------------------------------------------------- */

// Record key -> record JSON, as a key/value store keeps them.
using Store = std::unordered_map<std::string, std::string>;

void query_escape(const std::string& s, std::string* out) {
  static const char hex[] = "0123456789ABCDEF";
  out->clear();
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out->push_back((char)c);
    } else {
      out->push_back('%');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    }
  }
}

struct NoSink {
  void operator()(const char*, const char*, const char*) const {}
};

// Every file's work, in order. `sink` sees each file's item key, lookup URL
// and is-movie URL. Returns false (with a message) when the transport's
// answer is not the movie the floor was written for.
template <class Sink>
bool floor_pass(const Tree& t, Store* store, std::string* err, Sink sink) {
  const size_t answer_len = strlen(kLookupAnswer);
  const std::string record_prefix = std::string("TALVEROS_IMediaKeyVault_") + kUser + "_MatchedIMDbId_";
  std::string full, cleaned, key, pkey, escaped, url, imdb, movie_url;
  char num[24];
  for (const TreeFile& f : t.files) {
    // Item key: the cleaned full path and the size.
    const std::string& folder = t.folders[f.folder];
    full = folder;
    if (!full.empty() && full.back() != '/') full += '/';
    full += f.name;
    const size_t b = full.find_first_not_of("/\\");
    const size_t e = full.find_last_not_of("/\\");
    if (b == std::string::npos)
      cleaned.clear();
    else
      cleaned.assign(full, b, e - b + 1);
    key = cleaned;
    key += '_';
    key.append(num, std::to_chars(num, num + sizeof num, (long long)f.size).ptr);

    // Stable hash and record key.
    pkey = record_prefix;
    pkey.append(num, std::to_chars(num, num + sizeof num, kumcat_stable_hash_utf8(key.c_str())).ptr);

    // Lookup URL, and the matcher's answer.
    query_escape(f.name, &escaped);
    url = kMatcherHost;
    url += "/api/lookup?id=";
    url += escaped;
    url += "&read=true&version=v2";
    yyjson_doc* answer = yyjson_read(kLookupAnswer, answer_len, 0);
    yyjson_val* root = yyjson_doc_get_root(answer);
    const char* id = yyjson_get_str(yyjson_obj_get(root, "imDbId"));
    yyjson_val* tv = yyjson_obj_get(root, "isTVShow");
    const bool is_tv = yyjson_is_bool(tv) && yyjson_get_bool(tv);
    imdb = id ? id : "";
    yyjson_doc_free(answer);

    // Is-movie URL, and the account service's answer.
    query_escape(imdb, &escaped);
    movie_url = KU_ACCOUNT_BASE_URL "/api/AAA/IsMovie?imdbId=";
    movie_url += escaped;
    const bool movie = strncmp(kIsMovieAnswer, "true", 4) == 0;
    if (imdb.empty() || is_tv || !movie) {
      *err = "the floor handles matched movies only";
      return false;
    }

    // The record, written and kept under its record key.
    char ext[64] = "";
    const size_t dot = f.name.rfind('.');
    if (dot != std::string::npos && dot > 0 && f.name.size() - dot <= 63) {
      for (size_t k = dot; k < f.name.size(); ++k) {
        char c = f.name[k];
        ext[k - dot] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
      }
      ext[f.name.size() - dot] = '\0';
    }
    yyjson_mut_doc* rec = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* obj = yyjson_mut_obj(rec);
    yyjson_mut_doc_set_root(rec, obj);
    yyjson_mut_obj_add_strn(rec, obj, "Key", key.data(), key.size());
    yyjson_mut_obj_add_str(rec, obj, "IMDbID", imdb.c_str());
    yyjson_mut_obj_add_str(rec, obj, "FileName", f.name.c_str());
    yyjson_mut_obj_add_str(rec, obj, "RuntimeConfigID", kCfg);
    yyjson_mut_obj_add_str(rec, obj, "Path", "");
    if (f.size >= 0) yyjson_mut_obj_add_int(rec, obj, "Size", f.size);
    if (ext[0]) yyjson_mut_obj_add_str(rec, obj, "Extension", ext);
    size_t len = 0;
    char* json = yyjson_mut_write(rec, 0, &len);
    yyjson_mut_doc_free(rec);
    if (!json) {
      *err = "record not written";
      return false;
    }
    store->emplace(pkey, std::string(json, len));  // the first record of a key stays
    free(json);
    sink(key.c_str(), url.c_str(), movie_url.c_str());
  }
  return true;
}

double timed_floor(const Tree& t, std::string* err) {
  cold_heap();
  Store* store = new Store;
  store->reserve(t.files.size());
  const double t0 = cpu_now();
  const bool ok = floor_pass(t, store, err, NoSink{});
  const double s = cpu_now() - t0;
  benchmark::DoNotOptimize(store->size());
  delete store;
  return ok ? s : -1;
}

/* ----------------------------------------------------------------------
 * The check: the floor against the library on a sample tree
 * ---------------------------------------------------------------------- */

std::vector<std::string>* g_urls = nullptr;

int32_t recording_get(void* ctx, const char* url, char** body, long* code, char** err) {
  g_urls->push_back(url);
  return Host::http_get(ctx, url, body, code, err);
}

const talveros_io g_recording_io = {nullptr, recording_get, nullptr, Host::free_buf};

struct Seen {
  std::vector<std::string> keys, lookups, movies;
};

bool same_texts(const char* what, std::vector<std::string> lib, std::vector<std::string> flo, std::string* err) {
  std::sort(lib.begin(), lib.end());
  std::sort(flo.begin(), flo.end());
  if (lib == flo) return true;
  size_t i = 0;
  while (i < lib.size() && i < flo.size() && lib[i] == flo[i]) ++i;
  *err = std::string(what) + " differ: library " + (i < lib.size() ? "'" + lib[i] + "'" : "(none)") +
         ", floor " + (i < flo.size() ? "'" + flo[i] + "'" : "(none)");
  return false;
}

// Scans the tree with the library and runs the floor over it; both must give
// the same item keys, lookup URLs, is-movie URLs and stored records.
bool check_floor(const std::string& doc, long* files, std::string* err) {
  Tree t;
  if (!tree_from_doc(doc, &t, err)) return false;
  *files = (long)t.files.size();

  Seen lib, flo;
  std::vector<std::string> urls;
  g_urls = &urls;
  Host* host = new Host;
  configure(host);
  kumcat_set_io(&g_recording_io);
  bool ok = kumcat_fake_load_tree(doc.c_str()) == KUMCAT_OK && kumcat_scan(kUser, kCfg) == KUMCAT_OK;
  kumcat_stats_t st;
  kumcat_stats(&st);
  if (!ok || st.added != *files || st.errors != 0) {
    *err = "library scan of the sample: " + std::to_string(st.added) + " of " + std::to_string(*files) +
           " files added, " + std::to_string(st.errors) + " errors; " + kumcat_last_error();
    ok = false;
  }
  for (int32_t i = 0; ok && i < kumcat_result_count(); ++i) lib.keys.push_back(kumcat_result_key(i));
  for (const std::string& u : urls) {
    if (u.find("/api/AAA/IsMovie?") != std::string::npos)
      lib.movies.push_back(u);
    else if (u.find("/api/AAA/SendMessageQueue?") == std::string::npos)  // the scan's end, not a file's
      lib.lookups.push_back(u);
  }
  std::map<std::string, std::string> lib_records(host->kv.begin(), host->kv.end());
  kumcat_shutdown();
  delete host;
  g_urls = nullptr;
  if (!ok) return false;

  Store store;
  if (!floor_pass(t, &store, err, [&](const char* key, const char* url, const char* movie_url) {
        flo.keys.push_back(key);
        flo.lookups.push_back(url);
        flo.movies.push_back(movie_url);
      }))
    return false;
  std::map<std::string, std::string> flo_records(store.begin(), store.end());
  if (!same_texts("item keys", lib.keys, flo.keys, err) || !same_texts("lookup URLs", lib.lookups, flo.lookups, err) ||
      !same_texts("is-movie URLs", lib.movies, flo.movies, err))
    return false;
  std::vector<std::string> lr, fr;
  for (const auto& kv : lib_records) lr.push_back(kv.first + " = " + kv.second);
  for (const auto& kv : flo_records) fr.push_back(kv.first + " = " + kv.second);
  return same_texts("records", lr, fr, err);
}

// Names that need escaping in the URL and in the record, nested folders, a
// file without a size and one above 4 GiB.
const char kOddTree[] = R"({"name":"","children":[
  {"name":"Tom & Jerry 100%.bin","size":700},
  {"name":"no size.BIN"},
  {"name":"My Films","children":[
    {"name":"a+b=c?#.bin","size":5000000000},
    {"name":"Am\u00e9lie \u2603 \u65e5\u672c \ud83d\ude00.bin","size":1},
    {"name":"quote\"back\\slash\ttab\u001f.bin","size":42},
    {"name":"Action","children":[{"name":"~tilde_-.dot.bin","size":3},{"name":"..\\y.bin","size":9}]}
  ]}
]})";

/* ----------------------------------------------------------------------
 * The hosted scans and the memory passes
 * ---------------------------------------------------------------------- */

// A hosted first scan, then (when `rescan` is given) a rescan of the same
// library and vault. With `keep` false the host keeps nothing: every file's
// work is the same as in a hosted first scan (every read finds no record),
// but the host's share does not grow with the number of files it holds.
bool scan_pair(const std::string& doc, long files, bool keep, double* first, double* rescan, std::string* err) {
  Host* host = new Host;
  host->keep = keep;
  host->kv.reserve(keep ? files : 0);
  configure(host);
  bool ok = load_tree_cold(doc);
  for (int pass = 0; ok && pass < (rescan ? 2 : 1); ++pass) {
    const double t0 = cpu_now();
    const int32_t rc = kumcat_scan(kUser, kCfg);
    (pass ? *rescan : *first) = cpu_now() - t0;
    kumcat_stats_t st;
    kumcat_stats(&st);
    // Files whose record key is another file's (31-bit hash collisions) are
    // errors, and few.
    ok = rc == KUMCAT_OK && (pass ? st.unchanged : st.added) + st.errors == files && st.errors <= files / 1000;
  }
  if (!ok) *err = std::string("hosted scan failed: ") + kumcat_last_error();
  kumcat_shutdown();
  delete host;
  return ok;
}

long long status_kb(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long long kb = -1;
  const size_t n = strlen(field);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0) kb = atoll(line + n);
  fclose(f);
  return kb;
}

// Runs work in a child process and returns the growth of its peak resident
// memory over its resident memory at the start, in bytes (-1 on failure).
template <class Work>
long long child_peak_growth(Work work) {
  // The child must not find the parent's free pages resident, nor a tree
  // whose release would make room for its own.
  release_tree();
  malloc_trim(0);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    const long long start = status_kb("VmRSS:");
    long long grown = work() ? (status_kb("VmHWM:") - start) * 1024 : -1;
    if (write(fds[1], &grown, sizeof grown) != (ssize_t)sizeof grown) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != (ssize_t)sizeof grown) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grown;
}

struct Memory {
  double heap_per_file = -1, rss_per_file = -1;
};

Memory library_memory(const std::string& doc, long files, std::string* err) {
  Memory m;
  long long held = 0, vault_bytes = 0, collisions = 0;
  if (one_scan(doc, files, false, true, &held, &vault_bytes, &collisions, err) < 0) return m;
  m.heap_per_file = (double)held / files;
  const long long scan = child_peak_growth([&] {
    Host* host = new Host;
    host->kv.reserve(files);
    configure(host);
    return kumcat_fake_load_tree(doc.c_str()) == KUMCAT_OK && kumcat_scan(kUser, kCfg) == KUMCAT_OK;
  });
  const long long host = child_peak_growth([&] {
    host_only_pass(files, false);
    return true;
  });
  if (scan >= 0 && host >= 0) m.rss_per_file = (double)(scan - host) / files;
  return m;
}

/* ----------------------------------------------------------------------
 * Rounds and the report
 * ---------------------------------------------------------------------- */

struct Size {
  long files;
  std::string doc;
  Tree tree;
  std::vector<double> scan, rescan, host, host_rescan, floor;
  std::vector<double> alone, alone_host;  // over a host that keeps nothing
  Memory mem;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Short runs are easily thrown by the machine's other work, and at the largest
// sizes the library's own share is the difference of two long passes that the
// machine moves by more than that share: every size takes at least three
// samples a round, and sizes under 100,000 files enough to make 300,000.
int samples_per_round(long files) { return std::max(3, (int)((300000 + files - 1) / files)); }

template <class F>
std::vector<double> per_sample(const Size& s, F f) {
  std::vector<double> out;
  for (size_t r = 0; r < s.scan.size(); ++r) out.push_back(f(r));
  return out;
}

int fail(const std::string& msg) {
  fprintf(stderr, "bench_floor: %s\n", msg.c_str());
  return 1;
}

// Runs one part alone, `rounds` times, and prints each run's CPU seconds.
int run_profile(const std::string& part, long files, int rounds) {
  const std::string doc = tree_doc(files);
  Tree tree;
  std::string err;
  if (!tree_from_doc(doc, &tree, &err)) return fail(err);
  for (int r = 0; r < rounds; ++r) {
    double t = -1;
    if (part == "floor") {
      t = timed_floor(tree, &err);
    } else if (part == "host" || part == "host-rescan") {
      t = host_only_pass(files, part == "host-rescan");
    } else if (part == "scan" || part == "rescan") {
      long long held, vault_bytes, collisions;
      t = one_scan(doc, files, part == "rescan", false, &held, &vault_bytes, &collisions, &err);
    } else if (part == "alone") {
      if (!scan_pair(doc, files, false, &t, nullptr, &err)) t = -1;
    } else if (part == "host-alone") {
      t = host_only_pass(files, false, false);
    } else {
      return fail("--profile takes scan, rescan, host, host-rescan, floor, alone or host-alone");
    }
    if (t < 0) return fail(err);
    printf("%s %ld files: %.3f s\n", part.c_str(), files, t);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<long> sizes = {100000, 1000000};
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--profile=", 10) == 0) {
      profile = argv[i] + 10;
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = atoi(argv[i] + 9);
    } else if (strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = argv[i] + 8; *p;) {
        char* end = nullptr;
        sizes.push_back(strtol(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p) break;
      }
    } else {
      return fail(std::string("unknown argument ") + argv[i] + " (use --rounds=N, --sizes=A,B)");
    }
  }
  if (sizes.empty()) return fail("no sizes");
  for (long n : sizes)
    if (n < 1000 || n > 1000000) return fail("sizes go from 1000 to 1000000 files");
  std::string err;
  if (!profile.empty()) return run_profile(profile, sizes[0], rounds);
  if (rounds < 3) return fail("at least 3 rounds");

  // The floor must do what the library does: same keys, URLs and records.
  long sample = 0, odd = 0;
  if (!check_floor(tree_doc(3000), &sample, &err) || !check_floor(kOddTree, &odd, &err))
    return fail("the floor is not the library's work: " + err);
  printf("floor checked against the library on %ld + %ld files: item keys, URLs, record keys and record texts identical\n",
         sample, odd);

  std::vector<Size> all;
  for (long n : sizes) {
    Size s;
    s.files = n;
    s.doc = tree_doc(n);
    if (!tree_from_doc(s.doc, &s.tree, &err)) return fail(err);
    if ((long)s.tree.files.size() != n) return fail("floor inputs do not match the tree");
    all.push_back(std::move(s));
  }
  for (Size& s : all) {
    s.mem = library_memory(s.doc, s.files, &err);
    if (s.mem.heap_per_file < 0) return fail(err);
  }

  for (int r = 0; r < rounds; ++r) {
    for (Size& s : all) {
      for (int rep = 0; rep < samples_per_round(s.files); ++rep) {
        double first = 0, rescan = 0, host = 0, host_rescan = 0, flo = 0, alone = 0, alone_host = 0;
        for (int k = 0; k < 4; ++k) {
          switch ((k + (int)s.scan.size()) % 4) {
            case 0:
              if (!scan_pair(s.doc, s.files, true, &first, &rescan, &err)) return fail(err);
              break;
            case 1:
              host = host_only_pass(s.files, false);
              host_rescan = host_only_pass(s.files, true);
              break;
            case 2:
              flo = timed_floor(s.tree, &err);
              if (flo < 0) return fail(err);
              break;
            default:
              if (!scan_pair(s.doc, s.files, false, &alone, nullptr, &err)) return fail(err);
              alone_host = host_only_pass(s.files, false, false);
          }
        }
        s.scan.push_back(first);
        s.rescan.push_back(rescan);
        s.host.push_back(host);
        s.host_rescan.push_back(host_rescan);
        s.floor.push_back(flo);
        s.alone.push_back(alone);
        s.alone_host.push_back(alone_host);
        printf("round %d  %7ld files  scan %.3f s  rescan %.3f s  host-only %.3f / %.3f s  floor %.3f s"
               "  lib_own %.3f s  alone %.3f - %.3f s\n",
               r + 1, s.files, first, rescan, host, host_rescan, flo, first - host, alone, alone_host);
        fflush(stdout);
      }
    }
  }

  printf("\nmedians (CPU seconds; memory from separate first scans)\n");
  printf("%9s %7s %8s %8s %8s %8s %9s %8s %10s %12s %11s %10s\n", "files", "samples", "scan", "host", "lib_own", "floor",
         "lib/floor", "rescan", "rescan_own", "lib_heap_B/f", "lib_rss_B/f", "alone_own");
  std::vector<double> owns, alones;
  for (const Size& s : all) {
    const double own = median(per_sample(s, [&](size_t r) { return s.scan[r] - s.host[r]; }));
    const double alone = median(per_sample(s, [&](size_t r) { return s.alone[r] - s.alone_host[r]; }));
    const double ratio = median(per_sample(s, [&](size_t r) { return (s.scan[r] - s.host[r]) / s.floor[r]; }));
    const double rescan_own = median(per_sample(s, [&](size_t r) { return s.rescan[r] - s.host_rescan[r]; }));
    printf("%9ld %7zu %8.3f %8.3f %8.3f %8.3f %9.2f %8.3f %10.3f %12.1f %11.1f %10.3f\n", s.files, s.scan.size(),
           median(s.scan), median(s.host), own, median(s.floor), ratio, median(s.rescan), rescan_own,
           s.mem.heap_per_file, s.mem.rss_per_file, alone);
    owns.push_back(own);
    alones.push_back(alone);
  }
  if (all.size() > 1)
    printf("growth from %ld to %ld files: library's own %.2fx, floor %.2fx; over a host that keeps nothing, "
           "library's own %.2fx\n",
           all.front().files, all.back().files, owns.back() / owns.front(),
           median(all.back().floor) / median(all.front().floor), alones.back() / alones.front());
  return 0;
}
