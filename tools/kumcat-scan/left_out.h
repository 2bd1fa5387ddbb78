// left_out.h - what a scan left out, by reason: the library's own counts
// (kumcat_left_out) together with what the program left out before the
// library saw it.
#ifndef KUMCAT_SCAN_LEFT_OUT_H
#define KUMCAT_SCAN_LEFT_OUT_H

#include <vector>

namespace kscan {

struct DirLeftOut;

// One reason entries were left out.
struct LeftOutReason {
  const char* key;    // its member in the --json summary
  const char* label;  // its line in the text summary
  long long count;
  // What it covers the scan could not see: records of files that still
  // exist may lie under it, so --prune does not run.
  bool unseen;
};

// Every reason, in a fixed order, counts of 0 included. `dir` is the real
// folder's own count (null for other sources); `tree_rejected` the entries
// of a tree document that the storage layer refuses (0 for other sources),
// which the library counts again as it lists them.
std::vector<LeftOutReason> left_out_reasons(const DirLeftOut* dir, long long tree_rejected);

// The count of the reason whose --json member is key (0 for none).
long long left_out_of(const std::vector<LeftOutReason>& reasons, const char* key);

long long left_out_total(const std::vector<LeftOutReason>& reasons);
long long left_out_unseen(const std::vector<LeftOutReason>& reasons);

}  // namespace kscan

#endif
