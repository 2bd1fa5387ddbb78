// Exported entry points: diagnostics, results and statistics, the result
// document and kumcat_scan.
#include <string.h>

#include <new>

#include "ku_boundary.h"
#include "ku_internal.h"

namespace {

// Read and replaced under the state lock in swap_document, which also frees the old text. It is
// one pointer for the whole process, not one per thread like the slots below, so a text handed to
// one thread ends when any thread asks for the next document.
char* s_result_json = nullptr;  // text handed out by kumcat_result_json

const char* or_empty(const char* s) { return s ? s : ""; }

// The result at index i, or null; lock held.
const kumcat_result_rec* result_at_locked(int32_t i) {
  if (i < 0 || i >= kumcat_state.nres) return nullptr;
  return &kumcat_state.res[i];
}

}  // namespace

// ---- Logger and diagnostics ------------------------------------------------

void kumcat_set_logger(kumcat_log_fn cb, void* ud) {
  // Callback and user data change in one locked step, so a reader holding the lock cannot pair a
  // new callback with the old data.
  ku_guard g;
  kumcat_state.logger = cb;
  kumcat_state.logger_ud = ud;
}

int32_t kumcat_last_code(void) {
  ku_guard g;
  return kumcat_state.last_code;
}

const char* kumcat_last_error(void) {
  ku_guard g;
  return or_empty(kumcat_state.last_error);
}

int64_t kumcat_last_http_code(void) {
  ku_guard g;
  return kumcat_state.http_code;
}

const char* kumcat_last_url(void) {
  ku_guard g;
  return or_empty(kumcat_state.last_url);
}

int32_t kumcat_warning_count(void) {
  ku_guard g;
  return kumcat_state.nwarn;
}

const char* kumcat_warning(int32_t i) {
  ku_guard g;
  if (i < 0 || i >= kumcat_state.nwarn) return "";
  return or_empty(kumcat_state.warn[i]);
}

// ---- Results -----------------------------------------------------------------

int32_t kumcat_result_count(void) {
  ku_guard g;
  return kumcat_state.nres;
}

const char* kumcat_result_key(int32_t i) {
  ku_guard g;
  const kumcat_result_rec* r = result_at_locked(i);
  return r ? or_empty(r->key) : "";
}

const char* kumcat_result_path(int32_t i) {
  ku_guard g;
  const kumcat_result_rec* r = result_at_locked(i);
  return r ? or_empty(r->path) : "";
}

const char* kumcat_result_imdb_id(int32_t i) {
  ku_guard g;
  const kumcat_result_rec* r = result_at_locked(i);
  return r ? or_empty(r->imdb_id) : "";
}

int32_t kumcat_result_outcome(int32_t i) {
  ku_guard g;
  const kumcat_result_rec* r = result_at_locked(i);
  return r ? r->outcome : 0;
}

int32_t kumcat_result_season(int32_t i) {
  ku_guard g;
  const kumcat_result_rec* r = result_at_locked(i);
  return r ? r->season : -1;
}

int32_t kumcat_result_episode(int32_t i) {
  ku_guard g;
  const kumcat_result_rec* r = result_at_locked(i);
  return r ? r->episode : -1;
}

int32_t kumcat_unmatched_count(void) {
  ku_guard g;
  return kumcat_state.n_unmatched;
}

const char* kumcat_unmatched_name(int32_t i) {
  ku_guard g;
  if (i < 0 || i >= kumcat_state.n_unmatched) return "";
  const kumcat_result_rec* r = result_at_locked(kumcat_state.unmatched_idx[i]);
  if (!r || !r->path) return "";
  const char* slash = strrchr(r->path, '/');
  return slash ? slash + 1 : r->path;
}

int32_t kumcat_stats(struct kumcat_stats* out) {
  if (!out) {
    ku_set_error("null stats");
    return KUMCAT_ERR_INVALID_ARG;
  }
  // A local copy keeps the lock short; the caller's struct is filled after it is released, and
  // stays untouched when the call fails.
  kumcat_counters c;
  {
    ku_guard g;
    ku_last_counters_copy(&c);
  }
  out->walked = c.walked;
  out->considered = c.considered;
  out->matched = c.matched;
  out->unmatched = c.unmatched;
  out->added = c.added;
  out->updated = c.updated;
  out->unchanged = c.unchanged;
  out->errors = c.errors;
  out->depth_max = c.depth_max;
  out->vault_writes = c.vault_writes;
  out->matcher_calls = c.matcher_calls;
  return KUMCAT_OK;
}

// ---- The result document -------------------------------------------------------

static void add_results(yyjson_mut_doc* doc, yyjson_mut_val* root) {
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  if (!arr) return;
  for (int32_t i = 0; i < kumcat_state.nres; ++i) {
    const kumcat_result_rec& r = kumcat_state.res[i];
    yyjson_mut_val* o = yyjson_mut_obj(doc);
    if (!o) continue;
    yyjson_mut_obj_add_str(doc, o, "key", or_empty(r.key));
    yyjson_mut_obj_add_str(doc, o, "path", or_empty(r.path));
    yyjson_mut_obj_add_str(doc, o, "imdbId", or_empty(r.imdb_id));
    yyjson_mut_obj_add_int(doc, o, "outcome", r.outcome);
    if (r.season >= 0) yyjson_mut_obj_add_int(doc, o, "season", r.season);
    if (r.episode >= 0) yyjson_mut_obj_add_int(doc, o, "episode", r.episode);
    yyjson_mut_arr_append(arr, o);
  }
  yyjson_mut_obj_add_val(doc, root, "results", arr);
}

