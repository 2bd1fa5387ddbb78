#include "tree_doc.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "json_doc.h"
#include "ku_entry_rule.h"
#include "tree_source.h"
#include "util.h"

namespace kscan {

namespace {

constexpr uint64_t kGenerateCountMax = 1000000;

// The low 32 bits of a JSON integer, as the storage stores folder flags and
// years.
int32_t low32(yyjson_val* v) { return static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v))); }

// A text member as the library copies it: up to its first NUL.
std::string c_text(yyjson_val* v) { return std::string(yyjson_get_str(v)); }

// Whether an integer member fits the type the storage keeps it in.
bool fits(yyjson_val* v, int64_t lo, int64_t hi) {
  if (yyjson_is_sint(v)) return yyjson_get_sint(v) >= lo && yyjson_get_sint(v) <= hi;
  return !yyjson_is_uint(v) || yyjson_get_uint(v) <= static_cast<uint64_t>(hi);
}

// One step down the document: the member's array, at index.
struct Step {
  const char* member;
  size_t index;
};

// A member the storage would misread, and where it is: the trail from the
// root to its object.
struct Flaw {
  std::vector<Step> trail;
  const char* member = nullptr;
  std::string what;
};

// The byte offset of the value of the first `member` of the object the trail
// leads to, read from an in-place parse of a copy of text (whose strings,
// keys too, then lie where they lie in text); false when it is not there.
bool locate(const std::string& text, const Flaw& f, size_t* pos) {
  std::vector<char> buf(text.size() + YYJSON_PADDING_SIZE, '\0');
  memcpy(buf.data(), text.data(), text.size());
  yyjson_doc* d = yyjson_read_opts(buf.data(), text.size(), YYJSON_READ_INSITU | YYJSON_READ_ALLOW_INVALID_UNICODE,
                                   nullptr, nullptr);
  if (!d) return false;
  yyjson_val* v = yyjson_doc_get_root(d);
  for (const Step& s : f.trail) v = yyjson_arr_get(yyjson_obj_get(v, s.member), s.index);
  const char* key = nullptr;
  size_t i, max;
  yyjson_val *k, *x;
  yyjson_obj_foreach(v, i, max, k, x) {
    if (yyjson_equals_str(k, f.member)) {
      key = yyjson_get_str(k);
      break;
    }
  }
  size_t at = key ? static_cast<size_t>(key - buf.data()) : text.size();
  yyjson_doc_free(d);
  if (at >= text.size()) return false;
  // Past the key's closing quote, the colon and the spaces around it.
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  at++;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r' ||
                              text[at] == ':'))
    at++;
  *pos = at;
  return at < text.size();
}

struct Walker {
  TreeFacts* facts;
  std::vector<Step> trail;
  Flaw flaw;
  bool flawed = false;

  bool fail(const char* member, const std::string& what) {
    if (!flawed) flaw = Flaw{trail, member, what};
    flawed = true;
    return false;
  }

  // The members the storage copies as C texts or keeps in fixed-size
  // integers: a NUL would cut a text short, and an integer out of range would
  // read as another number (its low bits).
  // A "generate" entry has members of its own: "path", "size", "folders".
  bool members_sound(yyjson_val* node, bool generate) {
    static const struct {
      const char* member;
      bool node, generate;
    } kTexts[] = {{"name", true, false}, {"path", true, true}, {"title", true, false}, {"id", true, false}};
    for (const auto& t : kTexts) {
      yyjson_val* x = (generate ? t.generate : t.node) ? yyjson_obj_get(node, t.member) : nullptr;
      if (yyjson_is_str(x) && strlen(yyjson_get_str(x)) != yyjson_get_len(x))
        return fail(t.member, std::string("\"") + t.member + "\" holds a NUL character");
    }
    static const struct {
      const char* member;
      int64_t lo, hi;
      bool generate;
    } kRanges[] = {
        {"folder", INT32_MIN, INT32_MAX, false},  {"year", INT32_MIN, INT32_MAX, false},
        {"size", INT64_MIN, INT64_MAX, false},    {"mtime_ms", INT64_MIN, INT64_MAX, false},
        {"size", INT64_MIN, INT64_MAX, true},     {"folders", INT64_MIN, INT64_MAX, true},
    };
    for (const auto& r : kRanges) {
      if (r.generate != generate) continue;
      yyjson_val* x = yyjson_obj_get(node, r.member);
      if (yyjson_is_int(x) && !fits(x, r.lo, r.hi))
        return fail(r.member, std::string("\"") + r.member + "\" is out of range (" +
                                  std::to_string(r.lo) + ".." + std::to_string(r.hi) + ")");
    }
    return true;
  }

