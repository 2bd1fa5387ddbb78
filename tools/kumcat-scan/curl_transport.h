// curl_transport.h - the real HTTP transport of kumcat-scan, a talveros_io
// record built on libcurl: HTTPS only, certificate and host verification on,
// connect and total timeouts, no redirects followed, and no URL or credential
// ever written anywhere.
#ifndef KUMCAT_SCAN_CURL_TRANSPORT_H
#define KUMCAT_SCAN_CURL_TRANSPORT_H

#include <kumcat.h>

#include <mutex>
#include <string>
#include <vector>

namespace kscan {

struct CurlOptions {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;
  std::string ca_file;                  // extra trust anchors, PEM; empty = system store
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

 private:
  static int32_t get_cb(void* ctx, const char* url, char** out_body, long* http_code, char** out_err);
  static void free_cb(void* ctx, void* p);
  int32_t get(const char* url, char** out_body, long* http_code, char** out_err);

  std::mutex mu_;
  void* curl_ = nullptr;     // CURL*, reused so connections are kept alive
  void* resolve_ = nullptr;  // curl_slist* of connect-to entries
  CurlOptions opt_;
  talveros_io io_{};
};

}  // namespace kscan

#endif
