// The exports that reach every room: the scan entry, the simulated mode and
// its tree, cancel and shutdown.
#include "ku_scan.h"
#include "../service/ku_service.h"
#include "kuffa.h"

namespace {

// The preconditions a scan checks before it claims the slot.
int32_t scan_ready(const ku_scan_snapshot& snap) {
  // The checks run in a fixed order and the first failure is the one reported, so a host that has
  // set up nothing hears about the io backend before the matcher host, storage or vault.
  if (snap.io_mode < 0)
    return ku_fail(KUMCAT_ERR_NO_IO, "no io backend \xE2\x80\x94 call kumcat_use_curl/use_fake/set_io first");
  if (!snap.matcher_host[0])
    return ku_fail(KUMCAT_ERR_NO_IO, "no matcher host \xE2\x80\x94 call kumcat_set_matcher_host() (https only)");
  if (!snap.backend_id[0])
    return ku_fail(KUMCAT_ERR_NO_STORAGE, "no storage backend \xE2\x80\x94 call kumcat_set_backend()");
  if (!snap.have_vault) return ku_fail(KUMCAT_ERR_NO_VAULT, "no vault \xE2\x80\x94 call kumcat_set_vault()");
  return ku_check_armed(snap.armed, " \xE2\x80\x94 scan refuses");
}

int32_t register_fake_backend(void) {
  if (kuffa_fake_register() != KUFFA_OK) {
    const char* why = kuffa_last_error();
    return ku_fail(KUMCAT_ERR_NO_STORAGE, "kuffa_fake_register failed: %s", why && *why ? why : "?");
  }
  return KUMCAT_OK;
}

}  // namespace

KU_EXPORT int32_t kumcat_scan(const char* user_id, const char* runtime_config_id) {
  if (!user_id || !*user_id) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null user id");
  if (!runtime_config_id || !*runtime_config_id) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null runtime config id");
  // Taken once, before the claim: scan_ready and ku_scan_run both work from this one snapshot.
  ku_scan_snapshot snap;
  ku_scan_snapshot_take(&snap);
  int32_t rc = scan_ready(snap);
  if (rc != KUMCAT_OK) return rc;
  // One scan at a time: the open backend, its listing, the service tables and
  // the results are process-wide.
  if (!ku_scan_claim()) return ku_fail(KUMCAT_ERR_INVALID_ARG, "another scan is running");
  rc = ku_boundary([&] { return ku_scan_run(user_id, runtime_config_id, &snap); });
  // A non-zero result from the release makes this thread run the shutdown itself, once the slot is
  // given up. rc is already set, so the caller still gets the scan's own result.
  if (ku_scan_release()) kumcat_shutdown();
  return rc;
}

KU_EXPORT int32_t kumcat_use_fake(void) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  // Registration comes before the switch to simulated io, so a failure here leaves the io mode as
  // it was.
  int32_t rc = register_fake_backend();
  if (rc != KUMCAT_OK) return rc;
  ku_use_simulated_io();
  return KUMCAT_OK;
}

KU_EXPORT int32_t kumcat_fake_load_tree(const char* json) {
  ku_no_scan_guard ng;
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  if (!json || !*json) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null tree json");
  // Registering here too means a tree can be loaded without an earlier kumcat_use_fake. The io
  // mode is not switched by this call.
  int32_t rc = register_fake_backend();
  if (rc != KUMCAT_OK) return rc;
  if (kuffa_fake_load_tree(json) != KUFFA_OK) {
    const char* why = kuffa_last_error();
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "kuffa_fake_load_tree failed: %s", why && *why ? why : "?");
  }
  return KUMCAT_OK;
}

KU_EXPORT void kumcat_cancel(void) {
  ku_cancel_set();
  kuffa_cancel();
}

KU_EXPORT void kumcat_shutdown(void) {
  // A zero result ends the call with nothing cleared, and ku_shutdown_leave is reached only after
  // an enter that succeeded.
  if (!ku_shutdown_enter(kuffa_cancel)) return;
  ku_fake_state_clear();
  kuffa_reset();
  ku_host_storage_clear();
  ku_shutdown_leave();
}
