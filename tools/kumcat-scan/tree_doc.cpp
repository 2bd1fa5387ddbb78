#include "tree_doc.h"

#include <cstdint>
#include <cstring>

#include "json_doc.h"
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

struct Walker {
  TreeFacts* facts;

  static std::string child_path(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
  }
  static std::string relative(const std::string& path) {
    size_t b = path.find_first_not_of('/');
    return b == std::string::npos ? std::string() : path.substr(b);
  }
  static bool path_eq(std::string a, std::string b) {
    while (!a.empty() && a.back() == '/') a.pop_back();
    while (!b.empty() && b.back() == '/') b.pop_back();
    return a == b;
  }

  // Why the storage layer refuses the entry in a listing of the folder at
  // parent_path, or "" when it accepts it. The tests and their order are the
  // layer's.
  static std::string refusal(yyjson_val* node, const std::string& name, const std::string& path,
                             const std::string& parent_path, bool has_children) {
    if (name.empty()) return "empty name";
    if (name == "." || name == "..") return "name is '.' or '..'";
    if (name.find('/') != std::string::npos) return "name contains '/'";
    if (!valid_utf8(name)) return "name is not valid UTF-8";
    if (path.empty()) return "path is empty";
    if (!valid_utf8(path)) return "path is not valid UTF-8";
    if (path_eq(path, parent_path)) return "path equals its folder's path";
    int32_t folder = has_children ? 1 : 0;
    yyjson_val* x = yyjson_obj_get(node, "folder");
    if (yyjson_is_true(x)) folder = 1;
    if (yyjson_is_int(x)) folder = low32(x);
    if (folder != 0 && folder != 1) return "\"folder\" is neither 0 nor 1";
    x = yyjson_obj_get(node, "size");
    if (yyjson_is_int(x) && yyjson_get_sint(x) < 0 && yyjson_obj_get(node, "raw_size"))
      return "negative size";
    x = yyjson_obj_get(node, "year");
    if (yyjson_is_int(x) && (low32(x) < 1800 || low32(x) > 9999)) return "year outside 1800..9999";
    x = yyjson_obj_get(node, "title");
    if (yyjson_is_str(x) && !valid_utf8(c_text(x))) return "title is not valid UTF-8";
    x = yyjson_obj_get(node, "id");
    if (yyjson_is_str(x) && !valid_utf8(c_text(x))) return "id is not valid UTF-8";
    return std::string();
  }

  static bool is_folder(yyjson_val* node, bool root) {
    int32_t folder = (root || yyjson_obj_get(node, "children")) ? 1 : 0;
    yyjson_val* x = yyjson_obj_get(node, "folder");
    if (yyjson_is_true(x)) folder = 1;
    if (yyjson_is_int(x)) folder = low32(x);
    return folder != 0;
  }

  // One node and what lies below it. Malformed nodes are skipped: the
  // library refuses the whole document for them.
  void node(yyjson_val* v, const std::string& parent_path, int depth, bool root) {
    if (depth > kTreeMaxLevel || !yyjson_is_obj(v)) return;
    yyjson_val* jname = yyjson_obj_get(v, "name");
    if (!yyjson_is_str(jname)) return;
    const std::string name = c_text(jname);
    yyjson_val* jpath = yyjson_obj_get(v, "path");
    std::string path = yyjson_is_str(jpath) ? c_text(jpath) : root ? "/" : child_path(parent_path, name);
    yyjson_val* kids = yyjson_obj_get(v, "children");
    if (!root) {
      std::string why = refusal(v, name, path, parent_path, kids != nullptr);
      if (!why.empty()) {
        std::string shown = relative(path);
        if (is_folder(v, false)) why += "; nothing under it is scanned";
        facts->left_out.push_back({shown.empty() ? name : shown, why});
        return;
      }
    }
    if (is_folder(v, root)) {
      if (yyjson_is_arr(kids)) {
        size_t i, max;
        yyjson_val* c;
        yyjson_arr_foreach(kids, i, max, c) node(c, path, depth + 1, false);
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
  if (!doc.parse(text, true, why)) return false;
  Walker w{facts};
  yyjson_val* root = doc.root();
  w.node(root, "/", 0, true);
  if (yyjson_is_obj(root)) {
    yyjson_val* gen = yyjson_obj_get(root, "generate");
    if (yyjson_is_arr(gen)) w.generated(gen);
  }
  return true;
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
