// report.h - what kumcat-scan tells about a run: the summary on stdout, the
// file lists, and the --json document. The results are the library's, read
// with what the program knows: files whose records were never committed end
// in ERROR, and every file is shown by its path relative to the scanned root.
#ifndef KUMCAT_SCAN_REPORT_H
#define KUMCAT_SCAN_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "left_out.h"
#include "prune.h"
#include "tree_doc.h"

namespace kscan {

// One file of the results.
struct FileRow {
  std::string path;  // relative to the scanned root
  std::string name;
  std::string key;
  std::string imdb;
  int32_t outcome = 0;
  int32_t season = -1, episode = -1;
};

// The library's results seen through what the program knows.
class Results {
 public:
  Results(const TreeFacts* facts, const std::unordered_set<std::string>* not_stored)
      : facts_(facts), not_stored_(not_stored) {}
  int32_t count() const;
  FileRow row(int32_t i) const;

 private:
  const TreeFacts* facts_;
  const std::unordered_set<std::string>* not_stored_;
};

struct Summary {
  const char* status = "completed";  // "completed", "failed" or "interrupted"
  std::string headline;              // the first line of the text summary
  int exit_status = 0;
  std::string user, config_id;
  long long added = 0, updated = 0, unchanged = 0, unmatched = 0, errors = 0;
  long long not_stored = 0, left_out = 0, walked = 0, depth = 0, cached = 0;
  bool real_services = false;
  long long pruned = -1;  // -1: no --prune, or it did not run
  // left_out above is the total of these.
  std::vector<LeftOutReason> left_out_by;
  std::vector<std::string> empty_files;  // paths shown, when the source names them
  // --prune --dry-run: the records it would remove (would_prune -1 otherwise).
  long long would_prune = -1;
  std::vector<PruneRow> prunable;
};

// The names of outcomes 1..5 ("ADDED" ... "ERROR"); "?" for others.
const char* outcome_name(int32_t outcome);

// How many unmatched files the summary lists without --list.
constexpr int32_t kUnmatchedShown = 20;

// The text summary: counters, what was left out by reason, then with `list`
// every file, then the unmatched files (all with `list`, else the first
// kUnmatchedShown), the item keys of files not stored and the records
// --prune --dry-run would remove.
void print_summary(FILE* out, const Summary& s, const Results& results, bool list,
                   const std::vector<std::string>& not_stored_keys);

// The --json document: format version, summary, files, item keys not
// stored, the program's warnings and the library's own result document.
void print_json(FILE* out, const Summary& s, const Results& results, const std::vector<std::string>& not_stored_keys,
                const std::vector<std::string>& warnings, const std::string& library_doc);

}  // namespace kscan

#endif
