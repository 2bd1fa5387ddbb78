/*
 * Merges the library's counts with those of the real folder into one fixed table, which the other
 * functions search or add up. The counts are read from the library at the moment the table is
 * built, so a table does not follow a scan that is still running.
 */
#include "left_out.h"

#include <kumcat.h>

#include <algorithm>
#include <cstring>

#include "dir_storage.h"

namespace kscan {

std::vector<LeftOutReason> left_out_reasons(const DirLeftOut* dir, long long tree_rejected) {
  DirLeftOut none;
  const DirLeftOut& d = dir ? *dir : none;
  // A negative result of the library counts as 0, so it cannot lower a total.
  auto lib = [](int32_t reason) { return static_cast<long long>(std::max<int64_t>(0, kumcat_left_out(reason))); };
  // Rejected takes the larger count because both sides see the same entries: 5 in the tree and 5
  // in the library make 5, not 10. Unreadable is a sum, as the two sides count different things.
  return {
      {"rejected", "rejected by the storage", std::max(tree_rejected, lib(KUMCAT_LEFT_OUT_REJECTED)), true},
      {"unreadable", "unreadable", lib(KUMCAT_LEFT_OUT_UNREADABLE) + d.unreadable, true},
      {"cycle", "cycles", lib(KUMCAT_LEFT_OUT_CYCLE), true},
      {"pathTooLong", "paths too long", lib(KUMCAT_LEFT_OUT_PATH_TOO_LONG), true},
      {"depth", "below the depth cap", lib(KUMCAT_LEFT_OUT_DEPTH), true},
      {"empty", "empty files", lib(KUMCAT_LEFT_OUT_EMPTY), false},
      {"hidden", "hidden names", d.hidden, false},
      {"nomedia", "folders with .nomedia", d.nomedia, false},
      {"special", "not a file or folder", d.special, false},
      {"dangling", "broken links", d.dangling, false},
      {"looping", "link loops", d.looping, false},
      {"notUtf8", "names not UTF-8", d.not_utf8, false},
      {"repeated", "folders read elsewhere", d.repeated, false},
  };
}

long long left_out_of(const std::vector<LeftOutReason>& reasons, const char* key) {
  for (const LeftOutReason& r : reasons)
    if (strcmp(r.key, key) == 0) return r.count;
  return 0;
}

// Adding up works only while no entry is counted under two reasons.
long long left_out_total(const std::vector<LeftOutReason>& reasons) {
  long long n = 0;
  for (const LeftOutReason& r : reasons) n += r.count;
  return n;
}

// Above 0 when files that still exist may have been missed, so their records must not be taken for
// stale ones.
long long left_out_unseen(const std::vector<LeftOutReason>& reasons) {
  long long n = 0;
  for (const LeftOutReason& r : reasons)
    if (r.unseen) n += r.count;
  return n;
}

}  // namespace kscan
