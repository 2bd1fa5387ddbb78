// Fuzzes path cleaning, the include and exclude rules and the extension test
// against a plain reference that cleans every rule entry at each test.
//
// Input: lines separated by '\n'. The first byte picks how many of the lines
// after the first are include entries (low nibble) and exclude entries (high
// nibble); the first line is the path under test, also used as a file name.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

bool sep(char c) { return c == '/' || c == '\\'; }

std::string ref_clean(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && sep(s[a])) a++;
  while (b > a && sep(s[b - 1])) b--;
  return s.substr(a, b - a);
}

bool ref_anc_or_eq(const std::string& cfg, const std::string& path) {
  if (cfg.empty()) return false;
  if (cfg.size() == path.size()) return cfg == path;
  return cfg.size() < path.size() && path[cfg.size()] == '/' && path.compare(0, cfg.size(), cfg) == 0;
}

int ref_included(const std::vector<std::string>& inc, const std::vector<std::string>& exc,
                 const std::string& path, int is_folder) {
  for (const std::string& e : exc)
    if (ref_anc_or_eq(ref_clean(e), path)) return 0;
  if (inc.empty()) return 1;
  for (const std::string& e : inc) {
    std::string c = ref_clean(e);
    if (c.empty()) continue;
    if (ref_anc_or_eq(c, path)) return 1;
    if (path.size() < c.size() && c[path.size()] == '/' && c.compare(0, path.size(), path) == 0)
      return 1;
  }
  return is_folder ? 1 : 0;
}

std::string ref_ext(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 63) return "";
  std::string e = name.substr(dot);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return e;
}

std::vector<const char*> ptrs(const std::vector<std::string>& v) {
  std::vector<const char*> p;
  for (const std::string& s : v) p.push_back(s.c_str());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned n_inc = data[0] & 0x0F, n_exc = data[0] >> 4;
  // Every text the library sees ends at its first NUL; the reference sees the same.
  std::string rest((const char*)data + 1, size - 1);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = rest.find('\n', pos);
    std::string line = rest.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    lines.push_back(std::string(line.c_str()));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  const std::string raw_path = lines[0];
  std::vector<std::string> inc, exc;
  for (size_t i = 1; i < lines.size(); i++) {
    if (inc.size() < n_inc)
      inc.push_back(lines[i]);
    else if (exc.size() < n_exc)
      exc.push_back(lines[i]);
  }

  kubuf b = {};
  if (ku_clean_path(raw_path.c_str(), &b) != 0) abort();
  const std::string cleaned(b.p, b.n);
  if (cleaned != ref_clean(raw_path) || strlen(b.p) != b.n) abort();
  // Cleaning a cleaned path changes nothing.
  if (ku_clean_path(cleaned.c_str(), &b) != 0 || std::string(b.p, b.n) != cleaned) abort();
  ku_buf_free(&b);

  std::vector<const char*> pi = ptrs(inc), pe = ptrs(exc);
  if (kumcat_set_include_paths(pi.data(), (int32_t)pi.size()) != KUMCAT_OK) abort();
  if (kumcat_set_exclude_paths(pe.data(), (int32_t)pe.size()) != KUMCAT_OK) abort();
  for (int folder = 0; folder < 2; folder++)
    if (ku_path_included(cleaned.c_str(), folder) != ref_included(inc, exc, cleaned, folder))
      abort();

  char ext[64];
  ku_ext_of(raw_path.c_str(), ext, sizeof ext);
  if (std::string(ext) != ref_ext(raw_path)) abort();

  // The exclude lines double as a configured extension list.
  if (kumcat_set_video_extensions(pe.data(), (int32_t)pe.size()) != KUMCAT_OK) abort();
  int want = 0;
  if (ext[0]) {
    if (exc.empty()) {
      int32_t n = 0;
      const char* const* t = kumcat_default_video_extensions(&n);
      for (int32_t i = 0; i < n; i++) want |= strcmp(t[i], ext) == 0;
    } else {
      for (const std::string& e : exc) want |= e == ext;
    }
  }
  if (ku_is_video_ext(ext) != want) abort();

  kumcat_set_include_paths(nullptr, 0);
  kumcat_set_exclude_paths(nullptr, 0);
  kumcat_set_video_extensions(nullptr, 0);
  return 0;
}
