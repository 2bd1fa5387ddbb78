/*
 * kumcat.h - public interface of libtalveros-orlenda-media-categorizer.
 *
 * The library walks a folder tree through its storage layer, finds each video
 * file's IMDb id through a title-matcher service, tells movies from series,
 * reads season and episode numbers from file names and keeps one JSON media
 * record per file in the host's key/value vault.
 *
 * Conventions used throughout this header:
 *  - Every fallible function returns a KUMCAT_ result code (0 is success) and
 *    records a message readable through kumcat_last_error().
 *  - Texts passed in are copied. Texts returned belong to the library and are
 *    never NULL. A returned text stays valid and unchanged until both
 *      (a) its value is replaced (each comment says by what), and
 *      (b) the thread it was returned to calls the same function again,
 *          calls kumcat_shutdown() or exits.
 *    So on one thread a text lasts until its value is replaced, and a thread
 *    reading a text whole is safe while a scan on another thread replaces the
 *    value. kumcat_result_json() has its own rule (see there).
 *  - Any function may be called from any thread. One scan runs at a time; a
 *    scan runs on the caller's thread. Functions marked "scan-safe" may be
 *    called from another thread, or from the scan's callbacks, while a scan
 *    runs. Functions marked "refused during a scan" replace what a running
 *    scan reads: while a scan runs (on any thread, callbacks included) they
 *    change nothing and fail with KUMCAT_ERR_INVALID_ARG and the message
 *    "refused while a scan is running" (the void ones only record the
 *    message); a scan started while one of them runs waits for it.
 *  - Result codes, outcome codes, record layouts and key formats are stable:
 *    values are never renumbered or removed.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef KUMCAT_H
#define KUMCAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KUMCAT_VERSION_MAJOR 1
#define KUMCAT_VERSION_MINOR 0
#define KUMCAT_VERSION_PATCH 0
#define KUMCAT_VERSION_NUMBER \
  (KUMCAT_VERSION_MAJOR * 10000 + KUMCAT_VERSION_MINOR * 100 + KUMCAT_VERSION_PATCH)
#define KUMCAT_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#define KUMCAT_API
#elif defined(__GNUC__) || defined(__clang__)
#define KUMCAT_API __attribute__((visibility("default")))
#else
#define KUMCAT_API
#endif

/* ---- Result codes (stable) ------------------------------------------- */
#define KUMCAT_OK               0
#define KUMCAT_ERR_TRANSPORT    (-1)
#define KUMCAT_ERR_HTTP         (-2)
#define KUMCAT_ERR_MATCHER_DOWN (-3)
#define KUMCAT_ERR_NO_MATCH     (-4)
#define KUMCAT_ERR_VAULT        (-5)
#define KUMCAT_ERR_DEPTH        (-6)
#define KUMCAT_ERR_CYCLE        (-7)
#define KUMCAT_ERR_CANCELLED    (-8)
#define KUMCAT_ERR_NOT_ARMED    (-9)
#define KUMCAT_ERR_NO_IO        (-10)
#define KUMCAT_ERR_NO_STORAGE   (-11)
#define KUMCAT_ERR_NO_VAULT     (-12)
#define KUMCAT_ERR_INVALID_ARG  (-13)
#define KUMCAT_ERR_OOM          (-14)

/* ---- Outcome codes of a file's result (stable) ------------------------ */
#define KUMCAT_OUTCOME_ADDED     1
#define KUMCAT_OUTCOME_UPDATED   2
#define KUMCAT_OUTCOME_UNCHANGED 3
#define KUMCAT_OUTCOME_UNMATCHED 4
#define KUMCAT_OUTCOME_ERROR     5

/* ---- Host records ------------------------------------------------------ */

/* The host's key/value store. Values from get() and the array and keys from
 * search_keys() must be allocated with malloc: the library releases each
 * non-NULL one with free(), whatever the result.
 *  get:  0 with a non-empty value = found; >0, or 0 with NULL/"" = absent;
 *        <0 = the vault failed.
 *  set:  0 = stored; anything else = failure.
 *  search_keys: every key beginning with prefix; 0 = success.
 * free_fn is optional and never called by the library. */
