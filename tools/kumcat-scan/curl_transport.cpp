#include "curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "json_doc.h"
#include "ku_toolkit.h"
#include "util.h"

namespace kscan {

namespace {

// Lives on the stack of fetch for one exchange and is shared by both curl callbacks; body and cc
// point to objects owned by the caller.
struct Transfer {
  std::string* body;
  bool too_big = false;
  CacheDirectives* cc;
};

size_t on_data(char* p, size_t size, size_t nmemb, void* ud) {
  Transfer* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  // Checked before appending, so the body never grows past the limit. The flag lets fetch tell
  // this abort from other write errors.
  if (t->body->size() + n > CurlTransport::kMaxBody) {
    t->too_big = true;
    return 0;  // aborts the transfer
  }
  t->body->append(p, n);
  return n;
}

size_t on_header(char* p, size_t size, size_t nmemb, void* ud) {
  Transfer* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  // Each status line starts a new response (after a 100 Continue, say).
  if (n >= 5 && memcmp(p, "HTTP/", 5) == 0)
    *t->cc = CacheDirectives{};
  else
    read_cache_header(p, n, t->cc);
  return n;
}

// A heap copy for the library, which frees it with free_cb.
char* dup_text(const std::string& s) { return ku_strndup(s.data(), s.size()); }

}  // namespace

CurlTransport::~CurlTransport() {
  // The easy handle leaves the multi handle before either is cleaned up, the order libcurl asks
  // for. The connect-to list goes last because the easy handle refers to it without a copy.
  if (multi_ && curl_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(curl_));
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (resolve_) curl_slist_free_all(static_cast<curl_slist*>(resolve_));
}

bool CurlTransport::init(const CurlOptions& opt, std::string* why) {
  opt_ = opt;
  CURL* c = curl_easy_init();
  CURLM* m = curl_multi_init();
  // Stored before the check so that the destructor releases whichever handle was created when the
  // other failed.
  curl_ = c;
  multi_ = m;
  if (!c || !m) {
    *why = "cannot start libcurl";
    return false;
  }
  curl_slist* list = nullptr;
  for (const std::string& e : opt_.connect_to) {
    curl_slist* grown = curl_slist_append(list, e.c_str());
    // A failed append leaves the old list untouched, so it still has to be freed here.
    if (!grown) {
      curl_slist_free_all(list);
      *why = "out of memory";
      return false;
    }
    list = grown;
  }
  resolve_ = list;
  io_.ctx = this;
  io_.http_get = get_cb;
  io_.http_post = nullptr;
  io_.free_buf = free_cb;
  return true;
}

// The store is borrowed and must outlive the requests. No lock is taken, so call this before any
// request runs.
void CurlTransport::use_cache(AnswerStore* store, const CachePolicy& policy, const std::string& matcher_host) {
  store_ = store;
  policy_ = policy;
  matcher_host_ = matcher_host;
}

void CurlTransport::abort() {
  // The flag is set before the wake-up; the other way round, fetch could wake, see no flag and
  // sleep again for up to a second.
  abort_.store(true);
  // Wakes up a request waiting for the network (safe from any thread).
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

namespace {

// The options of one GET of url over HTTPS with verification on, no
// redirects and the timeouts of opt; its answer goes into *t and libcurl's
// error text into errbuf (CURL_ERROR_SIZE bytes).
void set_up_get(CURL* c, const char* url, const CurlOptions& opt, curl_slist* connect_to, Transfer* t,
                char* errbuf) {
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opt.total_timeout_ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kumcat-scan/" KUMCAT_VERSION_STRING);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  if (!opt.ca_pem.empty()) {
    struct curl_blob blob;
    blob.data = const_cast<char*>(opt.ca_pem.data());
    blob.len = opt.ca_pem.size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!opt.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, opt.ca_file.c_str());
  }
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
}

// Drives the transfer of c, already added to m, until it is done (true, its
// result in *rc), the multi handle fails (false, *rc CURLE_FAILED_INIT) or
// abort is set (false, *cut true). A wait for the network lasts at most a
// second, and curl_multi_wakeup() ends it at once.
bool run_transfer(CURLM* m, CURL* c, const std::atomic<bool>& abort, CURLcode* rc, bool* cut) {
  *rc = CURLE_OK;
  *cut = false;
  for (;;) {
    if (abort.load()) {
      *cut = true;
      return false;
    }
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        *rc = msg->data.result;
        done = true;
      }
    }
    if (done) return true;
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  *rc = CURLE_FAILED_INIT;
  return false;
}

