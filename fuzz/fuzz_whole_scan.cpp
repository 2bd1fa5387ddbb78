// Fuzzes a whole scan over the simulated storage tree and services.
//
// The input scripts everything a host sets up: a small folder tree (names
// from a pool of release-style names or fuzzed bytes, sizes, titles, years,
// ids, maybe a generated folder), title-matcher routes, TV shows and is-movie
// answers, maybe a service fault, add-new-only and correction mode with their
// canned bodies, seeded correction entries and stored records, vault and
// storage faults, the scan options, and whether a second scan follows.
// After each scan:
//  - the result code is one a scan can return;
//  - every record the scan wrote is a JSON object whose "Key" is the key of a
//    result of that scan, stored under that key's record key, with the scan's
//    runtime configuration id;
//  - the results agree with the counters and with the summary log line, and
//    successful writes match vault_writes;
//  - the result document is JSON, and the queue credential shows in neither
//    the last URL nor the last error.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "kuffa_int.h"

namespace {

const char kUser[] = "u1";
const char kCfg[] = "cfg7";
const char kCred[] = "cred!Qz9";
const char kCredTail[] = "Qz9";  // in the credential and in its escaped form
const std::string kPrefix = std::string(KUMCAT_VAULT_KEY_PREFIX) + kUser + "_";

// ---- Host vault -----------------------------------------------------------

struct Vault {
  std::map<std::string, std::string> data;
  int gets = 0, sets = 0;
  int get_fail_at = 0;  // the n-th get fails (0: never)
  int get_absent_at = 0;  // the n-th get answers "absent" with a positive result
  int set_fail_at = 0;
  std::vector<std::pair<std::string, std::string>> written;  // successful sets of the scan
};

Vault g_vault;

char* dup(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) abort();
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int32_t v_get(void* ctx, const char* key, char** out) {
  Vault* v = static_cast<Vault*>(ctx);
  if (!key || !out) abort();
  ++v->gets;
  if (v->gets == v->get_fail_at) return -1;
  if (v->gets == v->get_absent_at) return 2;
  auto it = v->data.find(key);
  if (it == v->data.end()) return 1;
  *out = dup(it->second);
  return 0;
}

int32_t v_set(void* ctx, const char* key, const char* value) {
  Vault* v = static_cast<Vault*>(ctx);
  if (!key || !value) abort();
  ++v->sets;
  if (v->sets == v->set_fail_at) return -1;
  v->data[key] = value;
  v->written.emplace_back(key, value);
  return 0;
}

int32_t v_search(void* ctx, const char* prefix, char*** keys, size_t* n) {
  Vault* v = static_cast<Vault*>(ctx);
  std::vector<std::string> hits;
  for (const auto& kv : v->data)
    if (kv.first.compare(0, strlen(prefix), prefix) == 0) hits.push_back(kv.first);
  *n = hits.size();
  if (hits.empty()) return 0;
  *keys = static_cast<char**>(malloc(sizeof(char*) * hits.size()));
  if (!*keys) abort();
  for (size_t i = 0; i < hits.size(); i++) (*keys)[i] = dup(hits[i]);
  return 0;
}

std::vector<std::string> g_log;

void on_log(const char* line, void*) { g_log.push_back(line); }

// ---- The scripted tree ------------------------------------------------------

const char* const kNames[] = {
    "Show.S01E02.mkv", "Heat 1995.mkv", "Movie.2010.avi", "clip.m2ts",    "readme.txt",
    "a.mkv",           "Show 2x05.mp4", "Se7en.mkv",      "One Piece 1000 [1080p].mkv",
    "x.MKV",           ".",             "..",             "bad/name.mkv", "",
    "Show.S00E03.mkv", "a",             "f000001.bin",    "Tom & Jerry.mkv"};

struct TNode {
  std::string name, path, title, id;
  bool folder = false, has_size = false, has_title = false, has_year = false, has_id = false;
  int64_t size = 0;
  int32_t year = 0;
  int parent = -1;
  yyjson_mut_val* kids = nullptr;  // the "children" array of a folder
};

struct File {
  std::string key, query;
};

// True once in n; false when the input has run out, so a short input scans
// with the plain setup.
bool one_in(FuzzedDataProvider& p, int n) { return p.ConsumeIntegralInRange(0, n - 1) == n - 1; }

std::string clean(const std::string& p) {
  size_t a = 0, b = p.size();
  while (a < b && (p[a] == '/' || p[a] == '\\')) a++;
  while (b > a && (p[b - 1] == '/' || p[b - 1] == '\\')) b--;
  return p.substr(a, b - a);
}

std::string hash_text(const std::string& key) { return std::to_string(kumcat_stable_hash_utf8(key.c_str())); }

std::string suffix(int32_t (*fn)(const char*, char*, size_t), const std::string& key) {
  char out[96];
  if (fn(key.c_str(), out, sizeof out) != KUMCAT_OK) abort();
  return out;
}

std::string take_name(FuzzedDataProvider& p) {
  if (p.ConsumeBool()) return kNames[p.ConsumeIntegralInRange<size_t>(0, sizeof kNames / sizeof kNames[0] - 1)];
  std::string s = p.ConsumeRandomLengthString(20).c_str();  // the loader keeps C texts
  if (p.ConsumeBool()) s += ".mkv";
  return s;
}

std::string take_id(FuzzedDataProvider& p) {
  if (one_in(p, 6)) return p.ConsumeRandomLengthString(12);
  return "tt" + std::to_string(p.ConsumeIntegralInRange(0, 99));
}

yyjson_mut_val* str_val(yyjson_mut_doc* d, const std::string& s) { return yyjson_mut_strncpy(d, s.data(), s.size()); }

char* write_doc(yyjson_mut_doc* d) {
  char* t = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
  if (!t) abort();
  return t;
}

// Builds the tree document and the list of files with the key and lookup
// name a scan from the root gives them.
std::string build_tree(FuzzedDataProvider& p, std::vector<File>* files) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  std::vector<TNode> nodes(1);
  nodes[0].folder = true;
  nodes[0].path = "/";
  yyjson_mut_val* root = yyjson_mut_obj(d);
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_obj_add_str(d, root, "name", "");
  nodes[0].kids = yyjson_mut_arr(d);
  yyjson_mut_obj_add_val(d, root, "children", nodes[0].kids);
  std::vector<int> folders{0};

