// Fuzzes the media record: a record written and read back gives the same
// fields, and any text read gives a record that survives the same trip.
//
// First byte even: the rest is a stored text to read. Odd: the rest builds a
// record (six optional texts, the key and four numbers) to write.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

bool valid_utf8(const char* s) { return !s || ku_utf8_to_utf16_units(s, nullptr, 0) >= 0; }

// Writes m and reads the text back; the texts and numbers must come back as
// the writer's rules say.
void round_trip(const mfile& m, const char* key) {
  char* text = mfile_json(&m, key);
  bool all_valid = valid_utf8(key) && valid_utf8(m.imdb_id) && valid_utf8(m.file_name) &&
                   valid_utf8(m.path) && valid_utf8(m.extension) &&
                   valid_utf8(m.runtime_config_id) && valid_utf8(m.parent_key);
  if (!text) {
    if (all_valid) abort();
    return;
  }
  if (!all_valid) abort();
  mfile r;
  char* key_back = nullptr;
  mfile_parse(text, strlen(text), &r, &key_back);
  if (!same_text(r.imdb_id, m.imdb_id) || !same_text(r.file_name, m.file_name) ||
      !same_text(r.path, m.path) || !same_text(r.extension, m.extension) ||
      !same_text(r.runtime_config_id, m.runtime_config_id) ||
      !same_text(r.parent_key, m.parent_key) || !same_text(key_back, key))
    abort();
  if (r.size != (m.size >= 0 ? m.size : 0)) abort();
  if (r.season != (m.season >= 0 ? m.season : -1)) abort();
  if (r.episode != (m.episode >= 0 ? m.episode : -1)) abort();
  if (r.required_verify != (m.required_verify < 0 ? -1 : m.required_verify == 1 ? 1 : 0)) abort();
  // A record read from the writer's text is stable: writing it, reading that
  // and writing again gives the same text.
  char* again = mfile_json(&r, key_back);
  if (!again) abort();
  mfile r2;
  char* key2 = nullptr;
  mfile_parse(again, strlen(again), &r2, &key2);
  char* again2 = mfile_json(&r2, key2);
  if (!again2 || strcmp(again, again2) != 0 || mfile_same(&r, &r2) != 1) abort();
  free(again2);
  free(key2);
  mfile_free(&r2);
  free(again);
  free(key_back);
  free(text);
  mfile_free(&r);
}

std::string take_text(FuzzedDataProvider& p, bool* present) {
  *present = p.ConsumeBool();
  return p.ConsumeRandomLengthString(64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    mfile m;
    char* key = nullptr;
    mfile_parse((const char*)data + 1, size - 1, &m, &key);
    round_trip(m, key);
    if (mfile_same(&m, &m) != 1) abort();
    mfile_free(&m);
    free(key);
    return 0;
  }
  FuzzedDataProvider p(data + 1, size - 1);
  bool has[7];
  std::string t[7];
  for (int i = 0; i < 7; i++) t[i] = take_text(p, &has[i]);
  auto opt = [&](int i) { return has[i] ? const_cast<char*>(t[i].c_str()) : nullptr; };
  mfile m = {opt(0), opt(1), opt(2), opt(3), opt(4), opt(5),
             p.ConsumeIntegral<int64_t>(), p.ConsumeIntegral<int32_t>(),
             p.ConsumeIntegral<int32_t>(), p.ConsumeIntegral<int32_t>()};
  round_trip(m, opt(6));
  return 0;
}
