// prune.h - --prune: removing the media records of files a completed scan
// of the whole tree no longer saw.
#ifndef KUMCAT_SCAN_PRUNE_H
#define KUMCAT_SCAN_PRUNE_H

#include <string>
#include <vector>

namespace kscan {

class SqliteVault;

// A record --prune removes (or, with --dry-run, would remove).
struct PruneRow {
  std::string record_key;  // its key in the vault
  std::string key;         // the item key its "Key" member names
};

// Removes this user's media records whose stored "Key" is the item key of
// no result of the last scan, whatever record key they sit under (a file
// whose record key another file's takes is pruned by its own "Key"). With
// dry_run nothing is removed. Records with no readable "Key" stay, counted
// in *keyless. The rows go to *rows in record-key order. False with a
// reason, and then nothing is removed.
bool prune_stale(SqliteVault* vault, const std::string& user, bool dry_run, std::vector<PruneRow>* rows,
                 long long* keyless, std::string* why);

}  // namespace kscan

#endif