  int n = p.ConsumeIntegralInRange(0, 20);
  for (int i = 1; i <= n; i++) {
    TNode t;
    t.parent = folders[p.ConsumeIntegralInRange<size_t>(0, folders.size() - 1)];
    t.folder = one_in(p, 4);
    t.name = take_name(p);
    const std::string& pp = nodes[static_cast<size_t>(t.parent)].path;
    t.path = (pp == "/" ? "" : pp) + "/" + t.name;
    yyjson_mut_val* o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_val(d, o, "name", str_val(d, t.name));
    if (t.folder) {
      t.kids = yyjson_mut_arr(d);
      yyjson_mut_obj_add_val(d, o, "children", t.kids);
    } else {
      switch (p.ConsumeIntegralInRange(0, 3)) {
        case 0: break;
        case 1: t.has_size = true, t.size = 0; break;
        case 2: t.has_size = true, t.size = 10 + i; break;
        default: t.has_size = true, t.size = p.ConsumeIntegral<int32_t>(); break;
      }
      if (t.has_size) yyjson_mut_obj_add_sint(d, o, "size", t.size);
      if (one_in(p, 5)) {
        t.has_title = true;
        t.title = p.ConsumeBool() ? "Heat" : p.ConsumeRandomLengthString(8);
        yyjson_mut_obj_add_val(d, o, "title", str_val(d, t.title));
        if (p.ConsumeBool()) {
          const int32_t years[] = {1995, 0, 1700, 2024};
          t.has_year = true;
          t.year = years[p.ConsumeIntegralInRange(0, 3)];
          yyjson_mut_obj_add_int(d, o, "year", t.year);
        }
      }
      if (one_in(p, 7)) {
        t.has_id = true;
        t.id = p.ConsumeBool() ? "id" + std::to_string(i) : "";
        yyjson_mut_obj_add_val(d, o, "id", str_val(d, t.id));
      }
    }
    yyjson_mut_arr_append(nodes[static_cast<size_t>(t.parent)].kids, o);
    if (t.folder) folders.push_back(i);
    nodes.push_back(t);
  }
  if (one_in(p, 6)) {
    yyjson_mut_val* gen = yyjson_mut_arr(d);
    yyjson_mut_val* e = yyjson_mut_obj(d);
    yyjson_mut_obj_add_str(d, e, "path", "/g");
    yyjson_mut_obj_add_int(d, e, "count", p.ConsumeIntegralInRange(0, 5));
    yyjson_mut_obj_add_int(d, e, "folders", p.ConsumeIntegralInRange(0, 2));
    yyjson_mut_obj_add_int(d, e, "size", 7);
    yyjson_mut_arr_append(gen, e);
    yyjson_mut_obj_add_val(d, root, "generate", gen);
  }

