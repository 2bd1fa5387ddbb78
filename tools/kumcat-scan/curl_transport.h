// curl_transport.h - the real HTTP transport of kumcat-scan, a talveros_io
// record built on libcurl: HTTPS only, certificate and host verification on,
// connect and total timeouts, no redirects followed, and no URL or credential
// ever written anywhere. It answers the per-file questions from the answer
// cache when it may, and a request in flight can be aborted from any thread.
#ifndef KUMCAT_SCAN_CURL_TRANSPORT_H
#define KUMCAT_SCAN_CURL_TRANSPORT_H

#include <kumcat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "answer_cache.h"

namespace kscan {

struct CurlOptions {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;
  std::string ca_file;                  // extra trust anchors, PEM; empty = system store
  std::string ca_pem;                   // the same, read before the scan (used instead of ca_file)
  std::vector<std::string> connect_to;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
};

class CurlTransport {
 public:
  static constexpr size_t kMaxBody = 32u << 20;

  CurlTransport() = default;
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  bool init(const CurlOptions& opt, std::string* why);
  const talveros_io* record() const { return &io_; }

  // Serves and keeps matcher lookups and is-movie answers in *store under
  // policy (a TTL of 0 turns the cache off). Lookups are the requests under
  // matcher_host.
  void use_cache(AnswerStore* store, const CachePolicy& policy, const std::string& matcher_host);
  // Runs before every request that goes to the network.
  void before_request(std::function<void()> f) { before_request_ = std::move(f); }
  // Runs before the scan-completed message is sent; false (with a reason)
  // keeps the message from being sent.
  void before_notification(std::function<bool(std::string*)> f) { before_notification_ = std::move(f); }

  // Any thread, at any time: cuts the request in flight short and refuses
  // every later one.
  void abort();
  // Whether abort() cut a request short or refused one.
  bool aborted_a_request() const { return aborted_requests_.load() > 0; }
  // Answers served from the cache.
  long long cached_answers() const { return cached_.load(); }

  // A service text that was not an IMDb id, and what asked for it: the
  // lookup name, or the correction's key. The lookup was answered as no
  // match, the correction dropped.
  struct RefusedId {
    std::string what;  // "lookup" or "correction"
    std::string subject;
    std::string id;  // at most kRefusedIdShown bytes of it
  };
  static constexpr size_t kRefusedIdShown = 40;
  std::vector<RefusedId> refused_ids() const;

  // Why the last scan-completed message failed ("HTTP status 503", the
  // transport's text, "not sent: ..."), or "" when none failed.
  std::string notification_failure() const;

 private:
  static int32_t get_cb(void* ctx, const char* url, char** out_body, long* http_code, char** out_err);
  static void free_cb(void* ctx, void* p);
  int32_t get(const char* url, char** out_body, long* http_code, char** out_err);
  int32_t fetch(const char* url, std::string* body, bool* have_body, long* http_code, CacheDirectives* cc,
                std::string* err);
  // Holds answers to the library's questions to IMDb ids: a lookup whose id
  // is none becomes a 404, a correction whose id is none is dropped.
  void screen_ids(RequestKind kind, const std::string& url, long* http_code, std::string* body);

  mutable std::mutex mu_;
  void* curl_ = nullptr;     // CURL*, reused so connections are kept alive
  void* multi_ = nullptr;    // CURLM*, so a wait can be woken up
  void* resolve_ = nullptr;  // curl_slist* of connect-to entries
  CurlOptions opt_;
  talveros_io io_{};

  AnswerStore* store_ = nullptr;
  CachePolicy policy_;
  std::string matcher_host_;
  std::function<void()> before_request_;
  std::function<bool(std::string*)> before_notification_;

  std::atomic<bool> abort_{false};
  std::atomic<long long> aborted_requests_{0};
  std::atomic<long long> cached_{0};
  std::vector<RefusedId> refused_;
  std::string notification_failure_;
};

}  // namespace kscan

#endif
