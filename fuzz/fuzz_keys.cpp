// Fuzzes the UTF-8 decoder, the stable hash and the key formatters.
//
// The input is one text. A valid text must re-encode from its UTF-16 units to
// the same bytes, hash the same from UTF-8 and from units, and give keys that
// are exactly the formatted values; an invalid one hashes to 0.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

std::string utf16_to_utf8(const std::vector<uint16_t>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) abort();
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      abort();  // lone low surrogate
    }
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += (char)(0xE0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    } else {
      out += (char)(0xF0 | (c >> 18));
      out += (char)(0x80 | ((c >> 12) & 0x3F));
      out += (char)(0x80 | ((c >> 6) & 0x3F));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void check_hash_key(int32_t (*fn)(const char*, char*, size_t), const char* label,
                    const char* text, int32_t hash, size_t n) {
  char want[64];
  snprintf(want, sizeof want, "%s_%d", label, (int)hash);
  std::vector<char> out(n + 1, 'Z');
  int32_t rc = fn(text, out.data(), n);
  if (n == 0) {
    if (rc != KUMCAT_ERR_INVALID_ARG || out[0] != 'Z') abort();
    return;
  }
  size_t len = strlen(want);
  if ((rc == KUMCAT_OK) != (len < n)) abort();
  if (rc != KUMCAT_OK && rc != KUMCAT_ERR_INVALID_ARG) abort();
  // Success or not, out holds the text cut to n-1 bytes.
  if (strncmp(out.data(), want, n - 1) != 0 || strlen(out.data()) != (len < n ? len : n - 1))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  const char* s = text.c_str();  // stops at the first NUL, as every caller's text does

  int32_t n = ku_utf8_to_utf16_units(s, nullptr, 0);
  int32_t h = kumcat_stable_hash_utf8(s);
  if (h < 0) abort();
  if (n < 0) {
    if (n != -1 || h != 0) abort();
  } else {
    std::vector<uint16_t> u((size_t)n + 1, 0);
    if (ku_utf8_to_utf16_units(s, u.data(), (size_t)n) != n) abort();
    u.resize((size_t)n);
    if (utf16_to_utf8(u) != std::string(s)) abort();
    if (kumcat_stable_hash_utf16(u.data(), u.size()) != h) abort();
    // One unit short of the count never fits.
    if (n > 0 && ku_utf8_to_utf16_units(s, u.data(), (size_t)n - 1) != -1) abort();
  }

  size_t cap = size ? data[0] % 40 : 25;
  check_hash_key(kumcat_vault_key, "MatchedIMDbId", s, h, cap);
  check_hash_key(kumcat_correction_key, "CorrectIMDbId", s, h, cap);

  int64_t fsize = size >= 2 ? (int64_t)data[1] - 128 : -1;
  std::string want = std::string(s) + "_" + std::to_string(fsize);
  size_t dn = size >= 3 ? data[2] : want.size() + 1;
  std::vector<char> out(dn + 1, 'Z');
  int32_t rc = kumcat_derive_key(s, fsize, out.data(), dn);
  if (dn == 0) {
    if (rc != KUMCAT_ERR_INVALID_ARG) abort();
  } else {
    if ((rc == KUMCAT_OK) != (want.size() < dn)) abort();
    if (std::string(out.data()) != want.substr(0, dn - 1)) abort();
  }

  kubuf pk = {nullptr, 0, 0};
  if (ku_vault_prefixed_key(&pk, s, "k") != 0) abort();
  std::string full = std::string(KUMCAT_VAULT_KEY_PREFIX) + s + "_k";
  if (std::string(pk.p, pk.n) != full) abort();
  ku_buf_free(&pk);
  return 0;
}