typedef struct kumcat_vault {
  uint32_t struct_size;
  void* ctx;
  int32_t (*get)(void* ctx, const char* key, char** out_value);
  int32_t (*set)(void* ctx, const char* key, const char* value);
  int32_t (*search_keys)(void* ctx, const char* prefix, char*** out_keys, size_t* out_count);
  void (*free_fn)(void* ctx, void* p);
} kumcat_vault;

/* The host's HTTP transport. http_get performs one GET: 0 means an HTTP
 * exchange took place (*http_code holds the status, *out_body a NUL-terminated
 * body or NULL); non-zero is a transport failure (*out_err may hold a message).
 * After every call the library passes *out_err and then *out_body to free_buf
 * exactly once each, NULL included. http_post is never called. The record is
 * held by reference: keep it alive until it is replaced or kumcat_shutdown(). */
typedef struct talveros_io {
  void* ctx;
  int32_t (*http_get)(void* ctx, const char* url, char** out_body, long* http_code, char** out_err);
  int32_t (*http_post)(void* ctx, const char* a, const char* b, const char* c, char** out,
                       long* http_code, char** out_err);
  void (*free_buf)(void* ctx, void* p);
} talveros_io;

/* Counters of the last folder walk. struct_size is the caller's to fill; the
 * library neither reads nor writes it. */
typedef struct kumcat_stats {
  uint32_t struct_size;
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
} kumcat_stats_t;

/* Log callback: one plain line without newline, valid only during the call. */
typedef void (*kumcat_log_fn)(const char* line, void* ud);

/* ---- Logger and diagnostics (all scan-safe) --------------------------- */

/* Installs the log callback (NULL turns logging off); ud is passed back. */
KUMCAT_API void kumcat_set_logger(kumcat_log_fn cb, void* ud);
/* Result code of the last scan whose folder walk ran (0 before any). */
KUMCAT_API int32_t kumcat_last_code(void);
/* Text of the most recent error, or "". Replaced by the next recorded error
 * (of any thread) and by kumcat_shutdown(). */
KUMCAT_API const char* kumcat_last_error(void);
/* HTTP status reported by the last transport call (0 when none). */
KUMCAT_API int64_t kumcat_last_http_code(void);
/* URL of the last transport call with credential values masked as "***", or
 * "". Replaced by the next transport call (of any thread) and by
 * kumcat_shutdown(). */
KUMCAT_API const char* kumcat_last_url(void);
/* Number of warnings recorded since load or the last kumcat_shutdown(). */
KUMCAT_API int32_t kumcat_warning_count(void);
/* The i-th warning (0 = oldest), "" when out of range. Warnings are only
 * added; the list is replaced by kumcat_shutdown(). */
KUMCAT_API const char* kumcat_warning(int32_t i);

/* ---- Configuration (all scan-safe; a change applies from the scan's next
 *      read of that setting) --------------------------------------------- */

/* Installs the host transport by reference and selects it. NULL clears the
 * pointer and keeps the selected mode. A record whose http_get is set but
 * whose free_buf is NULL is refused (message recorded, nothing changes). */
KUMCAT_API void kumcat_set_io(const talveros_io* io);
/* Always fails with KUMCAT_ERR_NO_IO: the library has no HTTP client. */
KUMCAT_API int32_t kumcat_use_curl(void);
/* Names the storage backend and its JSON configuration (NULL means "{}"). */
KUMCAT_API int32_t kumcat_set_backend(const char* backend_id, const char* config_json);
/* Copies the vault record; get, set and search_keys are required. */
KUMCAT_API int32_t kumcat_set_vault(const kumcat_vault* v);
/* Base URL of the title matcher; must begin with "https://", < 256 bytes. */
KUMCAT_API int32_t kumcat_set_matcher_host(const char* host_url);
/* Credential sent with the scan-completed message; < 256 bytes. It is never
 * logged, shown in a warning, an error text or kumcat_last_url(). */