static void add_stats(yyjson_mut_doc* doc, yyjson_mut_val* root) {
  kumcat_counters c;
  ku_last_counters_copy(&c);
  yyjson_mut_val* o = yyjson_mut_obj(doc);
  if (!o) return;
  yyjson_mut_obj_add_int(doc, o, "walked", c.walked);
  yyjson_mut_obj_add_int(doc, o, "considered", c.considered);
  yyjson_mut_obj_add_int(doc, o, "matched", c.matched);
  yyjson_mut_obj_add_int(doc, o, "unmatched", c.unmatched);
  yyjson_mut_obj_add_int(doc, o, "added", c.added);
  yyjson_mut_obj_add_int(doc, o, "updated", c.updated);
  yyjson_mut_obj_add_int(doc, o, "unchanged", c.unchanged);
  yyjson_mut_obj_add_int(doc, o, "errors", c.errors);
  yyjson_mut_obj_add_int(doc, o, "depthMax", c.depth_max);
  yyjson_mut_obj_add_int(doc, o, "vaultWrites", c.vault_writes);
  yyjson_mut_obj_add_int(doc, o, "matcherCalls", c.matcher_calls);
  yyjson_mut_obj_add_val(doc, root, "stats", o);
}

static void add_warnings(yyjson_mut_doc* doc, yyjson_mut_val* root) {
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  if (!arr) return;
  for (int32_t i = 0; i < kumcat_state.nwarn; ++i)
    yyjson_mut_arr_add_str(doc, arr, or_empty(kumcat_state.warn[i]));
  yyjson_mut_obj_add_val(doc, root, "warnings", arr);
}

const char* kumcat_result_json(void) {
  ku_guard g;
  ku_free(s_result_json);
  s_result_json = nullptr;
  yyjson_mut_doc* doc = yyjson_mut_doc_new(ku_json_alc());
  if (!doc) return "";
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  if (!root) {
    yyjson_mut_doc_free(doc);
    return "";
  }
  yyjson_mut_doc_set_root(doc, root);
  add_results(doc, root);
  add_stats(doc, root);
  add_warnings(doc, root);
  char* text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, ku_json_alc(), nullptr, nullptr);
  yyjson_mut_doc_free(doc);
  if (!text) return "";
  s_result_json = text;
  return s_result_json;
}

// ---- Scan entry -------------------------------------------------------------

int32_t kumcat_scan(const char* user_id, const char* runtime_config_id) {
  if (!user_id || !*user_id) {
    ku_set_error("null user id");
    return KUMCAT_ERR_INVALID_ARG;
  }
  if (!runtime_config_id || !*runtime_config_id) {
    ku_set_error("null runtime config id");
    return KUMCAT_ERR_INVALID_ARG;
  }
  ku_scan_snapshot snap;
  {
    ku_guard g;
    const ku_state& s = kumcat_state;
    snap.have_vault = s.have_vault;
    snap.armed = s.armed;
    snap.add_new_only = s.add_new_only;
    snap.correct_mode = s.correct_mode;
    snap.io_mode = s.io_mode;
    memcpy(snap.matcher_host, s.matcher_host, sizeof snap.matcher_host);
    memcpy(snap.backend_id, s.backend_id, sizeof snap.backend_id);
    memcpy(snap.backend_config, s.backend_config, sizeof snap.backend_config);
    snap.root_flag = s.walk_root[0] != '\0';
  }
  if (snap.io_mode < 0) {
    ku_set_error("no io backend \xE2\x80\x94 call kumcat_use_curl/use_fake/set_io first");
    return KUMCAT_ERR_NO_IO;
  }
  if (!snap.matcher_host[0]) {
    ku_set_error("no matcher host \xE2\x80\x94 call kumcat_set_matcher_host() (https only)");
    return KUMCAT_ERR_NO_IO;
  }
  if (!snap.backend_id[0]) {
    ku_set_error("no storage backend \xE2\x80\x94 call kumcat_set_backend()");
    return KUMCAT_ERR_NO_STORAGE;
  }
  if (!snap.have_vault) {
    ku_set_error("no vault \xE2\x80\x94 call kumcat_set_vault()");
    return KUMCAT_ERR_NO_VAULT;
  }
  if (!snap.armed) {
    ku_set_error("writes are not armed (call kumcat_arm_writes(1)) \xE2\x80\x94 scan refuses");
    return KUMCAT_ERR_NOT_ARMED;
  }

  // One scan at a time: the open backend, its listing, the service tables and
  // the results are process-wide.
  bool busy;
  {
    ku_guard g;
    busy = kumcat_state.scan_active != 0;
    if (!busy) {
      kumcat_state.scan_active = 1;
      kumcat_state.scan_thread = pthread_self();
    }
  }
  if (busy) {
    ku_set_error("another scan is running");
    return KUMCAT_ERR_INVALID_ARG;
  }
  int32_t rc = ku_boundary([&] { return ku_scan_run(user_id, runtime_config_id, &snap); });
  int32_t pending;
  {
    ku_guard g;
    kumcat_state.scan_active = 0;
    pending = kumcat_state.shutdown_pending;
    kumcat_state.shutdown_pending = 0;
    pthread_cond_broadcast(&kumcat_state.scan_done);
  }
  if (pending) kumcat_shutdown();
  return rc;
}
