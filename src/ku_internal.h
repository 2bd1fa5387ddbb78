/*
 * ku_internal.h - records and ku_ functions shared by the library's sources.
 * Nothing here is exported from the shared object.
 */
#ifndef KU_INTERNAL_H
#define KU_INTERNAL_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "../include/kumcat.h"
#include "ku_toolkit.h"

#define KU_PRINTF(a, b) __attribute__((format(printf, a, b)))

/* Compiled-in service origins (overridable at configure time). */
#ifndef KU_ACCOUNT_BASE_URL
#define KU_ACCOUNT_BASE_URL "https://account.talveros-orlenda.example"
#endif
#ifndef KU_MEDIAINDEX_BASE_URL
#define KU_MEDIAINDEX_BASE_URL "https://mediaindex.talveros-orlenda.example"
#endif

#define KU_VAULT_PREFIX "TALVEROS_IMediaKeyVault"

/* ======================================================================
 * Library state
 * ====================================================================== */

/* Field initialisers give the load-time values; the record is constant-
 * initialised, so it is valid before any code of the library runs. */
typedef struct ku_state {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int32_t io_mode = -1; /* -1 none, 0 host transport, 1 simulated services */
  const talveros_io* io{};
  kumcat_vault vault{};
  int32_t have_vault{};
  kumcat_log_fn logger{};
  void* logger_ud{};
  char matcher_host[256]{};
  char queue_secret[256]{};
  int32_t max_depth = 32;
  char** include_paths{};
  int32_t n_include{};
  char** exclude_paths{};
  int32_t n_exclude{};
  char** video_exts{};
  int32_t n_video_exts{};
  /* Cleaned forms of the rules, made once when a list is set; entries whose
   * cleaned form is empty are left out. */
  char** include_clean{};
  size_t* include_clean_len{};
  int32_t n_include_clean{};
  char** exclude_clean{};
  size_t* exclude_clean_len{};
  int32_t n_exclude_clean{};
  int32_t add_new_only{};
  int32_t correct_mode{};
  int32_t armed{};
  int32_t cancelled{};
  int32_t last_code{};
  char* scan_user_id{}; /* heap text: the whole user id of the last scan, or null */
  char backend_id[64]{};
  char backend_config[512]{};
  char walk_root[512]{};
  int64_t http_code{};
  char* last_url{};
  char* last_error{};
  struct kumcat_result_rec* res{};
  int32_t nres{};
  int32_t capres{};
  /* Positions in res of the UNMATCHED results, in table order. */
  int32_t* unmatched_idx{};
  int32_t n_unmatched{};
  int32_t cap_unmatched{};
  char** warn{};
  int32_t nwarn{};
  int32_t capwarn{};
  /* Scan bookkeeping: one scan at a time; kumcat_shutdown waits for it. */
  int32_t scan_active{};
  pthread_t scan_thread{};
  int32_t shutdown_pending{};
  pthread_cond_t scan_done = PTHREAD_COND_INITIALIZER;
} ku_state;

/* The one process-wide record. Guard every access with ku_lock/ku_unlock. */
extern ku_state kumcat_state;

void ku_lock(void);
void ku_unlock(void);

#ifdef __cplusplus
/* Scoped holder of the state lock. Never call out of the library (logger,
 * transport, vault, storage layer) or record a message while holding it. */
struct ku_guard {
  ku_guard() { ku_lock(); }
  ~ku_guard() { ku_unlock(); }
  ku_guard(const ku_guard&) = delete;
  ku_guard& operator=(const ku_guard&) = delete;
};
#endif

/* Resets every field of kumcat_state to its initial value; lock held. */
void state_reset_locked(void);

/* ======================================================================
 * Codes, errors, warnings, log (each takes the lock itself)
 * ====================================================================== */

const char* ku_errstr(int32_t code);
void ku_set_error(const char* fmt, ...) KU_PRINTF(1, 2);
void ku_add_warning(const char* fmt, ...) KU_PRINTF(1, 2);
void ku_log(const char* fmt, ...) KU_PRINTF(1, 2);

/* Length of the longest prefix of s of at most max bytes that does not end
 * inside a UTF-8 character; use it as the precision of "%.*s" wherever a
 * message embeds a value cut to a byte count. */
int ku_utf8_prec(const char* s, int max);
/* Cuts the NUL-terminated text in buf (of length len) back so that it does
 * not end inside a UTF-8 character; returns the new length. */
size_t ku_utf8_trim(char* buf, size_t len);

/* ======================================================================
 * Text utilities
 * ====================================================================== */

typedef struct kubuf {
  char* p;
  size_t n;
  size_t cap;
} kubuf;

int32_t ku_buf_add(kubuf* b, const char* s, size_t n);
int32_t ku_buf_adds(kubuf* b, const char* s);
void ku_buf_free(kubuf* b);

#ifdef __cplusplus
/* A kubuf that frees itself when it goes. */
struct ku_scoped_buf : kubuf {
  ku_scoped_buf() : kubuf{nullptr, 0, 0} {}
  ~ku_scoped_buf() { ku_buf_free(this); }
  ku_scoped_buf(const ku_scoped_buf&) = delete;
  ku_scoped_buf& operator=(const ku_scoped_buf&) = delete;
};
#endif
char* ku_query_escape(const char* s);
char* ku_redact_url(const char* url);

/* ======================================================================
 * Configuration helpers
 * ====================================================================== */

const char* const* kumcat_default_video_extensions(int32_t* count);

/* ======================================================================
 * Vault calls: the vault's operations are copied under the lock and called
 * without it. Each returns -1 without calling anything when there is no
 * installed vault or no such operation. Values handed out are freed with free.
 * ====================================================================== */