  for (const TNode& t : nodes) {
    if (t.folder) continue;
    File f;
    f.key = t.has_id && !t.id.empty()
                ? t.id
                : clean(t.path) + "_" + std::to_string(t.has_size ? t.size : -1);
    f.query = t.has_title && !t.title.empty() && t.has_year && t.year > 0
                  ? t.title + " " + std::to_string(t.year)
                  : t.name;
    files->push_back(f);
  }
  char* text = write_doc(d);
  std::string out = text;
  free(text);
  yyjson_mut_doc_free(d);
  return out;
}

const File* pick(FuzzedDataProvider& p, const std::vector<File>& files) {
  if (files.empty()) return nullptr;
  return &files[p.ConsumeIntegralInRange<size_t>(0, files.size() - 1)];
}

// Returns whether a fault now answers every request.
bool script_services(FuzzedDataProvider& p, const std::vector<File>& files) {
  int routes = p.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < routes; i++) {
    const File* f = pick(p, files);
    std::string name = f && !one_in(p, 5) ? f->query : p.ConsumeRandomLengthString(16);
    std::string id = take_id(p);
    switch (p.ConsumeIntegralInRange(0, 6)) {
      case 0: ku_fake_set_matcher(name.c_str(), id.c_str(), 0); break;
      case 1: ku_fake_set_matcher(name.c_str(), id.c_str(), 200); break;
      case 2: ku_fake_set_tvshow(name.c_str(), id.c_str()); break;
      case 3: ku_fake_set_matcher(name.c_str(), nullptr, 404); break;
      case 4: ku_fake_set_matcher(name.c_str(), nullptr, 500); break;
      case 5: ku_fake_set_matcher(name.c_str(), id.c_str(), 302); break;
      default: ku_fake_set_ismovie(id.c_str(), p.ConsumeBool()); break;
    }
  }
  bool fault = one_in(p, 10);
  if (fault) {
    const char* const faults[] = {"transport", "503", "404", "abc", "0"};
    if (ku_fake_fail_matcher(faults[p.ConsumeIntegralInRange(0, 4)]) != KUMCAT_OK) abort();
  }

  // Canned media-index bodies: built from the files, fuzzed bytes, or none.
  int kind = p.ConsumeIntegralInRange(0, 2);
  if (kind == 0) {
    yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* o = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, o);
    int n = p.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; i++) {
      const File* f = pick(p, files);
      std::string h = f ? hash_text(f->key) : p.ConsumeRandomLengthString(8);
      yyjson_mut_obj_add(o, str_val(d, h), str_val(d, take_id(p)));
    }
    char* t = write_doc(d);
    ku_fake_set_corrections(t);
    free(t);
    yyjson_mut_doc_free(d);
  } else if (kind == 1) {
    ku_fake_set_corrections(p.ConsumeRandomLengthString(64).c_str());
  }
  kind = p.ConsumeIntegralInRange(0, 2);
  if (kind == 0) {
    yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* a = yyjson_mut_arr(d);
    yyjson_mut_doc_set_root(d, a);
    int n = p.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; i++) {
      const File* f = pick(p, files);
      yyjson_mut_arr_append(a, str_val(d, f ? f->key : p.ConsumeRandomLengthString(8)));
    }
    char* t = write_doc(d);
    ku_fake_set_indexed(t);
    free(t);
    yyjson_mut_doc_free(d);
  } else if (kind == 1) {
    ku_fake_set_indexed(p.ConsumeRandomLengthString(64).c_str());
  }
  return fault;
}

