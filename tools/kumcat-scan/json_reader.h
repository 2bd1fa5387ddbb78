// json_reader.h - a small strict JSON reader for the program's own input
// documents (routes) and for sizing tree documents. The library reads the tree
// itself; this reader never decides whether a tree is valid.
#ifndef KUMCAT_SCAN_JSON_READER_H
#define KUMCAT_SCAN_JSON_READER_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kscan {

struct JValue {
  enum Type { Null, Bool, Int, Real, String, Array, Object };
  Type type = Null;
  bool b = false;
  long long i = 0;
  double d = 0;
  std::string s;
  std::vector<JValue> items;                             // Array
  std::vector<std::pair<std::string, JValue>> members;   // Object, document order
  size_t begin = 0, end = 0;                             // source span [begin, end)

  // First member with this exact key, or null.
  const JValue* get(const char* key) const;
  const char* type_name() const;
};

// Parses a whole document (one value, white space around it). On failure
// returns false with "line L, column C: <what>" in *err.
bool json_parse(const std::string& text, JValue* out, std::string* err);

// Counts the file nodes of a tree document without building it: nodes that
// have no "children" and are not marked as folders, plus the files that the
// root's "generate" entries ask for. False when the text is not a readable
// tree; the caller then simply has no total.
bool json_count_tree_files(const std::string& text, long long* files);

}  // namespace kscan

#endif
