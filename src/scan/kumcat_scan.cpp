/*
 * kumcat_scan.cpp - the scan run behind kumcat_scan, and manual corrections.
 */
#include <string.h>

#include "ku_scan.h"
#include "../service/ku_service.h"
#include "kuffa.h"

namespace {

/* Closes the open backend when it goes: exactly once, however the run ends
 * (a host callback that throws included). */
struct backend_closer {
  backend_closer() = default;
  // A copy would run the destructor as well and close the backend a second time.
  backend_closer(const backend_closer&) = delete;
  backend_closer& operator=(const backend_closer&) = delete;
  ~backend_closer() { kuffa_close(); }
};

/* Records the user of the scan, whole, for the corrections written after it. */
int32_t record_scan_user(const char* user_id) {
  // The copy goes to ku_scan_user_set and is not freed here; set_correction later reads the user
  // back through ku_scan_user_copy.
  char* copy = ku_strdup(user_id);
  if (!copy) return ku_fail(KUMCAT_ERR_OOM, "%s", ku_errstr(KUMCAT_ERR_OOM));
  ku_scan_user_set(copy);
  return KUMCAT_OK;
}

/* Everything after a successful open; the caller closes the backend. */
int32_t scan_opened(const char* user_id, const char* cfg_id, const ku_scan_snapshot* snap,
                    kumcat_counters* c, int* walked) {
  // Recorded before ku_results_clear, so running out of memory here returns with the previous
  // results not yet cleared.
  int32_t rc = record_scan_user(user_id);
  if (rc != KUMCAT_OK) return rc;

  ku_results_clear();
  ku_matcher_state_reset();

  if (snap->root_flag) {
    char root[512];
    ku_walk_root_copy(root, sizeof root);
    ku_log("scan start user=%s cfg=%s root=%s", user_id, cfg_id, root);
  } else {
    ku_log("scan start user=%s cfg=%s", user_id, cfg_id);
  }

  if (snap->correct_mode && (rc = ku_corrections_load()) != 0) return rc;
  // Either load failing returns while *walked is still 0, which is how ku_scan_run tells a scan
  // that never started walking from a walk that failed.
  if (snap->add_new_only && (rc = ku_find_indexed(user_id, cfg_id)) != 0) return rc;

  *walked = 1;
  return kumcat_run_walk(user_id, cfg_id, c);
}

}  // namespace

int32_t ku_scan_run(const char* user_id, const char* cfg_id, const ku_scan_snapshot* snap) {
  // A failed open returns before backend_closer exists, so kuffa_close runs only after a
  // successful one. KUFFA_ERR_OOM is reported as out of memory, and every other open error as
  // KUMCAT_ERR_NO_STORAGE.
  if (const int open_rc = kuffa_open(snap->backend_id, snap->backend_config)) {
    const char* t = kuffa_last_error();
    return ku_fail(open_rc == KUFFA_ERR_OOM ? KUMCAT_ERR_OOM : KUMCAT_ERR_NO_STORAGE, "kuffa_open(%s) failed: %s",
                   snap->backend_id, t && *t ? t : "?");
  }

  kumcat_counters c;
  memset(&c, 0, sizeof c);
  int walked = 0;
  int32_t rc;
  {
    // The inner block ends the closer's life early: the backend is closed before the summary is
    // logged and the scan-complete notification goes out.
    backend_closer closer;
    rc = scan_opened(user_id, cfg_id, snap, &c, &walked);
  }
  if (!walked) return rc; /* a prefetch failed: no walk, no summary */

  // A walk that fails still logs the counters it reached, then stores and returns its code without
  // notifying anyone.
  if (rc != KUMCAT_OK) {
    ku_log("scan ended rc=%d (%s) walked=%lld considered=%lld added=%lld updated=%lld "
           "unchanged=%lld unmatched=%lld errors=%lld",
           (int)rc, ku_errstr(rc), (long long)c.walked, (long long)c.considered,
           (long long)c.added, (long long)c.updated, (long long)c.unchanged,
           (long long)c.unmatched, (long long)c.errors);
    ku_last_code_store(rc);
    return rc;
  }

  ku_log("scan done walked=%lld considered=%lld added=%lld updated=%lld unchanged=%lld "
         "unmatched=%lld errors=%lld depth_max=%d",
         (long long)c.walked, (long long)c.considered, (long long)c.added,
         (long long)c.updated, (long long)c.unchanged, (long long)c.unmatched,
         (long long)c.errors, (int)c.depth_max);
  ku_last_code_store(KUMCAT_OK);

  // The scan has already succeeded at this point, so a failed notification becomes a warning and a
  // log line and the result stays KUMCAT_OK.
  int32_t nrc = ku_notify_scan_complete(user_id, cfg_id);
  if (nrc != 0) {
    ku_add_warning("scan-complete notification failed: %s", ku_errstr(nrc));
    ku_log("notify rc=%d (%s)", (int)nrc, ku_errstr(nrc));
  }
  return KUMCAT_OK;
}

namespace {

// Stores imdb_id in the vault under a key built from the last scan's user and the suffix derived
// from item_key. Arguments and the armed state are checked before any key is built.
int32_t set_correction(const char* item_key, const char* imdb_id) {
  if (!item_key || !*item_key) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null item key");
  if (!imdb_id || !*imdb_id) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null imdb id");
  const int32_t armed = ku_check_armed(ku_writes_armed());
  if (armed != KUMCAT_OK) return armed;

  char suffix[96];
  int32_t rc = kumcat_correction_key(item_key, suffix, sizeof suffix);
  if (rc != KUMCAT_OK) return rc;

  // The whole user of the last scan: the scan reads its corrections under it.
  bool no_user;
  // no_user separates two cases: no scan has recorded a user, which is reported as an invalid
  // argument, and a null copy despite a recorded user, which the next check reports as out of
  // memory.
  ku_heap_text user(ku_scan_user_copy(&no_user));
  if (no_user)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "no scan user — set_correction writes into a user's vault");
  ku_scoped_buf vkey;
  if (!user || ku_vault_prefixed_key(&vkey, user.get(), suffix) != 0)
    return ku_fail(KUMCAT_ERR_OOM, "%s", ku_errstr(KUMCAT_ERR_OOM));

  // Tested apart from the write, so a missing vault gives KUMCAT_ERR_NO_VAULT and a write the
  // vault turns down gives KUMCAT_ERR_VAULT.
  if (!ku_vault_can_set()) return ku_fail(KUMCAT_ERR_NO_VAULT, "no vault installed");
  if (ku_vault_set(vkey.p, imdb_id) != 0)
    return ku_fail(KUMCAT_ERR_VAULT, "vault refused the correction write");
  ku_log("correction written %s -> %s", suffix, imdb_id);
  return KUMCAT_OK;
}

}  // namespace

KU_EXPORT int32_t kumcat_set_correction(const char* item_key, const char* imdb_id) {
  return ku_boundary([&] { return set_correction(item_key, imdb_id); });
}
