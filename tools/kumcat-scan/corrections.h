// corrections.h - what kumcat-scan checks and does around the corrections and
// path rules given on the command line: a key --correct pins must be one a
// file of the scan or a stored record of the user has, an --exclude rule that
// takes no media file is told, and --corrections / --uncorrect list and
// remove the user's corrections in the vault file.
#ifndef KUMCAT_SCAN_CORRECTIONS_H
#define KUMCAT_SCAN_CORRECTIONS_H

#include <string>

#include "options.h"
#include "sqlite_vault.h"
#include "tree_doc.h"

namespace kscan {

// With --correct or --exclude: walks the loaded tree once with the library
// over services that match nothing and a vault that holds nothing, without
// the path rules and the modes, so every video file under the walk root
// leaves its item key as an UNMATCHED result;
// then refuses (status 2, one error line) a --correct key that none of them
// and no stored record of the user has, naming the item key when the key
// given is the path of one of them, and warns of each --exclude rule that
// takes none of them. *walked tells whether the walk ran: its settings,
// results and warnings are then the library's until kumcat_shutdown(), which
// the caller calls before it sets the library up for the scan. kExitOk when
// the scan may go on. A real folder's storage is given as dir (its walk is
// the scan's own listing, through the same record); a tree, as null.
int check_before_scan(const Options& o, const TreeFacts& facts, const kumcat_storage* dir, SqliteVault& vault,
                      bool* walked);

// --corrections and --uncorrect: opens the vault file, lists or removes the
// user's corrections, and returns the exit status.
int corrections_mode(const Options& o);

// The user's vault key start: KUMCAT_VAULT_KEY_PREFIX, the user id and "_".
std::string user_key_start(const std::string& user);

// A path rule as the library cleans it: no leading or trailing separator
// (ku_path_trim).
std::string cleaned_rule(const std::string& p);

// Whether the cleaned rule takes the path, as the library's exclude rules
// do (ku_rule_takes): equal to it, or under it.
bool rule_takes(const std::string& rule, const std::string& path);

}  // namespace kscan

#endif
