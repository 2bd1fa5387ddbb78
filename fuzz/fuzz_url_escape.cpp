// Fuzzes the two URL tools: query escaping and credential masking.
//
// The input, up to its first NUL, is both a query value and a URL.
//  - Escaping keeps exactly the unreserved bytes, writes every other byte as
//    '%' and two upper-case hex digits, and decodes back to the input.
//  - Masking gives exactly the text of a plain model of the algorithm, and no
//    byte of any credential value (after a key's '=' up to the next '&')
//    reaches the output: the model tracks where each output byte came from.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int upper_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are refused too
}

void check_escape(const std::string& s) {
  char* e = ku_query_escape(s.c_str());
  if (!e) abort();
  std::string decoded;
  for (size_t i = 0; e[i];) {
    unsigned char c = static_cast<unsigned char>(e[i]);
    if (c == '%') {
      int hi = upper_hex(e[i + 1]);
      int lo = hi < 0 ? -1 : upper_hex(e[i + 2]);
      if (hi < 0 || lo < 0) abort();
      unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
      if (unreserved(b)) abort();  // an unreserved byte is never escaped
      decoded += static_cast<char>(b);
      i += 3;
    } else {
      if (!unreserved(c)) abort();
      decoded += static_cast<char>(c);
      i++;
    }
  }
  if (decoded != s) abort();
  free(e);
}

const char* const kKeys[] = {"password=", "code=", "apikey=", "api_key="};

// The masking algorithm on std::string; from[i] is the input position of
// output byte i, or -1 for a byte of the mask.
std::string model_redact(const std::string& s, std::vector<long>* from) {
  std::string out;
  auto copy = [&](size_t a, size_t b) {
    for (size_t i = a; i < b; i++) {
      out += s[i];
      from->push_back(static_cast<long>(i));
    }
  };
  size_t rd = 0;
  while (rd < s.size()) {
    size_t best = std::string::npos, klen = 0;
    for (const char* k : kKeys) {
      size_t hit = s.find(k, rd);
      if (hit < best) {
        best = hit;
        klen = strlen(k);
      }
    }
    if (best == std::string::npos) {
      copy(rd, s.size());
      break;
    }
    copy(rd, best + klen);
    out += "***";
    from->insert(from->end(), 3, -1L);
    size_t amp = s.find('&', best + klen);
    if (amp == std::string::npos) break;
    rd = amp;
  }
  return out;
}

void check_redact(const std::string& s) {
  char* r = ku_redact_url(s.c_str());
  if (!r) abort();
  std::vector<long> from;
  std::string want = model_redact(s, &from);
  if (want != r) abort();
  free(r);

  std::vector<bool> shown(s.size(), false);
  for (long i : from)
    if (i >= 0) shown[static_cast<size_t>(i)] = true;
  for (const char* k : kKeys) {
    size_t klen = strlen(k);
    for (size_t at = s.find(k); at != std::string::npos; at = s.find(k, at + 1)) {
      size_t end = s.find('&', at + klen);
      if (end == std::string::npos) end = s.size();
      for (size_t j = at + klen; j < end; j++)
        if (shown[j]) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  check_escape(s);
  check_redact(s);

  char* none = ku_redact_url(nullptr);
  if (!none || none[0]) abort();
  free(none);
  if (ku_query_escape(nullptr) != nullptr) abort();
  return 0;
}
