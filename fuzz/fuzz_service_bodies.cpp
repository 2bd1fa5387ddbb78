// Fuzzes the reading of every service answer: the title matcher's answer, the
// is-movie answer, the corrections body and the indexed-keys body.
//
// Input: byte 0 picks the request (low two bits), byte 1 the transport's
// answer (a status, an absent body or a transport failure), the rest is the
// body the host transport hands out (NUL bytes included; the library reads up
// to the first). The answer goes through a host record installed with
// kumcat_set_io. Each request must make exactly one transport call, give both
// of its buffers back through free_buf, return the documented code, and read
// the body the way a plain model (below, on top of yyjson) reads it.

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

struct Host {
  std::string body;
  bool null_body = false;
  long status = 200;
  int fail = 0;  // non-zero: transport failure
  bool fail_msg = false;
  int calls = 0;
  int frees = 0;
  int outstanding = 0;  // buffers handed out and not yet given back
};

Host g_host;

char* hand_out(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) abort();
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  g_host.outstanding++;
  return p;
}

int32_t host_get(void* ctx, const char* url, char** out_body, long* code, char** out_err) {
  Host* h = static_cast<Host*>(ctx);
  if (!url || !out_body || !code || !out_err) abort();
  if (*out_body || *code != 0 || *out_err) abort();  // the outputs arrive preset
  h->calls++;
  *code = h->status;
  if (h->fail) {
    if (h->fail_msg) *out_err = hand_out(h->body);
    return h->fail;
  }
  if (!h->null_body) *out_body = hand_out(h->body);
  return 0;
}

void host_free(void* ctx, void* p) {
  Host* h = static_cast<Host*>(ctx);
  h->frees++;
  if (p) {
    h->outstanding--;
    free(p);
  }
}

const talveros_io g_io = {&g_host, host_get, nullptr, host_free};

struct Answer {
  long status;
  int fail;
  bool null_body;
  bool fail_msg;
};

const Answer kAnswers[] = {
    {200, 0, false, false}, {201, 0, false, false}, {299, 0, false, false},
    {204, 0, true, false},  {404, 0, false, false}, {400, 0, false, false},
    {199, 0, false, false}, {0, 0, false, false},   {301, 0, false, false},
    {499, 0, false, false}, {500, 0, false, false}, {503, 0, false, false},
    {600, 0, false, false}, {-1, 0, false, false},  {LONG_MAX, 0, false, false},
    {200, 0, false, false}, {200, -1, false, true}, {200, 1, false, false},
    {503, 7, false, true},
};

// The code the gate gives for the scripted answer.
int32_t gate_code(const Host& h) {
  if (h.fail) return KUMCAT_ERR_TRANSPORT;
  if (h.status >= 200 && h.status <= 299) return KUMCAT_OK;
  return h.status >= 500 ? KUMCAT_ERR_MATCHER_DOWN : KUMCAT_ERR_HTTP;
}

// The body as the library sees it: up to the first NUL.
std::string seen_body(const Host& h) { return h.null_body ? std::string() : std::string(h.body.c_str()); }

yyjson_doc* parse(const std::string& s) { return yyjson_read(s.data(), s.size(), 0); }

// First member of obj whose key is exactly k.
yyjson_val* first_member(yyjson_val* obj, const char* k) {
  size_t idx, max;
  yyjson_val *key, *val;
  yyjson_obj_foreach(obj, idx, max, key, val) {
    if (yyjson_get_len(key) == strlen(k) && memcmp(yyjson_get_str(key), k, strlen(k)) == 0) return val;
  }
  return nullptr;
}

