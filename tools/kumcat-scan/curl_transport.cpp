#include "curl_transport.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "util.h"

namespace kscan {

namespace {

struct Body {
  char* data = nullptr;
  size_t len = 0, cap = 0;
  bool too_big = false;
  bool oom = false;
};

size_t on_data(char* p, size_t size, size_t nmemb, void* ud) {
  Body* b = static_cast<Body*>(ud);
  size_t n = size * nmemb;
  if (b->len + n > CurlTransport::kMaxBody) {
    b->too_big = true;
    return 0;  // aborts the transfer
  }
  if (b->len + n + 1 > b->cap) {
    size_t ncap = b->cap ? b->cap : 4096;
    while (ncap < b->len + n + 1) ncap *= 2;
    char* grown = static_cast<char*>(realloc(b->data, ncap));
    if (!grown) {
      b->oom = true;
      return 0;
    }
    b->data = grown;
    b->cap = ncap;
  }
  memcpy(b->data + b->len, p, n);
  b->len += n;
  b->data[b->len] = '\0';
  return n;
}

char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

CurlTransport::~CurlTransport() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (resolve_) curl_slist_free_all(static_cast<curl_slist*>(resolve_));
}

bool CurlTransport::init(const CurlOptions& opt, std::string* why) {
  opt_ = opt;
  CURL* c = curl_easy_init();
  if (!c) {
    *why = "cannot start libcurl";
    return false;
  }
  curl_ = c;
  curl_slist* list = nullptr;
  for (const std::string& e : opt_.connect_to) {
    curl_slist* grown = curl_slist_append(list, e.c_str());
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

int32_t CurlTransport::get(const char* url, char** out_body, long* http_code, char** out_err) {
  std::lock_guard<std::mutex> g(mu_);
  CURL* c = static_cast<CURL*>(curl_);
  Body body;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, opt_.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opt_.total_timeout_ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kumcat-scan/" KUMCAT_VERSION_STRING);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (!opt_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opt_.ca_file.c_str());
  if (resolve_) curl_easy_setopt(c, CURLOPT_CONNECT_TO, static_cast<curl_slist*>(resolve_));

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  *http_code = status;
  if (rc != CURLE_OK) {
    std::string msg;
    if (body.too_big) msg = "response larger than 32 MiB";
    else if (body.oom) msg = "out of memory reading the response";
    else msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // curl's texts name hosts and ports, never the query; mask anyway.
    *out_err = dup_text(mask_credentials(msg));
    free(body.data);
    return -1;
  }
  *out_body = body.data;  // NULL for an empty body
  return 0;
}

int32_t CurlTransport::get_cb(void* ctx, const char* url, char** out_body, long* http_code, char** out_err) {
  try {
    return static_cast<CurlTransport*>(ctx)->get(url, out_body, http_code, out_err);
  } catch (...) {
    return -1;
  }
}

void CurlTransport::free_cb(void*, void* p) { free(p); }

}  // namespace kscan