void seed_vault(FuzzedDataProvider& p, const std::vector<File>& files) {
  int n = p.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; i++) {
    const File* f = pick(p, files);
    if (!f) return;
    std::string rkey = kPrefix + suffix(kumcat_vault_key, f->key);
    switch (p.ConsumeIntegralInRange(0, 4)) {
      case 0:
        g_vault.data[kPrefix + suffix(kumcat_correction_key, f->key)] = p.ConsumeBool() ? take_id(p) : "";
        break;
      case 1:  // a record as a scan of this file could have written it
        g_vault.data[rkey] = "{\"Key\":\"" + f->key + "\",\"IMDbID\":\"tt1\",\"FileName\":\"x\",\"RuntimeConfigID\":\"" +
                             std::string(kCfg) + "\",\"Path\":\"\",\"Size\":5}";
        break;
      case 2:  // another item's record under the same record key
        g_vault.data[rkey] = "{\"Key\":\"someone else\",\"IMDbID\":\"tt2\"}";
        break;
      case 3:
        g_vault.data[rkey] = p.ConsumeRandomLengthString(48);
        break;
      default:
        g_vault.data[rkey] = "[]";
        break;
    }
  }
  if (one_in(p, 5)) g_vault.get_fail_at = p.ConsumeIntegralInRange(1, 12);
  if (one_in(p, 5)) g_vault.get_absent_at = p.ConsumeIntegralInRange(1, 12);
  if (one_in(p, 5)) g_vault.set_fail_at = p.ConsumeIntegralInRange(1, 6);
}

// Returns whether a queue credential is set.
bool configure(FuzzedDataProvider& p) {
  char cfg[32] = "{}";
  if (p.ConsumeBool()) snprintf(cfg, sizeof cfg, "{\"page_size\":%d}", p.ConsumeIntegralInRange(1, 3));
  if (kumcat_set_backend("fake", cfg) != KUMCAT_OK) abort();
  if (kumcat_set_matcher_host("https://matcher.example") != KUMCAT_OK) abort();
  const bool cred = !one_in(p, 4);
  if (cred && kumcat_set_queue_credential(kCred) != KUMCAT_OK) abort();
  kumcat_arm_writes(!one_in(p, 10));
  kumcat_set_add_new_only(one_in(p, 4));
  kumcat_set_correct_mode(one_in(p, 4));
  if (one_in(p, 6)) kumcat_set_max_depth(p.ConsumeIntegralInRange(1, 3));
  if (one_in(p, 6)) {
    const char* const roots[] = {"/a", "/", "a/", "/g"};
    kumcat_set_walk_root(roots[p.ConsumeIntegralInRange(0, 3)]);
  }
  if (one_in(p, 6)) {
    const char* const rules[] = {"a", "/g/", "Show.S01E02.mkv", "a/b"};
    const char* one[] = {rules[p.ConsumeIntegralInRange(0, 3)]};
    if (p.ConsumeBool())
      kumcat_set_include_paths(one, 1);
    else
      kumcat_set_exclude_paths(one, 1);
  }
  if (one_in(p, 6)) {
    const char* const exts[] = {".bin", ".mkv", ".m2ts", ".txt"};
    kumcat_set_video_extensions(exts, 4);
  }
  if (one_in(p, 8)) {
    const int ops[] = {FAKE_OP_LIST, FAKE_OP_LIST_NEXT, FAKE_OP_CANCEL_AT};
    kuffa_fake_set_fault(ops[p.ConsumeIntegralInRange(0, 2)], p.ConsumeIntegralInRange(1, 42));
  }
  if (one_in(p, 16)) kumcat_cancel();
  return cred;
}