bool starts_ends(const std::string& s, const std::string& head, const std::string& tail) {
  return s.size() >= head.size() + tail.size() && s.compare(0, head.size(), head) == 0 &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const char kSentinel[] = "sentinel error before the request";

// The last error after a request: the gate's text for a transport failure, a
// shape message where the caller records one, otherwise unchanged.
void check_error(const char* shape_msg) {
  std::string e = kumcat_last_error();
  if (g_host.fail) {
    if (!g_host.fail_msg) {
      if (e != "transport: unknown io failure") abort();
    } else if (e.compare(0, 11, "transport: ") != 0) {
      abort();
    }
  } else if (shape_msg) {
    if (e != shape_msg) abort();
  } else if (e != kSentinel) {
    abort();
  }
}

void run_match() {
  int32_t tv = 99;
  char* id = reinterpret_cast<char*>(1);
  int32_t rc = ku_match_file("Heat 1995", &tv, &id);
  int32_t want = gate_code(g_host);
  std::string want_id;
  int32_t want_tv = -1;
  if (want == KUMCAT_ERR_TRANSPORT) want = KUMCAT_ERR_MATCHER_DOWN;
  if (want == KUMCAT_ERR_HTTP && g_host.status == 404) want = KUMCAT_ERR_NO_MATCH;
  if (want == KUMCAT_OK) {
    want = KUMCAT_ERR_NO_MATCH;
    yyjson_doc* d = parse(seen_body(g_host));
    yyjson_val* root = yyjson_doc_get_root(d);
    if (yyjson_is_obj(root)) {
      yyjson_val* v = first_member(root, "imDbId");
      if (yyjson_is_str(v) && yyjson_get_str(v)[0]) {
        want = KUMCAT_OK;
        want_id = yyjson_get_str(v);
        yyjson_val* f = first_member(root, "isTVShow");
        if (yyjson_is_bool(f)) want_tv = yyjson_get_bool(f) ? 1 : 0;
      }
    }
    yyjson_doc_free(d);
  }
  if (rc != want) abort();
  if (rc == KUMCAT_OK) {
    if (!id || want_id != id || tv != want_tv) abort();
    free(id);
  } else if (id != nullptr || tv != -1) {
    abort();
  }
  check_error(nullptr);
}

void run_is_movie() {
  int32_t movie = 42;
  int32_t rc = ku_is_movie("tt0113277", &movie);
  int32_t want = gate_code(g_host);
  if (want == KUMCAT_ERR_TRANSPORT) want = KUMCAT_ERR_MATCHER_DOWN;
  if (rc != want) abort();
  int32_t want_movie = 1;
  if (rc == KUMCAT_OK) want_movie = seen_body(g_host).compare(0, 4, "true") == 0 ? 1 : 0;
  if (movie != want_movie) abort();
  check_error(nullptr);
}

void run_corrections() {
  int32_t warn0 = kumcat_warning_count();
  int32_t rc = ku_corrections_load();
  int32_t want = gate_code(g_host);
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> warn_heads;
  const char* shape = nullptr;
  yyjson_doc* d = nullptr;
  if (want == KUMCAT_OK) {
    d = parse(seen_body(g_host));
    yyjson_val* root = yyjson_doc_get_root(d);
    if (!yyjson_is_obj(root)) {
      want = KUMCAT_ERR_HTTP;
      shape = "Corrections response is not a JSON object";
    } else {
      size_t idx, max;
      yyjson_val *k, *v;
      yyjson_obj_foreach(root, idx, max, k, v) {
        std::string key(yyjson_get_str(k), yyjson_get_len(k));
        if (key.empty()) continue;
        if (!yyjson_is_str(v)) {
          warn_heads.push_back("Corrections: null value for key ");
          continue;
        }
        std::string val = yyjson_get_str(v);  // the id is a C text
        if (val.empty()) continue;
        if (key.find_first_not_of("0123456789") != std::string::npos) {
          warn_heads.push_back("Corrections: non-numeric key ");
          continue;
        }
        entries.emplace_back(key, val);
      }
    }
  }
  if (rc != want) abort();
  if (kumcat_warning_count() - warn0 != static_cast<int32_t>(warn_heads.size())) abort();
  for (size_t i = 0; i < warn_heads.size(); i++)
    if (!starts_ends(kumcat_warning(warn0 + static_cast<int32_t>(i)), warn_heads[i], " skipped")) abort();
  // Every stored hash answers with its first entry's id.
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string* first = &entries[i].second;
    for (size_t j = 0; j < i; j++)
      if (entries[j].first == entries[i].first) {
        first = &entries[j].second;
        break;
      }
    const char* got = ku_corrections_get(entries[i].first.c_str());
    if (!got || *first != got) abort();
  }
  // Nothing else is stored, whatever the body said.
  if (d) {
    yyjson_val* root = yyjson_doc_get_root(d);
    size_t idx, max;
    yyjson_val *k, *v;
    if (yyjson_is_obj(root)) {
      yyjson_obj_foreach(root, idx, max, k, v) {
        std::string key(yyjson_get_str(k));
        bool stored = false;
        for (const auto& e : entries) stored |= e.first == key;
        if (!stored && ku_corrections_get(key.c_str())) abort();
      }
    }
    yyjson_doc_free(d);
  }
  if (ku_corrections_get("") || ku_corrections_get(nullptr)) abort();
  check_error(shape);
}

void run_indexed() {
  int32_t rc = ku_find_indexed("u 1", "c&2");
  int32_t want = gate_code(g_host);
  std::vector<std::string> keys;
  const char* shape = nullptr;
  if (want == KUMCAT_OK) {
    yyjson_doc* d = parse(seen_body(g_host));
    yyjson_val* root = yyjson_doc_get_root(d);
    if (!yyjson_is_arr(root)) {
      want = KUMCAT_ERR_HTTP;
      shape = "Find response is not an array";
    } else {
      size_t idx, max;
      yyjson_val* el;
      yyjson_arr_foreach(root, idx, max, el) {
        if (yyjson_is_str(el) && yyjson_get_len(el) > 0)
          keys.emplace_back(yyjson_get_str(el), yyjson_get_len(el));
      }
    }
    yyjson_doc_free(d);
  }
  if (rc != want) abort();
  for (const std::string& k : keys) {
    // A key holding a NUL byte cannot be asked for as a C text.
    if (k.find('\0') == std::string::npos && ku_indexed_has(k.c_str()) != 1) abort();
  }
  if (ku_indexed_has("") != 0 || ku_indexed_has(nullptr) != 0) abort();
  check_error(shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kumcat_shutdown();
  ku_matcher_state_reset();

  const Answer& a = kAnswers[data[1] % (sizeof kAnswers / sizeof kAnswers[0])];
  g_host = Host();
  g_host.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  g_host.status = a.status;
  g_host.fail = a.fail;
  g_host.null_body = a.null_body;
  g_host.fail_msg = a.fail_msg;
  kumcat_set_io(&g_io);
  if (kumcat_set_matcher_host("https://matcher.example") != KUMCAT_OK) abort();
  ku_set_error("%s", kSentinel);

  switch (data[0] & 3) {
    case 0: run_match(); break;
    case 1: run_is_movie(); break;
    case 2: run_corrections(); break;
    default: run_indexed(); break;
  }

  if (g_host.calls != 1 || g_host.frees != 2 || g_host.outstanding != 0) abort();
  if (kumcat_last_http_code() != static_cast<int64_t>(g_host.status)) abort();

  ku_matcher_state_reset();
  kumcat_shutdown();
  return 0;
}
