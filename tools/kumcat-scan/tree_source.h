// tree_source.h - where the scanned folder tree comes from when it is a
// document: a tree document file, or a synthetic library. Each gives the tree
// document that the library's simulated storage serves (a real folder is
// served page by page instead: dir_storage.h).
#ifndef KUMCAT_SCAN_TREE_SOURCE_H
#define KUMCAT_SCAN_TREE_SOURCE_H

#include <cstddef>
#include <string>
#include <vector>

#include "tree_doc.h"

namespace kscan {

struct TreeDoc {
  std::string json;
  long long files = -1;  // file entries in the tree; -1 when unknown
  TreeFacts facts;       // ids and their paths (tree documents only)
  // Entries left out, each told in one warning (names already made
  // printable), and how many of them never reach the scan. A folder reached
  // again through a link is told but not counted: its files are scanned
  // through the first path.
  std::vector<std::string> warnings;
  long long left_out = 0;
};

// A title-matcher answer that a synthetic library needs.
struct PoolRoute {
  std::string name;
  std::string imdb;
  bool tv = false;
};

// Reads a tree document ("-": standard input) and what it holds: entries the
// storage layer will refuse become warnings. False with a reason when the
// file cannot be read or is not JSON (with line and column); the library
// judges the shape of its nodes when it loads it.
bool tree_from_file(const std::string& path, TreeDoc* doc, std::string* why);

// Builds a synthetic library of n files (1..1000000): movies on shelves,
// series in season folders, and a few junk and unknown files. The routes that
// answer for its titles go to *pool.
bool tree_from_generate(long long n, TreeDoc* doc, std::vector<PoolRoute>* pool, std::string* why);

// The document's nesting limit: the root is level 0, nodes load down to 64.
constexpr int kTreeMaxLevel = 64;
constexpr long long kGenerateMax = 1000000;
constexpr size_t kTreeFileMax = size_t{1} << 30;  // 1 GiB

}  // namespace kscan

#endif