  static std::string child_path(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
  }
  static std::string relative(const std::string& path) {
    size_t b = path.find_first_not_of('/');
    return b == std::string::npos ? std::string() : path.substr(b);
  }
  // Why the storage layer refuses the entry in a listing of the folder at
  // parent_path, or "" when it accepts it: the layer's own rule, over the
  // values the simulated storage gives the entry.
  static std::string refusal(yyjson_val* node, const std::string& name, const std::string& path,
                             const std::string& parent_path) {
    ku_entry_facts e{};
    e.name = name.c_str();
    e.path = path.c_str();
    e.is_folder = folder_flag(node, false);
    yyjson_val* x = yyjson_obj_get(node, "size");
    e.has_size = yyjson_is_int(x) && (yyjson_get_sint(x) >= 0 || yyjson_obj_get(node, "raw_size"));
    e.size = yyjson_is_int(x) ? yyjson_get_sint(x) : -1;
    x = yyjson_obj_get(node, "mtime_ms");
    e.has_mtime = yyjson_is_int(x) && yyjson_get_sint(x) >= 0;
    e.mtime_ms = e.has_mtime ? yyjson_get_sint(x) : -1;
    x = yyjson_obj_get(node, "year");
    e.has_year = yyjson_is_int(x);
    e.year = e.has_year ? low32(x) : 0;
    const std::string title = text_member(node, "title", &e.has_title);
    const std::string id = text_member(node, "id", &e.has_id);
    e.title = e.has_title ? title.c_str() : nullptr;
    e.id = e.has_id ? id.c_str() : nullptr;
    const char* why = ku_entry_fault(e, ku_listed_folder(parent_path.c_str()), false, nullptr, nullptr);
    return why ? why : "";
  }

  // A text member as the storage copies it, and in *has whether it is there.
  static std::string text_member(yyjson_val* node, const char* member, bool* has) {
    yyjson_val* x = yyjson_obj_get(node, member);
    *has = yyjson_is_str(x);
    return *has ? c_text(x) : std::string();
  }

  // The folder flag the storage gives a node: 1 for the root and for a node
  // with "children", "folder" true makes it 1, an integer "folder" replaces
  // it (its low 32 bits).
  static int32_t folder_flag(yyjson_val* node, bool root) {
    int32_t folder = (root || yyjson_obj_get(node, "children")) ? 1 : 0;
    yyjson_val* x = yyjson_obj_get(node, "folder");
    if (yyjson_is_true(x)) folder = 1;
    if (yyjson_is_int(x)) folder = low32(x);
    return folder;
  }

  static bool is_folder(yyjson_val* node, bool root) { return folder_flag(node, root) != 0; }