// Why a transfer failed, with any credential masked (curl's texts name
// hosts and ports, never the query; masked anyway).
std::string failure_text(const Transfer& t, const char* errbuf, CURLcode rc) {
  if (t.too_big) return "response larger than 32 MiB";
  return mask_credentials(errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

}  // namespace

// One exchange with the network. 0 when it took place; -1 with a message.
int32_t CurlTransport::fetch(const char* url, std::string* body, bool* have_body, long* http_code,
                             CacheDirectives* cc, std::string* err) {
  CURL* c = static_cast<CURL*>(curl_);
  CURLM* m = static_cast<CURLM*>(multi_);
  Transfer t{body, false, cc};
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  set_up_get(c, url, opt_, static_cast<curl_slist*>(resolve_), &t, errbuf);
  if (curl_multi_add_handle(m, c) != CURLM_OK) {
    *err = "cannot start the request";
    return -1;
  }
  CURLcode rc;
  bool cut;
  const bool done = run_transfer(m, c, abort_, &rc, &cut);
  curl_multi_remove_handle(m, c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  *http_code = status;
  if (cut) {
    aborted_requests_++;
    *err = "request cancelled";
    return -1;
  }
  if (!done || rc != CURLE_OK) {
    *err = failure_text(t, errbuf, rc);
    return -1;
  }
  *have_body = !body->empty();
  return 0;
}

int32_t CurlTransport::get(const char* url, char** out_body, long* http_code, char** out_err) {
  std::lock_guard<std::mutex> g(mu_);
  const std::string u = url;
  const RequestKind kind = classify_request(u, matcher_host_);
  const bool cacheable = store_ && policy_.ttl > 0 && (kind == RequestKind::kLookup || kind == RequestKind::kIsMovie);

  if (abort_.load()) {
    aborted_requests_++;
    *out_err = dup_text("request cancelled");
    return -1;
  }
  if (cacheable && !policy_.refresh) {
    CachedAnswer a;
    if (store_->find_answer(u, &a) && answer_is_fresh(a, policy_, static_cast<long long>(time(nullptr)))) {
      *http_code = a.status;
      screen_ids(kind, u, http_code, &a.body);
      if (!a.body.empty() && !(*out_body = dup_text(a.body))) {
        *out_err = dup_text("out of memory");
        return -1;
      }
      cached_++;
      return 0;
    }
  }
  if (kind == RequestKind::kNotification && before_notification_) {
    std::string why;
    if (!before_notification_(&why)) {
      notification_failure_ = "not sent: " + why;
      *out_err = dup_text(notification_failure_);
      return -1;
    }
  }
  if (before_request_) before_request_();

  std::string body;
  bool have_body = false;
  CacheDirectives cc;
  std::string err;
  if (fetch(url, &body, &have_body, http_code, &cc, &err) != 0) {
    if (kind == RequestKind::kNotification) notification_failure_ = err;
    *out_err = dup_text(err);
    return -1;
  }
  if (kind == RequestKind::kNotification)
    notification_failure_ = *http_code >= 200 && *http_code <= 299 ? "" : "HTTP status " + std::to_string(*http_code);
  // The library reads a body up to its first NUL: so do the id checks and
  // the cache.
  body.resize(std::min(body.size(), strlen(body.c_str())));
  if (cacheable) {
    const long long lifetime = kept_lifetime(cc);
    CachedAnswer a;
    if (lifetime != 0 && keepable_answer(kind, *http_code, body, &a.body)) {
      a.status = *http_code;
      a.stored_at = static_cast<long long>(time(nullptr));
      a.max_age = lifetime;
      store_->keep_answer(u, a);
    } else {
      store_->forget_answer(u);
    }
  }
  screen_ids(kind, u, http_code, &body);
  have_body = !body.empty();
  if (have_body && !(*out_body = dup_text(body))) {
    *out_err = dup_text("out of memory reading the response");
    return -1;
  }
  return 0;
}

namespace {

// The value of the query parameter `name` of a URL, percent-decoded.
std::string query_value(const std::string& url, const char* name) {
  size_t q = url.find('?');
  if (q == std::string::npos) return std::string();
  std::string key = std::string(name) + "=";
  for (size_t at = q + 1; at < url.size();) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    // Compared only at the start of a parameter, so "id=" does not match inside "imdbid=". The
    // first match wins, and a value "a%20b+c" comes back as "a b c".
    if (url.compare(at, key.size(), key) == 0) {
      std::string out;
      for (size_t i = at + key.size(); i < end; i++) {
        if (url[i] == '%' && i + 2 < end && isxdigit(static_cast<unsigned char>(url[i + 1])) &&
            isxdigit(static_cast<unsigned char>(url[i + 2]))) {
          out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += url[i] == '+' ? ' ' : url[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return std::string();
}

std::string shown_id(const char* s, size_t n) {
  return std::string(s, n < CurlTransport::kRefusedIdShown ? n : CurlTransport::kRefusedIdShown);
}

}  // namespace

void CurlTransport::screen_ids(RequestKind kind, const std::string& url, long* http_code, std::string* body) {
  if (*http_code < 200 || *http_code > 299) return;
  if (kind == RequestKind::kLookup) {
    JsonDoc doc;
    std::string err;
    if (!doc.parse(*body, false, &err)) return;
    // The id as the library takes it: a C text, up to a NUL it may hold.
    yyjson_val* id = yyjson_obj_get(doc.root(), "imDbId");
    if (!yyjson_is_str(id) || !yyjson_get_str(id)[0]) return;
    const std::string text = yyjson_get_str(id);
    if (is_imdb_id(text)) return;
    refused_.push_back({"lookup", query_value(url, "id"), shown_id(text.data(), text.size())});
    *http_code = 404;
    body->clear();
  } else if (kind == RequestKind::kCorrections) {
    JsonDoc doc;
    std::string err;
    if (!doc.parse(*body, false, &err) || !yyjson_is_obj(doc.root())) return;
    // A copy without the members whose value is a string that is no id.
    std::string out = "{";
    bool dropped = false, first = true;
    size_t i, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(doc.root(), i, max, k, v) {
      if (yyjson_is_str(v) && yyjson_get_str(v)[0] && !is_imdb_id(yyjson_get_str(v))) {
        refused_.push_back({"correction", std::string(yyjson_get_str(k), yyjson_get_len(k)),
                            shown_id(yyjson_get_str(v), strlen(yyjson_get_str(v)))});
        dropped = true;
        continue;
      }
      if (!first) out += ',';
      first = false;
      out += json_text(k) + ":" + json_text(v);
    }
    out += "}";
    if (dropped) *body = out;
  }
}

std::string CurlTransport::notification_failure() const {
  std::lock_guard<std::mutex> g(mu_);
  return notification_failure_;
}

std::vector<CurlTransport::RefusedId> CurlTransport::refused_ids() const {
  // Waits for a running request, since get holds the mutex during the whole exchange, and then
  // returns a copy.
  std::lock_guard<std::mutex> g(mu_);
  return refused_;
}

int32_t CurlTransport::get_cb(void* ctx, const char* url, char** out_body, long* http_code, char** out_err) {
  try {
    return static_cast<CurlTransport*>(ctx)->get(url, out_body, http_code, out_err);
  } catch (...) {
    // An exception must not travel through the C caller, so it becomes a plain failure, possibly
    // without an error text.
    return -1;
  }
}

void CurlTransport::free_cb(void*, void* p) { free(p); }

}  // namespace kscan
