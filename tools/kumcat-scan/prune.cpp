#include "prune.h"

#include <kumcat.h>
#include <yyjson.h>

#include <unordered_map>
#include <unordered_set>

#include "corrections.h"
#include "sqlite_vault.h"

namespace kscan {

namespace {

// The "Key" member of a media record; false when the record is not JSON or
// has no text "Key".
bool stored_key(const std::string& value, std::string* key) {
  yyjson_doc* doc = yyjson_read(value.data(), value.size(), 0);
  if (!doc) return false;
  yyjson_val* k = yyjson_obj_get(yyjson_doc_get_root(doc), "Key");
  bool ok = yyjson_is_str(k);
  if (ok) key->assign(yyjson_get_str(k), yyjson_get_len(k));
  yyjson_doc_free(doc);
  return ok;
}

}  // namespace

bool prune_stale(SqliteVault* vault, const std::string& user, bool dry_run, std::vector<PruneRow>* rows,
                 long long* keyless, std::string* why) {
  rows->clear();
  *keyless = 0;
  std::unordered_set<std::string> seen;
  for (int32_t i = 0, n = kumcat_result_count(); i < n; i++) seen.insert(kumcat_result_key(i));
  std::unordered_map<std::string, std::string> keys;  // record key -> stored "Key"
  auto stale = [&](const std::string& record_key, const std::string& value) {
    std::string key;
    if (!stored_key(value, &key)) {
      ++*keyless;
      return false;
    }
    if (seen.count(key)) return false;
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