int32_t ku_vault_get(const char* key, char** out_value);
int32_t ku_vault_set(const char* key, const char* value);
int32_t ku_vault_search(const char* prefix, char*** out_keys, size_t* out_count);

/* ======================================================================
 * Results and statistics
 * ====================================================================== */

typedef struct kumcat_result_rec {
  char* key;
  char* path;
  char* imdb_id;
  int32_t outcome;
  int32_t season;
  int32_t episode;
} kumcat_result_rec;

typedef struct kumcat_counters {
  int64_t walked;
  int64_t considered;
  int64_t matched;
  int64_t unmatched;
  int64_t added;
  int64_t updated;
  int64_t unchanged;
  int64_t errors;
  int32_t depth_max;
  int64_t vault_writes;
  int64_t matcher_calls;
} kumcat_counters;

/* Copies the three texts; 0 added, -1 not added (null record or no memory). */
int32_t ku_result_add(const kumcat_result_rec* r);
void ku_results_clear(void);
/* Frees the results array too (shutdown); lock held. */
void ku_results_free_locked(void);
/* Saved counters of the last walk. Both calls expect the caller to hold the
 * state lock around them. */
void ku_last_counters_copy(kumcat_counters* out);
void ku_last_counters_store(const kumcat_counters* in);

/* ======================================================================
 * Path filters
 * ====================================================================== */

/* Empties out and appends the cleaned path (no leading/trailing '/' or '\'). */
int32_t ku_clean_path(const char* path, kubuf* out);
/* 1 when the cleaned path passes the include and exclude rules. */
int32_t ku_path_included(const char* cleaned_path, int32_t is_folder);
/* Lower-cased extension of name into out (size >= 64); "" when none. */
void ku_ext_of(const char* name, char* out, size_t size);
/* 1 when ext (lower-cased, with its dot) is a video extension. */
int32_t ku_is_video_ext(const char* ext);
/* Cleans every entry of a rule list into fresh arrays (used by the setters);
 * entries that clean to "" are left out. Returns 0, or -1 out of memory. */
int32_t ku_clean_rules(char* const* entries, int32_t n, char*** out, size_t** out_len,
                       int32_t* out_n);

/* ======================================================================
 * Media record
 * ====================================================================== */

typedef struct mfile {
  char* imdb_id;
  char* file_name;
  char* path;
  char* extension;
  char* runtime_config_id;
  char* parent_key;
  int64_t size;
  int32_t season;
  int32_t episode;
  int32_t required_verify;
} mfile;

/* The record's JSON text (heap, free with free), or NULL. */
char* mfile_json(const mfile* m, const char* key);
/* Fills m from text (len bytes); a text that is not a JSON object gives the
 * blank record. When key_out is not NULL it receives a heap copy of a string
 * "Key" member (NULL when absent). Returns 0, or -1 when memory ran out (the
 * record may then lack texts the stored one has: do not write it back). */
int32_t mfile_parse(const char* text, size_t len, mfile* m, char** key_out);
int32_t mfile_same(const mfile* old_rec, const mfile* cur);
void mfile_free(mfile* m);

/* ======================================================================
 * Item keys and stable hash
 * ====================================================================== */

/* Empties out and writes "TALVEROS_IMediaKeyVault_<user>_<key>" into it
 * whole (a null text counts as empty); 0, or -1 out of memory. */
int32_t ku_vault_prefixed_key(kubuf* out, const char* user_id, const char* key);
int32_t ku_utf8_to_utf16_units(const char* utf8, uint16_t* out, size_t cap);
int32_t kumcat_stable_hash_utf16(const uint16_t* u, size_t len);
int32_t kumcat_stable_hash_utf8(const char* utf8);

/* ======================================================================
 * Scan
 * ====================================================================== */

typedef struct ku_scan_snapshot {
  int32_t have_vault;
  int32_t armed;
  int32_t add_new_only;
  int32_t correct_mode;
  int32_t io_mode;
  char matcher_host[256];
  char backend_id[64];
  char backend_config[512];
  int32_t root_flag;
} ku_scan_snapshot;

/* The scan run behind kumcat_scan's preconditions. */
int32_t ku_scan_run(const char* user_id, const char* cfg_id, const ku_scan_snapshot* snap);
/* The folder walk of one scan. */
int32_t kumcat_run_walk(const char* user_id, const char* cfg_id, kumcat_counters* c);

/* ======================================================================
 * Service client
 * ====================================================================== */

/* The one gate through which every HTTP request passes. */
int32_t ku_http_get(const char* url, kubuf* body_out);
/* The same, also handing back this request's own status (0 when the
 * transport was not reached): the shared last status may already belong to
 * a request made meanwhile on another thread. */
int32_t ku_http_get_status(const char* url, kubuf* body_out, int64_t* status_out);

int32_t ku_match_file(const char* name_for_lookup, int32_t* is_tv_out, char** imdb_out);
int32_t ku_is_movie(const char* imdb_id, int32_t* is_movie_out);

void ku_matcher_state_reset(void);
int32_t ku_corrections_load(void);
const char* ku_corrections_get(const char* hash_str);
int32_t ku_find_indexed(const char* user_id, const char* cfg_id);
int32_t ku_indexed_has(const char* key);
int32_t ku_notify_scan_complete(const char* user_id, const char* cfg_id);

int32_t ku_parse_season_episode(const char* filename, int32_t* season, int32_t* episode);

const talveros_io* ku_fake_io(void);
void ku_fake_state_clear(void);
/* The simulated key/value store (0 found/stored, 1 absent, -1 failure). */
int32_t ku_fake_kv_get(const char* key, char** out_value);
int32_t ku_fake_kv_set(const char* key, const char* value);
int32_t ku_fake_kv_search(const char* prefix, char*** out_keys, size_t* out_count);

#endif /* KU_INTERNAL_H */
