// answer_cache.h - which service answers kumcat-scan keeps, for how long, and
// the store that keeps them (a table of the vault database).
//
// Only the two questions asked for every file are cached: the title matcher's
// lookup and the is-movie question. Corrections, indexed keys and the
// scan-completed message always go to the services, and no URL that carries a
// credential is ever kept.
#ifndef KUMCAT_SCAN_ANSWER_CACHE_H
#define KUMCAT_SCAN_ANSWER_CACHE_H

#include <string>

namespace kscan {

constexpr long long kDefaultCacheTtl = 7LL * 24 * 3600;  // seconds

// One kept answer. max_age < 0: the server gave none, the default TTL holds.
struct CachedAnswer {
  long status = 0;
  std::string body;
  long long stored_at = 0;  // Unix time, seconds
  long long max_age = -1;
};

// Storage of kept answers, keyed by request URL.
class AnswerStore {
 public:
  virtual ~AnswerStore() = default;
  // True with the kept answer for url.
  virtual bool find_answer(const std::string& url, CachedAnswer* out) = 0;
  // Keeps (replaces) the answer for url.
  virtual void keep_answer(const std::string& url, const CachedAnswer& a) = 0;
  // Forgets any answer kept for url.
  virtual void forget_answer(const std::string& url) = 0;
};

enum class RequestKind { kOther, kLookup, kIsMovie, kNotification, kCorrections };

// What a request URL asks, read from its path: "/api/lookup" under the
// matcher host, "/api/AAA/IsMovie", "/api/AAA/SendMessageQueue",
// "/api/MediaIndex/Corrections".
RequestKind classify_request(const std::string& url, const std::string& matcher_host);

// The parts of Cache-Control (and Age) that matter to a private cache.
struct CacheDirectives {
  bool no_store = false;  // no-store, or no-cache (this cache cannot revalidate)
  long long max_age = -1;
  long long age = 0;  // the Age header
};

// Reads one response header line into *d; other headers are ignored.
void read_cache_header(const char* line, size_t len, CacheDirectives* d);

struct CachePolicy {
  long long ttl = kDefaultCacheTtl;  // 0: no cache at all
  bool refresh = false;              // ask anyway, keep the new answers
};

// Whether a fetched answer may be kept: a lookup answered 404, or 200 with a
// JSON object; an is-movie answer of 200 reading "true" or "false".
bool answer_is_cacheable(RequestKind kind, long status, const std::string& body);

// Whether a kept answer may be served at `now` under `policy`.
bool answer_is_fresh(const CachedAnswer& a, const CachePolicy& policy, long long now);

// Parses a TTL: seconds, or a number with s, m, h or d. False when malformed.
bool parse_duration(const std::string& text, long long* seconds);

}  // namespace kscan

#endif
