/*
 * Decides which HTTP answers may be kept, in what reduced form and for how long. A URL is first
 * sorted into a request kind, and that kind with the status selects how the body is cut down to
 * the few facts worth storing. Response header lines are folded one by one into a CacheDirectives,
 * which is then turned into a lifetime where a negative value means the server named none. That
 * same convention is read back when a stored answer is tested for freshness against the user's
 * policy. The functions share no state beyond what callers pass in.
 */
#include "answer_cache.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "json_doc.h"
#include "util.h"

namespace kscan {

namespace {

// The offset must not exceed s.size(), or compare throws. A remainder shorter than the prefix
// simply fails to match.
bool starts_with(const std::string& s, size_t at, const char* prefix) {
  return s.compare(at, strlen(prefix), prefix) == 0;
}

// Only the first text is lowered, so b must already be in lower case.
bool iequals(const char* a, size_t n, const char* b) {
  if (strlen(b) != n) return false;
  for (size_t i = 0; i < n; i++)
    if (tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

bool contains_nocase(const std::string& s, const char* needle) {
  size_t n = strlen(needle);
  for (size_t i = 0; i + n <= s.size(); i++)
    if (iequals(s.data() + i, n, needle)) return true;
  return false;
}

// The path of an absolute URL: after "scheme://authority", up to the query.
std::string url_path(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return "";
  size_t slash = url.find('/', p + 3);
  if (slash == std::string::npos) return "";
  // With no '?' the count is still huge after the subtraction, and substr clamps it to the end of
  // the URL.
  return url.substr(slash, url.find('?', slash) - slash);
}

// Digits of a delta-seconds value, clamped; false when there are none.
bool read_seconds(const char* p, size_t n, long long* out) {
  if (n >= 2 && p[0] == '"' && p[n - 1] == '"') {
    p++;
    n -= 2;
  }
  if (n == 0) return false;
  long long v = 0;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    // Once v reaches this bound further digits are checked but dropped, so v stays below 10^12 and
    // cannot overflow however long the number is.
    if (v < 100000000000LL) v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

RequestKind classify_request(const std::string& url, const std::string& matcher_host) {
  // A URL that carries a credential is never a cacheable kind, whatever its path.
  bool secret = contains_nocase(url, "password=");
  std::string path = url_path(url);
  // Tested before the secret check, so a notification keeps its own kind even with a password in
  // its query; keepable_answer refuses that kind anyway.
  if (path == "/api/AAA/SendMessageQueue") return RequestKind::kNotification;
  if (secret) return RequestKind::kOther;
  // The prefix must be followed directly by the lookup path, so a longer host name that begins
  // with the same text does not match. The first comparison also guarantees the offset starts_with
  // needs.
  if (!matcher_host.empty() && url.compare(0, matcher_host.size(), matcher_host) == 0 &&
      starts_with(url, matcher_host.size(), "/api/lookup?"))
    return RequestKind::kLookup;
  if (path == "/api/AAA/IsMovie" && url.find('?') != std::string::npos) return RequestKind::kIsMovie;
  if (path == "/api/MediaIndex/Corrections") return RequestKind::kCorrections;
  return RequestKind::kOther;
}

// Works by length alone, so the line needs no terminator. Lines without a colon are ignored, and
// results accumulate in d across calls.
void read_cache_header(const char* line, size_t len, CacheDirectives* d) {
  const char* colon = static_cast<const char*>(memchr(line, ':', len));
  if (!colon) return;
  size_t name_len = static_cast<size_t>(colon - line);
  const char* v = colon + 1;
  const char* end = line + len;
  while (end > v && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t')) end--;
  if (iequals(line, name_len, "age")) {
    while (v < end && (*v == ' ' || *v == '\t')) v++;
    long long age;
    if (read_seconds(v, static_cast<size_t>(end - v), &age)) d->age = age;
    return;
  }
  if (!iequals(line, name_len, "cache-control")) return;
  // Comma-separated directives, each "name" or "name=value".
  while (v < end) {
    while (v < end && (*v == ' ' || *v == '\t' || *v == ',')) v++;
    const char* tok = v;
    bool quoted = false;
    // A comma inside quotes does not end the directive: private="a,b", max-age=60 gives two
    // tokens, not three.
    while (v < end && (quoted || *v != ',')) {
      if (*v == '"') quoted = !quoted;
      v++;
    }
    const char* tok_end = v;
    while (tok_end > tok && (tok_end[-1] == ' ' || tok_end[-1] == '\t')) tok_end--;
    if (tok == tok_end) continue;
    const char* eq = static_cast<const char*>(memchr(tok, '=', static_cast<size_t>(tok_end - tok)));
    size_t nlen = static_cast<size_t>((eq ? eq : tok_end) - tok);
    while (nlen && (tok[nlen - 1] == ' ' || tok[nlen - 1] == '\t')) nlen--;
    // Both names forbid keeping, with or without a value. Nothing here clears the flag, so a later
    // max-age cannot undo it.
    if (iequals(tok, nlen, "no-store") || iequals(tok, nlen, "no-cache")) {
      d->no_store = true;
    } else if (iequals(tok, nlen, "max-age")) {
      const char* val = eq ? eq + 1 : tok_end;
      while (val < tok_end && (*val == ' ' || *val == '\t')) val++;
      long long s;
      // A max-age that is no delta-seconds (negative, say) makes the answer
      // stale, as for a shared cache. Repeated directives: the shortest wins.
      if (!read_seconds(val, static_cast<size_t>(tok_end - val), &s)) s = 0;
      if (d->max_age < 0 || s < d->max_age) d->max_age = s;
    }
  }
}

// True with an empty kept text is a valid result: it records that a lookup answered 404.
bool keepable_answer(RequestKind kind, long status, const std::string& body, std::string* kept) {
  kept->clear();
  const std::string text = body.substr(0, body.find('\0'));
  if (kind == RequestKind::kIsMovie) {
    if (status != 200) return false;
    if (text.compare(0, 4, "true") == 0) *kept = "true";
    else if (text.compare(0, 5, "false") == 0) *kept = "false";
    return !kept->empty();
  }
  if (kind != RequestKind::kLookup) return false;
  if (status == 404) return true;
  if (status != 200) return false;
  JsonDoc doc;
  std::string err;
  if (!doc.parse(text, false, &err) || !yyjson_is_obj(doc.root())) return false;
  yyjson_val* id = yyjson_obj_get(doc.root(), "imDbId");
  // The id is pasted into the JSON below without escaping, so is_imdb_id must accept only
  // characters that need none.
  if (!yyjson_is_str(id) || !is_imdb_id(yyjson_get_str(id))) return false;
  *kept = std::string("{\"imDbId\":\"") + yyjson_get_str(id) + "\"";
  yyjson_val* tv = yyjson_obj_get(doc.root(), "isTVShow");
  if (yyjson_is_bool(tv)) *kept += yyjson_get_bool(tv) ? ",\"isTVShow\":true" : ",\"isTVShow\":false";
  *kept += "}";
  return true;
}

// Returns 0 for do not reuse, -1 for no lifetime stated, otherwise the seconds left: max-age 300
// with age 100 gives 200, capped at kMaxServerAge.
long long kept_lifetime(const CacheDirectives& cc) {
  if (cc.no_store) return 0;
  if (cc.max_age < 0) return -1;
  long long left = cc.max_age - cc.age;
  return left <= 0 ? 0 : std::min(left, kMaxServerAge);
}

bool answer_is_fresh(const CachedAnswer& a, const CachePolicy& policy, long long now) {
  if (policy.ttl <= 0 || policy.refresh) return false;
  long long lifetime = a.max_age >= 0 ? std::min(a.max_age, kMaxServerAge) : policy.ttl;
  // An explicit ttl can only shorten the server's lifetime: 600 from the server with a ttl of 60
  // gives 60, with 3600 it stays 600.
  if (policy.ttl_given) lifetime = std::min(lifetime, policy.ttl);
  long long age = now - a.stored_at;
  // A negative age, as after the clock was set back, counts as stale, and so does an age equal to
  // the lifetime.
  return age >= 0 && age < lifetime;
}

// A bare number is in seconds, and "90m" gives 5400. On failure the output is left untouched.
bool parse_duration(const std::string& text, long long* seconds) {
  if (text.empty()) return false;
  size_t n = text.size();
  long long unit = 1;
  switch (text[n - 1]) {
    case 's': unit = 1; n--; break;
    case 'm': unit = 60; n--; break;
    case 'h': unit = 3600; n--; break;
    case 'd': unit = 86400; n--; break;
    default: break;
  }
  // Rejects a lone unit letter, and twelve digits at most keep the sum below from overflowing.
  if (n == 0 || n > 12) return false;
  long long v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  constexpr long long kMax = 3650LL * 86400;  // ten years
  // Dividing the limit avoids multiplying first; for days it allows 3650 and rejects 3651.
  if (v > kMax / unit) return false;
  *seconds = v * unit;
  return true;
}

}  // namespace kscan
