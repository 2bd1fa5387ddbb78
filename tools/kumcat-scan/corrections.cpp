/*
 * Checks --correct keys and --exclude rules before a scan, and lists or removes stored
 * corrections. The check runs the library once against a throwaway vault, reads the item keys back
 * as results and matches pins and rules against them; a pin no file had is then looked up in the
 * real vault. Listing and removal share a sorted set of correction keys read through the vault's
 * search call. A correction and the stored record of its file end in the same hash text, which is
 * how a correction is traced back to an item key.
 */
#include "corrections.h"

#include <kumcat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "json_doc.h"
#include "ku_toolkit.h"
#include "routes.h"
#include "util.h"

namespace kscan {
namespace {

// A vault that holds nothing and takes nothing, for the walk that only
// collects item keys.
int32_t none_get(void*, const char*, char** out_value) {
  *out_value = nullptr;
  // Nonzero with a null value means no entry; vault_value() below reads 0 with a value as found.
  return 1;
}
int32_t none_set(void*, const char*, const char*) { return -1; }
int32_t none_search(void*, const char*, char*** out_keys, size_t* out_count) {
  *out_keys = nullptr;
  *out_count = 0;
  // A search that worked and found nothing, unlike a nonzero status, which correction_keys() takes
  // as a failure.
  return 0;
}
void none_free(void*, void* p) { free(p); }

// Runs the key-collecting walk. True when it went through as the scan will:
// completed, or stopped at the depth cap, where the scan stops too.
bool walk_for_keys(const Options& o, const kumcat_storage* dir) {
  // Static, so the table stays valid after this function returns, should the library hold on to
  // its address.
  static const kumcat_vault none = {sizeof(kumcat_vault), nullptr, none_get, none_set, none_search, none_free};
  kumcat_set_logger(nullptr, nullptr);
  // The chain stops at the first setting refused, and the scan is then not run. Both path lists
  // are emptied because the caller tests the rules itself: a file excluded here would leave no
  // key, and the rule that took it would look unused.
  bool ok = kumcat_use_fake() == KUMCAT_OK &&
            kumcat_set_matcher_host(o.matcher_host.empty() ? kSimulatedMatcherHost : o.matcher_host.c_str()) ==
                KUMCAT_OK &&
            (!dir || kumcat_set_storage("dir", dir) == KUMCAT_OK) &&
            kumcat_set_backend(dir ? "dir" : "fake", "{}") == KUMCAT_OK && kumcat_set_vault(&none) == KUMCAT_OK &&
            kumcat_set_include_paths(nullptr, 0) == KUMCAT_OK && kumcat_set_exclude_paths(nullptr, 0) == KUMCAT_OK &&
            kumcat_set_add_new_only(0) == KUMCAT_OK &&
            kumcat_set_correct_mode(0) == KUMCAT_OK && kumcat_arm_writes(1) == KUMCAT_OK;
  int32_t rc = ok ? kumcat_scan(o.user.c_str(), o.config_id.c_str()) : KUMCAT_ERR_INVALID_ARG;
  return rc == KUMCAT_OK || rc == KUMCAT_ERR_DEPTH;
}

// The value the vault holds under key, or false when it holds none.
bool vault_value(const kumcat_vault* v, const std::string& key, std::string* out) {
  char* raw = nullptr;
  int32_t rc = v->get(v->ctx, key.c_str(), &raw);
  // A zero status alone is not enough: out is written only when there is also a text to copy, so
  // on false the caller's string is untouched.
  bool found = rc == 0 && raw;
  if (found) *out = raw;
  if (raw) free(raw);  // vault values are released with free
  return found;
}

// The "Key" member of the user's stored record under the hash text, or "".
std::string record_item_key(const kumcat_vault* v, const std::string& user, const std::string& hash_text) {
  std::string text, key;
  if (!vault_value(v, user_key_start(user) + KUMCAT_RECORD_KEY_PREFIX + hash_text, &text)) return std::string();
  return media_record_key(text, &key) ? key : std::string();
}

// Whether a stored record of the user is the record of this item key.
bool has_record(const kumcat_vault* v, const std::string& user, const std::string& item_key) {
  char suffix[96];
  // The library derives the key, so the hash is the one it files records under. Only the part
  // after the last "_" is used: a suffix ending in "_1a2b" gives "1a2b". The key inside the record
  // is then compared too, so a record that merely shares the hash does not count.
  if (kumcat_vault_key(item_key.c_str(), suffix, sizeof suffix) != KUMCAT_OK) return false;
  const char* hash = strrchr(suffix, '_');
  return hash && record_item_key(v, user, hash + 1) == item_key;
}

// A --correct key and what the walk saw of it.
struct Pin {
  std::string key, id;
  bool seen = false;
  // Stays empty unless the user gave a path instead of an item key; refusal() then suggests the
  // right key.
  std::string path_key;  // the item key of the file whose path the key is
};

std::string refusal(const Pin& p, const std::string& user) {
  std::string m = "--correct " + printable(p.key) + ": no file of the scan and no stored record of user " +
                  printable(user) + " has this item key";
  if (p.path_key.empty()) return m + " (the item keys are those --list prints)";
  return m + "; the file " + printable(cleaned_rule(p.key)) + " has the item key " + printable(p.path_key) +
         ": give --correct '" + printable(p.path_key) + "=" + p.id + "'";
}

// The user's correction keys in the vault, sorted; false when the search failed.
bool correction_keys(const kumcat_vault* v, const std::string& user, std::vector<std::string>* out) {
  const std::string prefix = user_key_start(user) + KUMCAT_CORRECTION_KEY_PREFIX;
  char** keys = nullptr;
  size_t n = 0;
  if (v->search_keys(v->ctx, prefix.c_str(), &keys, &n) != 0) return false;
  for (size_t i = 0; i < n; i++) {
    // Keeps only the keys hash_key_of() accepts as this prefix followed by a hash; each string is
    // freed either way, and the array after the loop.
    if (hash_key_of(prefix, keys[i], strlen(keys[i]))) out->push_back(keys[i]);
    free(keys[i]);
  }
  free(keys);
  return true;
}

int list_corrections(const Options& o, const kumcat_vault* v, const std::vector<std::string>& keys) {
  // Length of the prefix correction_keys() searched with, so substr(start) leaves just the hash
  // text.
  const size_t start = user_key_start(o.user).size() + strlen(KUMCAT_CORRECTION_KEY_PREFIX);
  if (o.json)
    printf("{\"user\":%s,\"corrections\":[", json_quote(o.user).c_str());
  else
    printf("corrections of user %s (%zu):\n", printable(o.user).c_str(), keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    std::string id;
    vault_value(v, keys[i], &id);
    // Empty when no record is stored under this hash; the correction is still listed, with a null
    // itemKey in JSON or its raw key in text.
    const std::string item = record_item_key(v, o.user, keys[i].substr(start));
    if (o.json)
      printf("%s{\"itemKey\":%s,\"imdbId\":%s,\"correctionKey\":%s}", i ? "," : "",
             item.empty() ? "null" : json_quote(item).c_str(), json_quote(id).c_str(), json_quote(keys[i]).c_str());
    else if (!item.empty())
      printf("  %-10s  %s\n", printable(id).c_str(), printable(item).c_str());
    else
      printf("  %-10s  ? %s (no stored record names its file)\n", printable(id).c_str(), printable(keys[i]).c_str());
  }
  if (o.json) puts("]}");
  return kExitOk;
}

// Expects keys sorted, for the binary search. All arguments are checked before anything is
// removed, so one unknown key leaves the vault as it was.
int remove_corrections(const Options& o, SqliteVault& vault, const std::vector<std::string>& keys) {
  std::unordered_set<std::string> keep(keys.begin(), keys.end());
  std::vector<std::pair<std::string, std::string>> gone;  // as given, correction key
  for (const std::string& arg : o.uncorrect) {
    std::string key = arg;
    char suffix[96];
    // An argument that starts like this user's vault keys is taken as a full correction key, the
    // form the listing prints when no record names the file; anything else is taken as an item key
    // and converted.
    if (arg.compare(0, user_key_start(o.user).size(), user_key_start(o.user)) != 0) {
      // With an empty suffix the key is only the user's start, which is no correction key, so the
      // lookup below refuses the argument.
      if (kumcat_correction_key(arg.c_str(), suffix, sizeof suffix) != KUMCAT_OK) suffix[0] = '\0';
      key = user_key_start(o.user) + suffix;
    }
    // Searches keys rather than keep, so naming the same correction twice is no error.
    if (!std::binary_search(keys.begin(), keys.end(), key)) {
      say_error("--uncorrect %s: user %s has no correction of this item key (--corrections lists them)",
                printable(arg).c_str(), printable(o.user).c_str());
      return kExitUsage;
    }
    keep.erase(key);
    gone.emplace_back(arg, key);
  }
  // Every key of the user's corrections that is not kept goes, in one
  // transaction.
  std::vector<std::string> removed;
  std::string why;
  const auto not_kept = [&keep](const std::string& key, const std::string&) { return keep.count(key) == 0; };
  if (!vault.prune_records(user_key_start(o.user) + KUMCAT_CORRECTION_KEY_PREFIX, not_kept, false, &removed, &why)) {
    say_error("vault %s: cannot remove the corrections: %s", printable(o.vault).c_str(), printable(why).c_str());
    return kExitVault;
  }
  for (const auto& g : gone) say_note("correction removed: %s", printable(g.first).c_str());
  return kExitOk;
}

}  // namespace

// The closing "_" ends the id: the start for user "ab" does not match the keys of user "abc".
std::string user_key_start(const std::string& user) { return KUMCAT_VAULT_KEY_PREFIX + user + "_"; }

std::string cleaned_rule(const std::string& p) {
  size_t start = 0;
  const size_t len = ku_path_trim(p.data(), p.size(), &start);
  return p.substr(start, len);
}

bool rule_takes(const std::string& rule, const std::string& path) {
  return ku_rule_takes(rule.data(), rule.size(), path.data(), path.size()) != 0;
}

int check_before_scan(const Options& o, const TreeFacts& facts, const kumcat_storage* dir, SqliteVault& vault,
                      bool* walked) {
  *walked = false;
  // With nothing to check, the library is left untouched and *walked stays false.
  if (o.corrections.empty() && o.exclude.empty()) return kExitOk;
  *walked = true;
  if (!walk_for_keys(o, dir)) return kExitOk;  // the scan fails where this walk did, and says why
  std::vector<Pin> pins;
  for (const auto& c : o.corrections) pins.push_back({c.first, c.second, false, std::string()});
  std::vector<std::string> rules;
  for (const std::string& r : o.exclude) rules.push_back(cleaned_rule(r));
  // One flag per rule, at the same index as o.exclude, so the warning can show the rule as it was
  // typed.
  std::vector<bool> used(rules.size(), false);
  for (int32_t i = 0, n = kumcat_result_count(); i < n; i++) {
    const std::string key = kumcat_result_key(i);
    const std::string path = path_of_key(key, facts);
    for (Pin& p : pins) {
      p.seen = p.seen || p.key == key;
      // Compares cleaned paths, so "/Movies/A.mkv" still matches the file "Movies/A.mkv". The
      // first file that matches supplies the key.
      if (p.path_key.empty() && cleaned_rule(p.key) == path) p.path_key = key;
    }
    for (size_t k = 0; k < rules.size(); k++) used[k] = used[k] || rule_takes(rules[k], path);
  }
  for (size_t k = 0; k < rules.size(); k++)
    if (!used[k]) say_warning("--exclude %s matched no media file", printable(o.exclude[k]).c_str());
  for (const Pin& p : pins) {
    // The vault is read only for pins the walk did not see, such as a key whose file is gone but
    // whose record remains. The first pin found in neither place ends the run.
    if (p.seen || has_record(vault.record(), o.user, p.key)) continue;
    say_error("%s", refusal(p, o.user).c_str());
    return kExitUsage;
  }
  return kExitOk;
}

int corrections_mode(const Options& o) {
  // Opening would create a missing file: there is nothing to list in one.
  if (access(o.vault.c_str(), F_OK) != 0) {
    say_error("cannot open vault %s: %s", printable(o.vault).c_str(), strerror(errno));
    return kExitVault;
  }
  SqliteVault vault;
  std::string why;
  if (!vault.open(o.vault, 0, &why)) {
    say_error("cannot open vault %s: %s", printable(o.vault).c_str(), why.c_str());
    return kExitVault;
  }
  std::vector<std::string> keys;
  if (!correction_keys(vault.record(), o.user, &keys)) {
    say_error("vault %s: cannot read the corrections: %s", printable(o.vault).c_str(),
              printable(vault.failure()).c_str());
    return kExitVault;
  }
  // remove_corrections() relies on this order for its binary search; it also keeps the listing's
  // order stable.
  std::sort(keys.begin(), keys.end());
  return o.list_corrections ? list_corrections(o, vault.record(), keys) : remove_corrections(o, vault, keys);
}

}  // namespace kscan
