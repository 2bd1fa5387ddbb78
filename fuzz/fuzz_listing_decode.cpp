// Fuzzes the listing codec: a document is decoded into the listing, the
// listing is rendered, and the rendering decodes back into the same entries.
//
// The input, up to its first NUL, is the document. Checks:
//  - a failed decode leaves an empty listing that renders as such;
//  - every element of the items array is either held or counted as rejected;
//  - the rendering carries the listing's own values and decodes into the same
//    entries in the same order with the same fields, and rendering again gives
//    the same text.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "kuffa_int.h"

namespace {

struct Entry {
  uint32_t fields;
  std::string name, path, title, id, locator;
  int32_t is_folder, year;
  int64_t size, mtime;
  bool operator==(const Entry& o) const {
    return fields == o.fields && name == o.name && path == o.path && title == o.title && id == o.id &&
           locator == o.locator && is_folder == o.is_folder && year == o.year && size == o.size &&
           mtime == o.mtime;
  }
};

std::vector<Entry> snapshot() {
  std::vector<Entry> v;
  for (int i = 0; i < kuffa_count(); i++) {
    const kuffa_item* it = kuffa_item_at(i);
    if (!it) abort();
    v.push_back(Entry{kuffa_item_fields(it), kuffa_item_name(it), kuffa_item_path(it),
                      kuffa_item_title(it), kuffa_item_backend_id(it), kuffa_item_locator(it),
                      kuffa_item_is_folder(it), kuffa_item_year(it), kuffa_item_size(it),
                      kuffa_item_mtime_ms(it)});
  }
  if (kuffa_item_at(-1) || kuffa_item_at(kuffa_count())) abort();
  return v;
}

// A path that equals the empty listed path once trailing '/' are removed.
bool only_slashes(const std::string& p) { return p.find_first_not_of('/') == std::string::npos; }

const char kEmptyListing[] =
    "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kuffa_reset();
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  int r = kuffa_decode(text.c_str());
  if (r != KUFFA_OK) {
    std::string msg = kuffa_last_error();
    if (r != KUFFA_ERR_INVALID_ARG || kuffa_last_code() != r) abort();
    if (msg != "decode: not JSON" && msg != "decode: expected an items array") abort();
    if (kuffa_count() != 0 || kuffa_more() != 0 || kuffa_rejected() != 0) abort();
    if (strcmp(kuffa_result_json(), kEmptyListing) != 0) abort();
    return 0;
  }

  // The document's own shape: the items array and the listed path.
  yyjson_doc* doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_val* root = yyjson_doc_get_root(doc);
  yyjson_val* arr = yyjson_is_obj(root) ? yyjson_obj_get(root, "items") : root;
  yyjson_val* jp = yyjson_is_obj(root) ? yyjson_obj_get(root, "path") : nullptr;
  if (!yyjson_is_arr(arr)) abort();
  const bool has_path = yyjson_is_str(jp);
  const std::string doc_path = has_path ? yyjson_get_str(jp) : "";
  const size_t n_elements = yyjson_arr_size(arr);
  yyjson_doc_free(doc);

  const std::vector<Entry> first = snapshot();
  const int32_t rejected = kuffa_rejected();
  if (rejected < 0 || first.size() + static_cast<size_t>(rejected) != n_elements) abort();
  if (kuffa_more() != 0) abort();
  for (int i = 0; i < kuffa_count(); i++)
    if (!kuffa__validate(kuffa_item_at(i), has_path ? doc_path.c_str() : nullptr, 0, nullptr)) abort();

  // Rendering: every held text is valid UTF-8, so it cannot fail.
  const std::string rendered = kuffa_result_json();
  yyjson_doc* rd = yyjson_read(rendered.data(), rendered.size(), 0);
  yyjson_val* rr = yyjson_doc_get_root(rd);
  if (!yyjson_is_obj(rr) || !yyjson_equals_str(yyjson_obj_get(rr, "backend"), "decoded") ||
      !yyjson_equals_str(yyjson_obj_get(rr, "path"), doc_path.c_str()) ||
      yyjson_get_uint(yyjson_obj_get(rr, "count")) != first.size() ||
      !yyjson_is_false(yyjson_obj_get(rr, "more")) ||
      yyjson_get_sint(yyjson_obj_get(rr, "rejected")) != rejected ||
      yyjson_arr_size(yyjson_obj_get(rr, "items")) != first.size())
    abort();
  yyjson_doc_free(rd);

  // Decoding the rendering. A document without a path renders the path as
  // the empty text, which the second decode holds against entries whose path
  // is only slashes (a self-loop of the empty listed path).
  std::vector<Entry> want;
  for (const Entry& e : first)
    if (has_path || !only_slashes(e.path)) want.push_back(e);
  if (kuffa_decode(rendered.c_str()) != KUFFA_OK) abort();
  if (snapshot() != want) abort();
  if (kuffa_rejected() != static_cast<int32_t>(first.size() - want.size())) abort();

  if (rejected == 0 && want.size() == first.size() && rendered != kuffa_result_json()) abort();
  kuffa_reset();
  return 0;
}
