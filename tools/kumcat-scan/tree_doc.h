// tree_doc.h - what kumcat-scan reads out of a tree document before the
// library loads it: how many files it holds (the progress line's total),
// which entries the storage layer will refuse to list (so each is reported
// instead of vanishing), and the paths of entries that carry their own id.
#ifndef KUMCAT_SCAN_TREE_DOC_H
#define KUMCAT_SCAN_TREE_DOC_H

#include <string>
#include <unordered_map>
#include <vector>

namespace kscan {

// An entry that never reaches the scan, with what is wrong with it.
struct LeftOut {
  std::string path;    // relative to the tree's root, as the bytes are
  std::string reason;  // one line
};

struct TreeFacts {
  long long files = 0;  // file entries, generated ones included
  std::vector<LeftOut> left_out;
  // "id" of a file entry -> its path relative to the root (the item key of
  // such a file is the id, not its path).
  std::unordered_map<std::string, std::string> id_paths;
};

// Reads a tree document as the library's simulated storage does. False with
// "not JSON: line L, column C: <what>" when the text is not JSON, and with
// "line L, column C: <what>" for a member the storage would misread: a NUL
// in "name", "path", "title" or "id" (which would cut it), an integer out of
// the range the storage keeps it in ("folder" and "year" 32 bits, "size",
// "mtime_ms" and "folders" 64), or the "path" of a folder below the root
// other than its parent's path and its name (the walk could not list it). The shape of the nodes is
// left to the library, which names what it refuses.
bool read_tree_facts(const std::string& text, TreeFacts* facts, std::string* why);

// A file's path relative to the scanned root: the path of the entry whose id
// is the key, else the item key less its "_<size>" ending.
std::string path_of_key(const std::string& key, const TreeFacts& facts);

}  // namespace kscan

#endif