// ---- Checks after a scan ----------------------------------------------------

bool code_a_scan_returns(int32_t rc) {
  switch (rc) {
    case KUMCAT_OK:
    case KUMCAT_ERR_TRANSPORT:
    case KUMCAT_ERR_HTTP:
    case KUMCAT_ERR_MATCHER_DOWN:
    case KUMCAT_ERR_VAULT:
    case KUMCAT_ERR_DEPTH:
    case KUMCAT_ERR_CANCELLED:
    case KUMCAT_ERR_NOT_ARMED:
    case KUMCAT_ERR_NO_STORAGE:
      return true;
    default:
      return false;
  }
}

void check_written(const std::vector<std::string>& result_keys) {
  for (const auto& kv : g_vault.written) {
    if (kv.first.compare(0, kPrefix.size() + 14, kPrefix + "MatchedIMDbId_") != 0) abort();
    yyjson_doc* d = yyjson_read(kv.second.data(), kv.second.size(), 0);
    yyjson_val* root = yyjson_doc_get_root(d);
    yyjson_val* key = yyjson_obj_get(root, "Key");
    if (!yyjson_is_obj(root) || !yyjson_is_str(key)) abort();
    const std::string k(yyjson_get_str(key), yyjson_get_len(key));
    bool is_result = false;
    for (const std::string& rk : result_keys) is_result |= rk == k;
    if (!is_result || kv.first != kPrefix + suffix(kumcat_vault_key, k)) abort();
    if (!yyjson_equals_str(yyjson_obj_get(root, "RuntimeConfigID"), kCfg)) abort();
    yyjson_doc_free(d);
  }
}

// The results agree with the counters and with the walk's summary line.
void check_counts(int32_t rc) {
  struct kumcat_stats st;
  memset(&st, 0, sizeof st);
  if (kumcat_stats(&st) != KUMCAT_OK) abort();
  int64_t by_outcome[6] = {0, 0, 0, 0, 0, 0};
  for (int32_t i = 0; i < kumcat_result_count(); i++) {
    int32_t o = kumcat_result_outcome(i);
    if (o < KUMCAT_OUTCOME_ADDED || o > KUMCAT_OUTCOME_ERROR) abort();
    by_outcome[o]++;
  }
  if (by_outcome[KUMCAT_OUTCOME_ADDED] != st.added || by_outcome[KUMCAT_OUTCOME_UPDATED] != st.updated ||
      by_outcome[KUMCAT_OUTCOME_UNCHANGED] != st.unchanged ||
      by_outcome[KUMCAT_OUTCOME_UNMATCHED] != st.unmatched || kumcat_unmatched_count() != st.unmatched)
    abort();
  if (st.vault_writes != st.added + st.updated ||
      st.vault_writes != static_cast<int64_t>(g_vault.written.size()))
    abort();
  if (st.considered < st.added + st.updated + st.unchanged + st.unmatched || st.walked < st.considered ||
      st.matched > st.matcher_calls)
    abort();

  char want[512];
  if (rc == KUMCAT_OK)
    snprintf(want, sizeof want,
             "scan done walked=%lld considered=%lld added=%lld updated=%lld unchanged=%lld "
             "unmatched=%lld errors=%lld depth_max=%d",
             (long long)st.walked, (long long)st.considered, (long long)st.added, (long long)st.updated,
             (long long)st.unchanged, (long long)st.unmatched, (long long)st.errors, (int)st.depth_max);
  else
    snprintf(want, sizeof want,
             "scan ended rc=%d (%s) walked=%lld considered=%lld added=%lld updated=%lld "
             "unchanged=%lld unmatched=%lld errors=%lld",
             (int)rc, ku_errstr(rc), (long long)st.walked, (long long)st.considered, (long long)st.added,
             (long long)st.updated, (long long)st.unchanged, (long long)st.unmatched, (long long)st.errors);
  bool logged = false;
  for (const std::string& l : g_log) logged |= l == want;
  if (!logged) abort();
  if (kumcat_last_code() != rc) abort();
}

