// Fuzzes the simulated tree backend: the tree document loader (nodes and the
// root's "generate" entries), then a listing of every folder through the
// storage layer, page by page.
//
// The input is the tree document. Generate counts are clamped first (the
// document is rewritten only when a count changes) so one input cannot build
// a million nodes. A plain model reads the same document, works out the load
// result and the tree, and predicts each folder listing: its code, the held
// entries with their fields, and the number of rejected entries.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "kuffa_int.h"

namespace {

// Loaded before each input. When model_load refuses a document it falls back to the same tree: a
// lone root folder at "/".
const char kDefaultTree[] = "{\"name\":\"\",\"children\":[]}";
const uint32_t kGenerateBudget = 512;  // generated children per input, all entries together

// ---- Clamping -------------------------------------------------------------

// Rewrites every "count" of the root's generate entries that is a valid
// count into 0..127, within the budget. Returns the text to load.
std::string clamp_counts(const std::string& in) {
  // Invalid Unicode is let through here as in model_load, so both read the same document and bad
  // bytes in names reach valid_entry.
  yyjson_doc* d = yyjson_read(in.data(), in.size(), YYJSON_READ_ALLOW_INVALID_UNICODE);
  // Text that does not parse goes on unchanged, so its refusal is still compared with the model's
  // code 8.
  if (!d) return in;
  yyjson_mut_doc* m = yyjson_doc_mut_copy(d, nullptr);
  yyjson_doc_free(d);
  if (!m) abort();
  bool changed = false;
  uint32_t budget = kGenerateBudget;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(m);
  size_t i, n;
  yyjson_mut_val *k, *v;
  if (yyjson_mut_is_obj(root)) {
    // Walking the members clamps repeated "generate" and "count" keys too, where a lookup by key
    // would stop at the first match.
    yyjson_mut_obj_foreach(root, i, n, k, v) {
      if (!yyjson_mut_equals_str(k, "generate") || !yyjson_mut_is_arr(v)) continue;
      size_t j, jn;
      yyjson_mut_val* e;
      yyjson_mut_arr_foreach(v, j, jn, e) {
        if (!yyjson_mut_is_obj(e)) continue;
        size_t q, qn;
        yyjson_mut_val *ek, *ev;
        yyjson_mut_obj_foreach(e, q, qn, ek, ev) {
          if (!yyjson_mut_equals_str(ek, "count") || !yyjson_mut_is_uint(ev)) continue;
          uint64_t c = yyjson_mut_get_uint(ev);
          if (c > 1000000) continue;  // refused by the loader before any work
          // A count of 300 becomes 300 % 128 = 44 and leaves 468 of the budget. With 30 left, a
          // count of 100 becomes 30 and later counts become 0.
          uint64_t c2 = c % 128 < budget ? c % 128 : budget;
          budget -= static_cast<uint32_t>(c2);
          if (c2 != c) {
            yyjson_mut_set_uint(ev, c2);
            changed = true;
          }
        }
      }
    }
  }
  // When no count changes, the original bytes are returned and not yyjson's rewriting of them.
  std::string out = in;
  if (changed) {
    char* t = yyjson_mut_write(m, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
    if (!t) abort();
    out = t;
    free(t);
  }
  yyjson_mut_doc_free(m);
  return out;
}

// ---- Model of the tree ----------------------------------------------------

struct MNode {
  std::string name, path, title, id;
  int32_t is_folder = 0, year = 0;
  // The F_ bits decide which optional values count; check_entry ignores a stored value whose bit
  // is clear.
  uint32_t fields = 0;
  int64_t size = -1, mtime = -1;
  // Indexes into M, because push_back may move the nodes and leave pointers dangling.
  std::vector<size_t> kids;
};

// Index 0 is the root, a parent stands before its children and generated nodes come last. This
// order decides which of several nodes with one path find_exact returns.
std::vector<MNode> M;

// "/a//" gives "/a", while "" and "//" give "/". The cut to 4096 bytes comes after the stripping,
// so a cut path may again end in a slash.
std::string normalise(const std::string& p) {
  size_t n = p.size();
  while (n > 0 && p[n - 1] == '/') n--;
  if (n == 0) return "/";
  return p.substr(0, n > 4096 ? 4096 : n);
}

// The first node whose stored path is exactly p.
long find_exact(const std::string& p) {
  for (size_t i = 0; i < M.size(); i++)
    if (M[i].path == p) return static_cast<long>(i);
  return -1;
}

// The parent's path is joined as stored: under "/" the name "a" gives "/a", under an explicit
// "/x/" it gives "/x//a".
std::string child_path(const std::string& parent, const std::string& name) {
  return (parent == "/" ? "" : parent) + "/" + name;
}

std::string c_text(yyjson_val* v) { return std::string(yyjson_get_str(v)); }  // texts are C texts

bool holds_nul(yyjson_val* v) {
  return yyjson_is_str(v) && std::string(yyjson_get_str(v), yyjson_get_len(v)).find('\0') != std::string::npos;
}
bool fits64(yyjson_val* v) { return yyjson_is_sint(v) || yyjson_get_uint(v) <= static_cast<uint64_t>(INT64_MAX); }
bool fits32(yyjson_val* v) {
  return fits64(v) && yyjson_get_sint(v) >= INT32_MIN && yyjson_get_sint(v) <= INT32_MAX;
}
// An integer member that cannot be held as its field's value.
bool out_of_range(yyjson_val* obj, const char* key, bool wide) {
  yyjson_val* x = yyjson_obj_get(obj, key);
  return yyjson_is_int(x) && !(wide ? fits64(x) : fits32(x));
}

// 0, or 8 for a document the loader refuses.
int model_node(yyjson_val* v, long parent, int depth) {
  if (depth > 64 || !yyjson_is_obj(v)) return 8;
  yyjson_val* jname = yyjson_obj_get(v, "name");
  if (!yyjson_is_str(jname)) return 8;
  for (const char* m : {"name", "path", "title", "id"})
    if (holds_nul(yyjson_obj_get(v, m))) return 8;
  if (out_of_range(v, "folder", false) || out_of_range(v, "year", false) || out_of_range(v, "size", true) ||
      out_of_range(v, "mtime_ms", true))
    return 8;
  MNode n;
  n.name = c_text(jname);
  yyjson_val* jpath = yyjson_obj_get(v, "path");
  const std::string derived = parent < 0 ? "/" : child_path(M[static_cast<size_t>(parent)].path, n.name);
  n.path = yyjson_is_str(jpath) ? c_text(jpath) : derived;
  yyjson_val* kids = yyjson_obj_get(v, "children");
  n.is_folder = (kids || parent < 0) ? 1 : 0;
  yyjson_val* x = yyjson_obj_get(v, "folder");
  if (yyjson_is_true(x)) n.is_folder = 1;
  if (yyjson_is_int(x)) n.is_folder = static_cast<int32_t>(yyjson_get_sint(x));
  // A folder below the root is listed under its derived path (or is its
  // parent's self-loop): any other "path" is refused.
  if (parent >= 0 && n.is_folder == 1 && n.path != derived && n.path != M[static_cast<size_t>(parent)].path)
    return 8;
  x = yyjson_obj_get(v, "size");
  if (yyjson_is_int(x)) {
    n.size = yyjson_get_sint(x);
    if (n.size >= 0 || yyjson_obj_get(v, "raw_size")) n.fields |= F_SIZE;
  }
  x = yyjson_obj_get(v, "mtime_ms");
  if (yyjson_is_int(x) && yyjson_get_sint(x) >= 0) {
    n.mtime = yyjson_get_sint(x);
    n.fields |= F_MTIME;
  }
  x = yyjson_obj_get(v, "title");
  if (yyjson_is_str(x)) {
    n.title = c_text(x);
    n.fields |= F_TITLE;
  }
  x = yyjson_obj_get(v, "year");
  if (yyjson_is_int(x)) {
    n.year = static_cast<int32_t>(yyjson_get_sint(x));
    n.fields |= F_YEAR;
  }
  x = yyjson_obj_get(v, "id");
  if (yyjson_is_str(x)) {
    n.id = c_text(x);
    n.fields |= F_ID;
  }
  M.push_back(n);
  long me = static_cast<long>(M.size() - 1);
  if (parent >= 0) M[static_cast<size_t>(parent)].kids.push_back(static_cast<size_t>(me));
  if (kids) {
    if (!yyjson_is_arr(kids)) return 8;
    size_t i, max;
    yyjson_val* c;
    yyjson_arr_foreach(kids, i, max, c) {
      int r = model_node(c, me, depth + 1);
      if (r) return r;
    }
  }
  return 0;
}

int model_generate(yyjson_val* gen) {
  if (!yyjson_is_arr(gen)) return 8;
  size_t i, max;
  yyjson_val* e;
  yyjson_arr_foreach(gen, i, max, e) {
    if (!yyjson_is_obj(e)) return 8;
    yyjson_val* jpath = yyjson_obj_get(e, "path");
    yyjson_val* jcount = yyjson_obj_get(e, "count");
    if (!yyjson_is_str(jpath) || !yyjson_is_int(jcount)) return 8;
    if (!yyjson_is_uint(jcount) || yyjson_get_uint(jcount) > 1000000) return 8;
    uint64_t count = yyjson_get_uint(jcount);
    if (holds_nul(jpath) || out_of_range(e, "folders", true) || out_of_range(e, "size", true)) return 8;
    yyjson_val* x = yyjson_obj_get(e, "folders");
    int64_t folders = yyjson_is_int(x) ? yyjson_get_sint(x) : 0;
    x = yyjson_obj_get(e, "size");
    bool has_size = yyjson_is_int(x) && yyjson_get_sint(x) >= 0;
    int64_t fsize = has_size ? yyjson_get_sint(x) : -1;

    std::string norm = normalise(c_text(jpath));
    long target = find_exact(norm);
    if (target < 0) {
      size_t slash = norm.rfind('/');
      long parent = 0;
      if (slash != std::string::npos && slash != 0) parent = find_exact(normalise(norm.substr(0, slash)));
      if (parent < 0) return 8;
      MNode n;
      n.path = norm;
      n.name = slash == std::string::npos ? norm : norm.substr(slash + 1);
      n.is_folder = 1;
      M.push_back(n);
      target = static_cast<long>(M.size() - 1);
      M[static_cast<size_t>(parent)].kids.push_back(static_cast<size_t>(target));
    }
    if (M[static_cast<size_t>(target)].is_folder == 0) return 8;
    for (uint64_t k = 0; k < count; k++) {
      bool folder = static_cast<int64_t>(k) < folders;
      char name[32];
      snprintf(name, sizeof name, folder ? "d%06d" : "f%06d.bin", static_cast<int>(k));
      MNode n;
      n.name = name;
      n.path = child_path(M[static_cast<size_t>(target)].path, name);
      n.is_folder = folder ? 1 : 0;
      if (!folder && has_size) {
        n.size = fsize;
        n.fields |= F_SIZE;
      }
      M.push_back(n);
      M[static_cast<size_t>(target)].kids.push_back(M.size() - 1);
    }
  }
  return 0;
}

// Loads text into M; returns the loader's expected code. A refused document
// leaves the default tree, as the backend loads it on the next open.
int model_load(const std::string& text) {
  M.clear();
  yyjson_doc* d = yyjson_read(text.data(), text.size(), YYJSON_READ_ALLOW_INVALID_UNICODE);
  int r = 8;
  if (d) {
    yyjson_val* root = yyjson_doc_get_root(d);
    r = model_node(root, -1, 0);
    yyjson_val* gen = yyjson_is_obj(root) ? yyjson_obj_get(root, "generate") : nullptr;
    if (r == 0 && gen) r = model_generate(gen);
    yyjson_doc_free(d);
  }
  // Nodes added before the refusal are dropped, so the model never keeps half a tree.
  if (r != 0) {
    M.clear();
    M.push_back(MNode());
    M[0].path = "/";
    M[0].is_folder = 1;
  }
  return r;
}

// ---- Model of list-mode validation -----------------------------------------

bool utf8_ok(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.c_str());
  while (*p) {
    unsigned char c = *p;
    int more;
    // These bounds apply to the second byte only. They refuse overlong forms (E0 80 80),
    // surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      more = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    p++;
    for (int i = 0; i < more; i++, p++) {
      // A sequence cut short meets the terminating NUL, which is below lo, so the loop stops
      // before reading past the text.
      if (*p < lo || *p > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  return true;
}

// Unlike normalise, this turns "/" into "" and has no length limit.
std::string strip_slashes(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '/') n--;
  return s.substr(0, n);
}

bool valid_entry(const MNode& n, const std::string& listed) {
  if (n.name.empty() || n.name == "." || n.name == ".." || n.name.find('/') != std::string::npos ||
      !utf8_ok(n.name))
    return false;
  // An entry that points back at the listed folder is rejected, and trailing slashes do not hide
  // it: "/a/" equals "/a".
  if (n.path.empty() || !utf8_ok(n.path) || strip_slashes(n.path) == strip_slashes(listed)) return false;
  if (n.is_folder != 0 && n.is_folder != 1) return false;
  if ((n.fields & F_SIZE) && n.size < 0) return false;
  if ((n.fields & F_YEAR) && (n.year < 1800 || n.year > 9999)) return false;
  if ((n.fields & F_TITLE) && !utf8_ok(n.title)) return false;
  if ((n.fields & F_ID) && !utf8_ok(n.id)) return false;
  return true;
}

// Where a bit is clear the item must show the default: -1 for size and time, 0 for the year, ""
// for texts.
void check_entry(const kuffa_item* it, const MNode& n) {
  if (!it || n.name != kuffa_item_name(it) || n.path != kuffa_item_path(it) ||
      kuffa_item_is_folder(it) != n.is_folder || kuffa_item_fields(it) != n.fields ||
      kuffa_item_size(it) != ((n.fields & F_SIZE) ? n.size : -1) ||
      kuffa_item_mtime_ms(it) != ((n.fields & F_MTIME) ? n.mtime : -1) ||
      kuffa_item_year(it) != ((n.fields & F_YEAR) ? n.year : 0) ||
      std::string(kuffa_item_title(it)) != ((n.fields & F_TITLE) ? n.title : "") ||
      std::string(kuffa_item_backend_id(it)) != ((n.fields & F_ID) ? n.id : "") || kuffa_item_locator(it)[0])
    abort();
}

// Lists one folder to its end and compares it with the model.
void check_listing(const std::string& path) {
  int r = kuffa_list(path.c_str());
  int want = 0;
  long f = -1;
  if (path.size() > 4096) {
    want = KUFFA_ERR_INVALID_ARG;
  } else {
    // The lookup uses the normalised path, so a folder stored as "/a/" is searched as "/a". That
    // may find another node, even a file, or none.
    f = find_exact(normalise(path));
    want = f < 0 ? KUFFA_ERR_NOT_FOUND : M[static_cast<size_t>(f)].is_folder == 0 ? KUFFA_ERR_INVALID_ARG : 0;
  }
  if (r != want) abort();
  if (r != 0) {
    if (kuffa_count() != 0 || kuffa_more() != 0 || kuffa_last_code() != r) abort();
    return;
  }
  int pages = 1;
  while (kuffa_more()) {
    int n = kuffa_list_next();
    // The page cap turns a listing that never ends into a failure.
    if (n < 0 || ++pages > 100000) abort();
  }
  if (kuffa_list_next() != 0) abort();  // nothing more to fetch
  std::vector<const MNode*> held;
  int32_t rejected = 0;
  // Children are judged in stored order, which the held items must follow one by one.
  for (size_t k : M[static_cast<size_t>(f)].kids) {
    if (valid_entry(M[k], path))
      held.push_back(&M[k]);
    else
      rejected++;
  }
  if (kuffa_count() != static_cast<int>(held.size()) || kuffa_rejected() != rejected) abort();
  for (size_t i = 0; i < held.size(); i++) check_entry(kuffa_item_at(static_cast<int>(i)), *held[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh layer, fresh backend settings, and the default tree in place of the
  // last input's (a document that does not parse keeps the current tree).
  kuffa_reset();
  if (kuffa_fake_set_fault(0, 0) != 0 || kuffa_fake_set_caps(0x0f) != 0) abort();
  if (kuffa_fake_load_tree(kDefaultTree) != 0) abort();

  const std::string raw(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const std::string text = clamp_counts(raw);
  const int want = model_load(text);
  const int r = kuffa_fake_load_tree(text.c_str());
  if (r != want) abort();
  if (r == 0 && (kuffa_last_code() != 0 || kuffa_last_error()[0])) abort();
  if (r != 0 && (kuffa_last_code() != r || !kuffa_last_error()[0])) abort();

  // The paging comes from a hash of the input, so a replay uses the same pages. For "K", h is 75:
  // page size 75 % 8 + 1 = 4, and (75 >> 3) % 4 = 1 puts a page_size of 1 in the open
  // configuration.
  unsigned h = 0;
  for (unsigned char c : raw) h = h * 31 + c;
  if (kuffa_set_page_size(1 + static_cast<int>(h % 8)) != 0) abort();
  char cfg[40] = "{}";
  if ((h >> 3) % 4) snprintf(cfg, sizeof cfg, "{\"page_size\":%u}", (h >> 3) % 4);
  if (kuffa_fake_register() != 0 || kuffa_open("fake", cfg) != 0) abort();

  std::set<std::string> listed;
  for (size_t i = 0; i < M.size(); i++) {
    // Nodes sharing a path resolve to the same first node, so each path is listed once.
    if (M[i].is_folder == 0 || !listed.insert(M[i].path).second) continue;
    check_listing(M[i].path);
  }
  kuffa_close();
  kuffa_reset();
  return 0;
}
