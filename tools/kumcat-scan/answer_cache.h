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
// The longest a server's max-age keeps an answer (without --cache-ttl; with
// it, never longer than it says).
constexpr long long kMaxServerAge = 30LL * 24 * 3600;

// One kept answer: only what the library reads of it. max_age < 0: the
// server gave none, the TTL holds.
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
  long long max_age = -1;  // -1: none; a malformed or negative one reads as 0 (stale)
  long long age = 0;  // the Age header
};

// Reads one response header line into *d; other headers are ignored.
void read_cache_header(const char* line, size_t len, CacheDirectives* d);

struct CachePolicy {
  long long ttl = kDefaultCacheTtl;  // 0: no cache at all
  bool ttl_given = false;            // --cache-ttl given: no answer outlives it
  bool refresh = false;              // ask anyway, keep the new answers
};

// What of a fetched answer may be kept, in *kept: a lookup answered 404 (no
// body), or 200 whose "imDbId", read as the library reads it (the first one,
// up to a NUL), is an IMDb id: re-encoded as {"imDbId":ID} with the first
// boolean "isTVShow"; an is-movie answer of 200 that reads "true" or
// "false", as that word. False for any other answer (a JSON error object,
// say). The body is taken as the library takes it, up to its first NUL.
bool keepable_answer(RequestKind kind, long status, const std::string& body, std::string* kept);

// How long a fetched answer may be kept, in seconds (0: not at all): the
// server's max-age less its Age, at most kMaxServerAge; -1 when the server
// gave none (the TTL decides when it is read).
long long kept_lifetime(const CacheDirectives& cc);

// Whether a kept answer may be served at `now` under `policy`: younger than
// its own max-age (at most kMaxServerAge) or else the TTL, and than a given
// --cache-ttl in any case.
bool answer_is_fresh(const CachedAnswer& a, const CachePolicy& policy, long long now);

// Parses a TTL: seconds, or a number with s, m, h or d. False when malformed.
bool parse_duration(const std::string& text, long long* seconds);

}  // namespace kscan

#endif