bool walk_ran() {
  for (const std::string& l : g_log)
    if (l.compare(0, 10, "scan done ") == 0 || l.compare(0, 14, "scan ended rc=") == 0) return true;
  return false;
}

void run_scan(bool has_cred, bool fault, bool input_has_cred) {
  g_vault.written.clear();
  g_log.clear();
  int32_t queue0 = ku_fake_queue_calls();
  int32_t rc = kumcat_scan(kUser, kCfg);
  if (!code_a_scan_returns(rc)) abort();

  std::vector<std::string> result_keys;
  for (int32_t i = 0; i < kumcat_result_count(); i++) result_keys.push_back(kumcat_result_key(i));
  check_written(result_keys);
  if (walk_ran()) check_counts(rc);
  else if (!g_vault.written.empty()) abort();

  // The scan-completed message goes out once after a completed walk.
  int32_t queued = ku_fake_queue_calls() - queue0;
  if (queued != (rc == KUMCAT_OK && has_cred && !fault ? 1 : 0)) abort();

  // The result document is JSON, or "" when some text in it is not UTF-8
  // (an IMDb id taken from a correction entry in the host's vault, say).
  const char* doc = kumcat_result_json();
  if (!doc[0]) {
    bool invalid = false;
    for (int32_t i = 0; i < kumcat_result_count(); i++)
      for (const char* t : {kumcat_result_key(i), kumcat_result_path(i), kumcat_result_imdb_id(i)})
        invalid |= !ku_utf8_valid(t);
    for (int32_t i = 0; i < kumcat_warning_count(); i++) invalid |= !ku_utf8_valid(kumcat_warning(i));
    if (!invalid) abort();
  } else {
    yyjson_doc* d = yyjson_read(doc, strlen(doc), 0);
    if (!yyjson_is_obj(yyjson_doc_get_root(d))) abort();
    yyjson_doc_free(d);
  }

  // Names and ids come from the input; only an input that holds part of the
  // credential may make it show up legitimately.
  if (!input_has_cred)
    for (const char* t : {kumcat_last_url(), kumcat_last_error()})
      if (strstr(t, kCredTail)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kumcat_shutdown();
  kuffa_fake_set_fault(0, 0);
  kuffa_fake_set_caps(0x0f);
  g_vault = Vault();
  g_log.clear();

  const bool input_has_cred = memmem(data, size, kCredTail, strlen(kCredTail)) != nullptr;
  FuzzedDataProvider p(data, size);
  std::vector<File> files;
  const std::string tree = build_tree(p, &files);
  if (kumcat_use_fake() != KUMCAT_OK) abort();
  // A generated folder may clash with a file of the same path: the load then
  // fails and the scan runs over the empty default tree.
  int32_t loaded = kumcat_fake_load_tree(tree.c_str());
  if (loaded != KUMCAT_OK && loaded != KUMCAT_ERR_INVALID_ARG) abort();
  kumcat_vault v = {sizeof(kumcat_vault), &g_vault, v_get, v_set, v_search, nullptr};
  if (kumcat_set_vault(&v) != KUMCAT_OK) abort();
  kumcat_set_logger(on_log, nullptr);
  const bool fault = script_services(p, files);
  seed_vault(p, files);
  const bool has_cred = configure(p);
  const bool again = p.ConsumeBool();

  run_scan(has_cred, fault, input_has_cred);
  if (again) {
    g_vault.get_fail_at = g_vault.get_absent_at = g_vault.set_fail_at = 0;
    g_vault.gets = g_vault.sets = 0;
    run_scan(has_cred, fault, input_has_cred);
  }
  kumcat_shutdown();
  return 0;
}