  // One node and what lies below it. Malformed nodes are skipped: the
  // library refuses the whole document for them.
  void node(yyjson_val* v, const std::string& parent_path, int depth, bool root) {
    if (flawed || depth > kTreeMaxLevel || !yyjson_is_obj(v)) return;
    yyjson_val* jname = yyjson_obj_get(v, "name");
    if (!yyjson_is_str(jname)) return;
    if (!members_sound(v, false)) return;
    const std::string name = c_text(jname);
    yyjson_val* jpath = yyjson_obj_get(v, "path");
    const std::string own = root ? "/" : child_path(parent_path, name);
    std::string path = yyjson_is_str(jpath) ? c_text(jpath) : own;
    yyjson_val* kids = yyjson_obj_get(v, "children");
    if (!root) {
      std::string why = refusal(v, name, path, parent_path);
      if (!why.empty()) {
        std::string shown = relative(path);
        if (is_folder(v, false)) why += "; nothing under it is scanned";
        facts->left_out.push_back({shown.empty() ? name : shown, why});
        return;
      }
    }
    if (is_folder(v, root)) {
      // The walk lists a folder below the root by its parent's path and its
      // name: one whose "path" says otherwise could not be listed. (The
      // root's own path is where --root starts the walk.)
      if (!root && path != own) {
        fail("path", "a folder's \"path\" must be \"" + printable(own) +
                         "\" (its parent's path and its name), or not be given");
        return;
      }
      if (yyjson_is_arr(kids)) {
        size_t i, max;
        yyjson_val* c;
        yyjson_arr_foreach(kids, i, max, c) {
          trail.push_back({"children", i});
          node(c, path, depth + 1, false);
          trail.pop_back();
        }
      }
      return;
    }
    facts->files++;
    yyjson_val* id = yyjson_obj_get(v, "id");
    if (yyjson_is_str(id) && yyjson_get_str(id)[0]) facts->id_paths.emplace(c_text(id), relative(path));
  }

  // The files that the root's "generate" entries add.
  void generated(yyjson_val* gen) {
    size_t i, max;
    yyjson_val* e;
    yyjson_arr_foreach(gen, i, max, e) {
      if (!yyjson_is_obj(e)) continue;
      trail.push_back({"generate", i});
      bool sound = members_sound(e, true);
      trail.pop_back();
      if (!sound) return;
      yyjson_val* count = yyjson_obj_get(e, "count");
      if (!yyjson_is_uint(count) || yyjson_get_uint(count) > kGenerateCountMax) continue;
      long long n = static_cast<long long>(yyjson_get_uint(count));
      yyjson_val* f = yyjson_obj_get(e, "folders");
      long long folders = yyjson_is_int(f) ? yyjson_get_sint(f) : 0;
      if (folders < 0) folders = 0;
      if (folders > n) folders = n;
      // Each entry adds at most a million files, and a document of at most
      // 1 GiB holds far fewer than 2^43 entries: the total cannot overflow.
      facts->files += n - folders;
    }
  }
};

}  // namespace

bool read_tree_facts(const std::string& text, TreeFacts* facts, std::string* why) {
  JsonDoc doc;
  std::string err;
  if (!doc.parse(text, true, &err)) {
    *why = "not JSON: " + err;
    return false;
  }
  Walker w{facts, {}, {}, false};
  yyjson_val* root = doc.root();
  w.node(root, "/", 0, true);
  if (yyjson_is_obj(root) && !w.flawed) {
    yyjson_val* gen = yyjson_obj_get(root, "generate");
    if (yyjson_is_arr(gen)) w.generated(gen);
  }
  if (!w.flawed) return true;
  size_t pos = 0;
  *why = (locate(text, w.flaw, &pos) ? text_position(text, pos) + ": " : std::string()) + w.flaw.what;
  return false;
}

std::string path_of_key(const std::string& key, const TreeFacts& facts) {
  auto it = facts.id_paths.find(key);
  if (it != facts.id_paths.end()) return it->second;
  size_t us = key.rfind('_');
  if (us == std::string::npos) return key;
  size_t d = us + 1;
  if (d < key.size() && key[d] == '-') d++;
  if (d == key.size()) return key;
  for (size_t i = d; i < key.size(); i++)
    if (key[i] < '0' || key[i] > '9') return key;
  return key.substr(0, us);
}

}  // namespace kscan