KUMCAT_API int32_t kumcat_set_queue_credential(const char* secret);
/* Deepest folder level the walk enters (root = 0), 1..4096; default 32. */
KUMCAT_API int32_t kumcat_set_max_depth(int32_t d);
/* Include rules: n paths (copied); n = 0 empties the list. When the copy
 * runs out of memory the call returns KUMCAT_ERR_OOM and the previous list
 * stays in force (the same holds for the two list setters below). */
KUMCAT_API int32_t kumcat_set_include_paths(const char* const* paths, int32_t n);
/* Exclude rules: n paths (copied); exclusion wins over inclusion. */
KUMCAT_API int32_t kumcat_set_exclude_paths(const char* const* paths, int32_t n);
/* Video extensions, lower case with their dot (".mkv"); n = 0 restores the
 * built-in list. */
KUMCAT_API int32_t kumcat_set_video_extensions(const char* const* exts, int32_t n);
/* Add-new-only mode: skip files the media-index service already lists. */
KUMCAT_API int32_t kumcat_set_add_new_only(int32_t on);
/* Correction mode: scan only files that have a manual correction. */
KUMCAT_API int32_t kumcat_set_correct_mode(int32_t on);
/* Folder where the walk starts; "" means "/"; < 512 bytes. */
KUMCAT_API int32_t kumcat_set_walk_root(const char* root_path);
/* Allows (1) or forbids (0) writes into the vault and the queue. */
KUMCAT_API int32_t kumcat_arm_writes(int32_t armed);

/* ---- Simulation switches, cancel and shutdown ------------------------- */

/* Selects the built-in simulated services and registers the simulated
 * storage backend "fake". Refused during a scan. */
KUMCAT_API int32_t kumcat_use_fake(void);
/* Loads the folder tree (JSON) that the backend "fake" serves. Refused
 * during a scan. */
KUMCAT_API int32_t kumcat_fake_load_tree(const char* json);
/* Asks a running scan to stop; meant to be called from another thread, never
 * waits. The request stays in force for later scans until kumcat_shutdown(). */
KUMCAT_API void kumcat_cancel(void);
/* Returns the library to its freshly loaded state and releases the texts the
 * calling thread holds; texts other threads hold stay valid for them (see the
 * conventions above). Called while a scan runs in another thread, it cancels
 * that scan and waits for it to end; called from inside one of the scan's own
 * callbacks, it cancels the scan and the reset happens when the scan returns.
 * It also waits for a call marked "refused during a scan" in progress. */
KUMCAT_API void kumcat_shutdown(void);

/* ---- Results and statistics (all scan-safe) --------------------------- */

/* Number of per-file results of the last scan. */
KUMCAT_API int32_t kumcat_result_count(void);
/* Result fields by index; texts are "" and numbers 0 (outcome) or -1
 * (season, episode) out of range. The texts are replaced when the next scan
 * clears the results (once it has opened its storage) and by
 * kumcat_shutdown(). */
KUMCAT_API const char* kumcat_result_key(int32_t i);
KUMCAT_API const char* kumcat_result_path(int32_t i);
KUMCAT_API const char* kumcat_result_imdb_id(int32_t i);
KUMCAT_API int32_t kumcat_result_outcome(int32_t i);
KUMCAT_API int32_t kumcat_result_season(int32_t i);
KUMCAT_API int32_t kumcat_result_episode(int32_t i);
/* Number of results whose outcome is KUMCAT_OUTCOME_UNMATCHED. */
KUMCAT_API int32_t kumcat_unmatched_count(void);
/* File name (last path segment) of the i-th unmatched result, or "".
 * Replaced as the result texts above. */
KUMCAT_API const char* kumcat_unmatched_name(int32_t i);
/* Copies the counters of the last walk into every field after struct_size. */
KUMCAT_API int32_t kumcat_stats(struct kumcat_stats* out);
/* The results, counters and warnings as one JSON document, or "" on failure.
 * The document is built without holding the library's lock, so a reader
 * polling it does not stall a running scan; it shows the results recorded
 * when the call began. There is one document for all threads: it stays valid
 * until the next call of kumcat_result_json() from any thread, which frees
 * it, so serialise calls made from several threads. No scan and no
 * kumcat_shutdown() frees it. */
