/*
 * Staleness is judged in memory against the keys of the last scan's results, so the library must
 * still hold those results; the vault applies the test to the records under the user's prefix and
 * does the removing.
 */
#include "prune.h"

#include <kumcat.h>

#include <unordered_map>
#include <unordered_set>

#include "corrections.h"
#include "json_doc.h"
#include "sqlite_vault.h"

namespace kscan {

bool prune_stale(SqliteVault* vault, const std::string& user, bool dry_run, std::vector<PruneRow>* rows,
                 long long* keyless, std::string* why) {
  rows->clear();
  *keyless = 0;
  std::unordered_set<std::string> seen;
  for (int32_t i = 0, n = kumcat_result_count(); i < n; i++) seen.insert(kumcat_result_key(i));
  std::unordered_map<std::string, std::string> keys;  // record key -> stored "Key"
  auto stale = [&](const std::string& record_key, const std::string& value) {
    std::string key;
    if (!media_record_key(value, &key)) {
      ++*keyless;
      return false;
    }
    if (seen.count(key)) return false;
    // The vault hands back record keys only, so the item key of each stale record is kept here for
    // its row.
    keys.emplace(record_key, std::move(key));
    return true;
  };
  std::vector<std::string> picked;
  const std::string prefix = user_key_start(user) + KUMCAT_RECORD_KEY_PREFIX;
  if (!vault->prune_records(prefix, stale, dry_run, &picked, why)) return false;
  rows->reserve(picked.size());
  for (std::string& k : picked) rows->push_back({k, keys[k]});
  return true;
}

}  // namespace kscan