KUMCAT_API const char* kumcat_result_json(void);

/* ---- Scan -------------------------------------------------------------- */

/* kumcat_scan, kumcat_set_correction and kumcat_notify_scan_complete run host
 * code (vault, transport, logger). A host callback must not throw; if one
 * does, the exception stops inside the call: everything the call held is
 * released (a scan also closes its storage backend) and the call returns
 * KUMCAT_ERR_OOM for std::bad_alloc (message "out of memory") or
 * KUMCAT_ERR_INVALID_ARG for anything else, since the host broke the callback
 * contract (message "a host callback threw an exception", followed by ": "
 * and what() for a std::exception). The library stays usable; a scan stopped
 * this way leaves kumcat_last_code() unchanged. */

/* Runs one complete scan for a user and a runtime configuration on the
 * caller's thread. KUMCAT_OK when the walk completed. While another scan runs
 * it fails with KUMCAT_ERR_INVALID_ARG ("another scan is running"). */
KUMCAT_API int32_t kumcat_scan(const char* user_id, const char* runtime_config_id);

/* ---- Keys (no configuration needed) ------------------------------------ */

/* Item key "%s_%lld" of path and size into out (n bytes). */
KUMCAT_API int32_t kumcat_derive_key(const char* path, int64_t size, char* out, size_t n);
/* Record key suffix "MatchedIMDbId_<hash>" of an item key into out. */
KUMCAT_API int32_t kumcat_vault_key(const char* item_key, char* out, size_t n);
/* Correction key suffix "CorrectIMDbId_<hash>" of an item key into out. */
KUMCAT_API int32_t kumcat_correction_key(const char* item_key, char* out, size_t n);

/* ---- Corrections and notification ------------------------------------- */

/* Pins a file (by item key) to an IMDb id for the user of the last scan:
 * writes a correction entry into the vault. Scan-safe. */
KUMCAT_API int32_t kumcat_set_correction(const char* item_key, const char* imdb_id);
/* Posts the scan-completed message for a user and configuration. Scan-safe. */
KUMCAT_API int32_t kumcat_notify_scan_complete(const char* user_id, const char* cfg_id);

/* ---- Simulated services: the controls are refused during a scan (script
 *      them before it); the three counters are scan-safe ---------------- */

/* Clears every route, answer, canned body, stored pair, fault and counter. */
KUMCAT_API void ku_fake_reset(void);
/* Adds a title-matcher route: name -> imdb_id with status http_code (0 or
 * 200 for a success answer). */
KUMCAT_API int32_t ku_fake_set_matcher(const char* name, const char* imdb_id, int32_t http_code);
/* Adds a route whose success answer marks the title as a TV show. */
KUMCAT_API int32_t ku_fake_set_tvshow(const char* name, const char* imdb_id);
/* Adds an is-movie answer for an IMDb id. */
KUMCAT_API int32_t ku_fake_set_ismovie(const char* imdb_id, int32_t is_movie);
/* Makes every request fail: "transport" or an HTTP status such as "503". */
KUMCAT_API int32_t ku_fake_fail_matcher(const char* err);
/* Body of every corrections download ("" restores "{}"). */
KUMCAT_API int32_t ku_fake_set_corrections(const char* json);
/* Body of every indexed-keys download ("" restores "[]"). */
KUMCAT_API int32_t ku_fake_set_indexed(const char* json);
/* Requests received by the simulated services, of every kind. */
KUMCAT_API int32_t ku_fake_matcher_calls(void);
/* Scan-completed messages received by the simulated services. */
KUMCAT_API int32_t ku_fake_queue_calls(void);
/* Calls of the simulated store: kind 0 get, 1 set, 2 search; -1 otherwise. */
KUMCAT_API int32_t ku_fake_vault_calls(int32_t kind);
/* Stores value under key in the simulated store; 0, or -1 when full. */
KUMCAT_API int32_t ku_fake_vault_seed(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* KUMCAT_H */
