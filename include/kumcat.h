/*
 * kumcat.h - public interface of libtalveros-orlenda-media-categorizer.
 *
 * The library walks a folder tree through its storage layer, finds each video
 * file's IMDb id through a title-matcher service, tells movies from series,
 * reads season and episode numbers from file names and keeps one JSON media
 * record per file in the host's key/value vault. It creates no threads and
 * reads no files or environment: everything comes through these calls.
 *
 * docs/RECORD.md describes the media record (every member, its JSON type,
 * when it is written, how a stored record is read back and merged) and the
 * vault's key forms; docs/PROTOCOL.md describes every HTTP request the
 * library makes, the answer members it reads and what each status and
 * transport failure does to a file and to the scan.
 *
 * Conventions used throughout this header:
 *  - A function that can fail returns a KUMCAT_ result code (0 is success)
 *    and records a message readable through kumcat_last_error(), except for
 *    the failures listed under "Failures that record no text" below. A later
 *    success does not clear the message. Each comment lists the codes the
 *    function returns and, in quotes, the message recorded with each.
 *  - Texts and lists passed in are copied before the call returns, and so
 *    are the vault record and host storage records (not their ctx). The
 *    transport record and the logger's user data are kept by reference (see
 *    "Callbacks").
 *  - Texts returned belong to the library and are never NULL. A returned
 *    text stays valid and unchanged until both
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
 *    kumcat_scan() and kumcat_shutdown() say themselves what they do then.
 *  - Result codes, outcome codes, record layouts and key formats are stable:
 *    values are never renumbered or removed.
 *
 * Failures that record no text. After these, kumcat_last_error() still holds
 * the text of an earlier failure, so a host reads it only after the others:
 *  - A failed HTTP status (KUMCAT_ERR_HTTP, or KUMCAT_ERR_MATCHER_DOWN for a
 *    status of 500 or above): read kumcat_last_http_code() instead. This
 *    holds for kumcat_notify_scan_complete(), for the downloads at the start
 *    of a scan, and for a scan halted with KUMCAT_ERR_MATCHER_DOWN by a
 *    status (a scan halted with KUMCAT_ERR_HTTP records "HTTP error").
 *  - KUMCAT_ERR_OOM from kumcat_notify_scan_complete() (which also returns
 *    it for ids that are not valid UTF-8), from the downloads at the start of
 *    a scan, and from a scan whose walk cannot make its first allocation.
 *  - The -1 of ku_fake_vault_seed(), and the "" of kumcat_result_json().
 *
 * Valid UTF-8. These inputs must be valid UTF-8; the comment of each call
 * says what happens when one is not:
 *  - kumcat_scan(): both ids (the user id is sent in the scan-completed
 *    message; the configuration id is written into every media record);
 *  - kumcat_set_walk_root(): the item keys of the files are built from it;
 *  - kumcat_set_correction(), kumcat_vault_key(), kumcat_correction_key():
 *    the item key (it is hashed as UTF-16); kumcat_set_correction()'s IMDb
 *    id (a scan ignores a correction that is not UTF-8, with a warning);
 *  - kumcat_notify_scan_complete(): both ids;
 *  - kumcat_set_backend(): the configuration, read as strict JSON;
 *  - what the host's callbacks hand back: vault values and response bodies
 *    are read as strict JSON (a stored record that is not a JSON object is
 *    rewritten), and a correction value must be UTF-8.
 * Other texts (rules, extensions, the matcher host, the credential, the
 * simulated tree, kumcat_derive_key()'s path) are taken as bytes.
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

/* The host's key/value store; ctx is passed to every call. Values from get()
 * and the array and keys from search_keys() must be allocated with malloc:
 * the library releases each non-NULL one with free(), whatever the result.
 *  get:  0 with a non-empty value = found; >0, or 0 with NULL/"" = absent;
 *        <0 = the vault failed.
 *  set:  0 = stored; anything else = failure.
 *  search_keys: every key beginning with prefix; 0 = success (the array may
 *        be NULL when none matches); anything else counts as no keys.
 * struct_size is not examined; free_fn is optional and never called.
 * The values a scan stores, and under which keys: docs/RECORD.md. */
typedef struct kumcat_vault {
  uint32_t struct_size;
  void* ctx;
  int32_t (*get)(void* ctx, const char* key, char** out_value);
  int32_t (*set)(void* ctx, const char* key, const char* value);
  int32_t (*search_keys)(void* ctx, const char* prefix, char*** out_keys, size_t* out_count);
  void (*free_fn)(void* ctx, void* p);
} kumcat_vault;

/* The host's HTTP transport. http_get performs one GET of url, with *out_body
 * and *out_err preset to NULL and *http_code to 0: 0 means an HTTP exchange
 * took place (*http_code holds the status, *out_body a NUL-terminated body or
 * NULL); non-zero is a transport failure (*out_err may hold a message). A
 * status outside 200..299 fails the request: KUMCAT_ERR_MATCHER_DOWN from
 * 500 up (it halts a scan), KUMCAT_ERR_HTTP below (a 404 from the title
 * lookup means no match). The status is recorded even on a transport
 * failure. After every call the library passes *out_err and then *out_body
 * to free_buf exactly once each, NULL included. http_post is never called.
 * The URLs it receives, the answers read from them and what each status
 * does: docs/PROTOCOL.md. */
typedef struct talveros_io {
  void* ctx;
  int32_t (*http_get)(void* ctx, const char* url, char** out_body, long* http_code, char** out_err);
  int32_t (*http_post)(void* ctx, const char* a, const char* b, const char* c, char** out,
                       long* http_code, char** out_err);
  void (*free_buf)(void* ctx, void* p);
} talveros_io;

/* The host's storage: a folder tree the host lists page by page (the app's
 * own folders), registered under an id with kumcat_set_storage() and chosen
 * with kumcat_set_backend(id, config) as "fake" is. The library copies the
 * record when it is registered; ctx is kept by reference (see "Lifetimes").
 * struct_size is the size of the record the host was built with: the
 * library reads only the members it covers, and refuses a record too small
 * to hold open and list (KUMCAT_STORAGE_V1_SIZE covers all of these).
 * Every function runs on the scan's thread, never while the library holds
 * its lock; a scan calls them in this order: open once, list once per page,
 * close once.
 *  open:  called once when a scan opens the storage, with the configuration
 *         given to kumcat_set_backend() ("{}" when none; already checked to
 *         be a JSON object); 0 = opened, anything else fails the scan with
 *         KUMCAT_ERR_NO_STORAGE, "kuffa_open(<id>) failed: storage '<id>'
 *         open failed (<code>)" and neither list nor close is called.
 *  list:  fills one page of the folder at path (see kumcat_storage_page).
 *         The root is "/" (or the walk root); a subfolder's path is its
 *         folder's path, '/', and its name. Results:
 *           KUMCAT_STORAGE_OK: the page is filled;
 *           KUMCAT_STORAGE_UNREADABLE: this folder cannot be read: the scan
 *             skips the rest of it (entries of its earlier pages stay) with
 *             the warning "unreadable folder skipped: <path>", counts it
 *             (KUMCAT_LEFT_OUT_UNREADABLE) and goes on;
 *           anything else: the storage failed: the scan stops with
 *             KUMCAT_ERR_NO_STORAGE, "no storage backend installed", and
 *             the warning "storage listing failed: storage '<id>' failed
 *             listing <path> (<code>)".
 *         A page that breaks a rule of kumcat_storage_page is a storage
 *         failure too, and none of its entries is taken; the warning says
 *         which rule ("storage listing failed: storage '<id>' wrote past
 *         its page of <cap> entries", "... returned <n> entries for a page
 *         of <cap>", "... set more without next_cursor", "... gave the same
 *         cursor as next_cursor").
 *  close: called once when the scan ends, however it ends, after a
 *         successful open (may be NULL, or beyond struct_size). */
#define KUMCAT_ENTRY_SIZE  0x01u /* size is set */
#define KUMCAT_ENTRY_MTIME 0x02u /* mtime_ms is set */
#define KUMCAT_ENTRY_TITLE 0x04u /* title is set */
#define KUMCAT_ENTRY_YEAR  0x08u /* year is set */
#define KUMCAT_ENTRY_ID    0x10u /* backend_id is set */

#define KUMCAT_STORAGE_OK         0
#define KUMCAT_STORAGE_UNREADABLE 1

/* One entry of a page, written by the host. The library hands every entry
 * over fresh: struct_size set, name, title and backend_id NULL, fields,
 * is_folder and year 0, size and mtime_ms -1. Its texts belong to the host
 * and must stay valid until the host's next call (list or close); the
 * library copies them before that. An entry the library cannot take is
 * left out with one warning naming its folder and the entry, shown with
 * control bytes and bytes that are not UTF-8 as \xNN ("rejected entry
 * \"<name>\" in <folder>: <reason>", or "rejected entry (no name) in
 * <folder>: name is NULL"), and counted (KUMCAT_LEFT_OUT_REJECTED): a NULL
 * or empty name, ".", "..", a name holding '/', a name, title or id that is
 * not valid UTF-8, a negative size or mtime_ms, a year outside 1800..9999,
 * a title or id bit without its text. */
typedef struct kumcat_storage_entry {
  uint32_t struct_size; /* set by the library: the entry size it knows */
  uint32_t fields;      /* KUMCAT_ENTRY_ bits of the optional members set;
                           other bits are ignored */
  const char* name;     /* the entry's name (one path segment), required */
  int32_t is_folder;    /* non-zero for a folder */
  int32_t year;         /* year of its title; with KUMCAT_ENTRY_YEAR */
  int64_t size;         /* bytes; with KUMCAT_ENTRY_SIZE (0 = an empty file,
                           which a scan does not take for its extension) */
  int64_t mtime_ms;     /* milliseconds since 1970; with KUMCAT_ENTRY_MTIME */
  const char* title;    /* a title known for it; with KUMCAT_ENTRY_TITLE */
  const char* backend_id; /* the storage's own stable id of the entry; with
                             KUMCAT_ENTRY_ID it is the file's item key */
} kumcat_storage_entry;

/* One page, handed to the host's list(). The library sets struct_size,
 * cursor (NULL for the first page of a folder, else the previous page's
 * next_cursor, as the library copied it), entries and cap (the page size,
 * 1 to 65536, 256 by default), count 0, more 0 and next_cursor NULL. The
 * host fills entries[0] to entries[count - 1] and sets count (at most cap),
 * more (non-zero when entries follow this page) and, with more,
 * next_cursor: a non-empty text of its choice, different from the cursor it
 * was given, valid until its next call. A page may hold 0 entries and still
 * set more. The library checks after each call, and each is a storage
 * failure: count above cap; a write into any of the 16 entries after the
 * first cap (they are guards: the library compares them whole); more with a
 * NULL or empty next_cursor; more with the same next_cursor as the cursor
 * given (a listing that would never end; a host that cycles through several
 * cursors is not caught, and kumcat_cancel() stops it). Without more,
 * next_cursor is ignored.
 * cancel points at the scan's cancel flag (read it with an atomic or
 * volatile load): a long listing may return early when it reads non-zero;
 * whatever it returns then, the scan ends with KUMCAT_ERR_CANCELLED and the
 * page is not taken. The page record and its buffer are valid only during
 * the call. */
typedef struct kumcat_storage_page {
  uint32_t struct_size;
  const char* cursor;
  kumcat_storage_entry* entries;
  size_t cap;
  size_t count;
  int32_t more;
  const char* next_cursor;
  const int32_t* cancel;
} kumcat_storage_page;

typedef struct kumcat_storage {
  uint32_t struct_size;
  void* ctx;
  int32_t (*open)(void* ctx, const char* config_json);
  int32_t (*list)(void* ctx, const char* path, kumcat_storage_page* page);
  void (*close)(void* ctx);
} kumcat_storage;

#define KUMCAT_STORAGE_V1_SIZE ((uint32_t)sizeof(kumcat_storage))

/* Counters of the last folder walk. struct_size is the caller's to fill; the
 * library neither reads nor writes it.
 *  walked: entries seen in listings; considered: files that passed the media
 *  test and the path rules; matched / unmatched: title lookups that found an
 *  id / none; added / updated / unchanged: media records written new,
 *  rewritten, found equal; errors: failures counted by the walk (cycles
 *  included) and by file processing; depth_max: deepest folder level reached
 *  (or refused by the depth cap); vault_writes: records written;
 *  matcher_calls: title lookups and is-movie questions. */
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

/* Log callback: one plain line without newline (at most 511 bytes, cut at a
 * whole UTF-8 character), valid only during the call. */
typedef void (*kumcat_log_fn)(const char* line, void* ud);

/* ---- Callbacks -----------------------------------------------------------
 *
 * Threads. The library creates no thread: each callback runs on the thread
 * of the call that needs it, and never while the library holds its lock.
 *  - vault: kumcat_scan() (get, set and, in correction mode, search_keys)
 *    and kumcat_set_correction() (set);
 *  - host storage (open, list, close): kumcat_scan();
 *  - transport (http_get, then free_buf): kumcat_scan() and
 *    kumcat_notify_scan_complete();
 *  - logger: kumcat_scan() (its start and summary lines) and
 *    kumcat_set_correction() ("correction written ...").
 * kumcat_set_correction() or kumcat_notify_scan_complete() on one thread
 * while a scan runs on another call the same vault or transport at the same
 * time: such a host needs records that accept concurrent calls.
 *
 * Calls back into the library. A callback may make any scan-safe call, and
 * kumcat_cancel() (the scan ends with KUMCAT_ERR_CANCELLED at its next
 * poll); kumcat_set_correction() or kumcat_notify_scan_complete() made from
 * a callback calls the vault or the transport again, from inside it. During
 * a scan, from its callbacks:
 *  - kumcat_scan() is refused: KUMCAT_ERR_INVALID_ARG, "another scan is
 *    running" (once its own argument and precondition checks pass);
 *  - a call marked "refused during a scan" is refused, and changes nothing;
 *  - kumcat_shutdown() cancels the scan and returns at once; the reset
 *    happens when kumcat_scan() returns.
 *
 * Exceptions and longjmp. A callback must not throw, and must not longjmp out
 * of the library: a longjmp skips the release of what the call holds and
 * leaves a scan marked as running, so every later kumcat_scan() is refused
 * and kumcat_shutdown() from another thread waits for ever. If a C++
 * exception comes through anyway, it stops inside the call that ran the
 * callback (kumcat_scan, kumcat_set_correction, kumcat_notify_scan_complete:
 * the only calls that run host code). Everything the call held is released
 * (a scan also closes its storage backend) and the call returns
 *  - KUMCAT_ERR_OOM, "out of memory", for std::bad_alloc;
 *  - KUMCAT_ERR_INVALID_ARG for anything else, since the host broke the
 *    callback contract: "a host callback threw an exception", followed by
 *    ": " and what() for a std::exception.
 * The library stays usable. A scan stopped this way does not set
 * kumcat_last_code(), unless the exception came while it was sending the
 * scan-completed message (the code is then KUMCAT_OK).
 *
 * Lifetimes. Keep each of these valid until kumcat_shutdown() has returned,
 * or until it is replaced, and in either case until every call that could
 * use it and was running at that moment has returned (a scan goes on with a
 * record it already copied; a kumcat_shutdown() from inside a scan's
 * callback takes effect only when that scan returns):
 *  - the vault's ctx and functions (kumcat_set_vault copies the record, not
 *    what it points to): calls that use it are kumcat_scan() and
 *    kumcat_set_correction();
 *  - the transport record itself and its ctx (kumcat_set_io keeps the
 *    pointer): kumcat_scan() and kumcat_notify_scan_complete();
 *  - the logger's user data: kumcat_scan() and kumcat_set_correction();
 *  - each host storage's ctx and functions (kumcat_set_storage copies the
 *    record, not what it points to): kumcat_scan(), and kumcat_shutdown()
 *    when a scan's storage is still open. Removing or replacing a storage
 *    is refused while a scan runs, so a scan never sees it change.
 * ------------------------------------------------------------------------ */

/* ---- Logger and diagnostics (all scan-safe) --------------------------- */

/* Installs the log callback (NULL turns logging off) and the user data ud
 * passed back to it. Replaced by the next call and by kumcat_shutdown(). */
KUMCAT_API void kumcat_set_logger(kumcat_log_fn cb, void* ud);
/* Result code of the last scan whose folder walk ran: KUMCAT_OK before any
 * and after kumcat_shutdown(). A scan that fails before its walk (arguments,
 * preconditions, storage, downloads) leaves it unchanged. */
KUMCAT_API int32_t kumcat_last_code(void);
/* Text of the most recent error (of any call, on any thread; at most 1023
 * bytes, cut at a whole UTF-8 character), or "". Replaced by the next
 * recorded error and by kumcat_shutdown(). */
KUMCAT_API const char* kumcat_last_error(void);
/* HTTP status that the transport reported for the last request (of any
 * thread), also for a transport failure; 0 before any and after
 * kumcat_shutdown(). */
KUMCAT_API int64_t kumcat_last_http_code(void);
/* URL of the last request (of any thread) with the values of the parameters
 * "password=", "code=", "apikey=" and "api_key=" masked as "***", or "".
 * Replaced by the next request and by kumcat_shutdown(). */
KUMCAT_API const char* kumcat_last_url(void);
/* Number of warnings recorded since load or the last kumcat_shutdown();
 * the warnings of successive scans add up. */
KUMCAT_API int32_t kumcat_warning_count(void);
/* The i-th warning (0 = oldest; at most 511 bytes, cut at a whole UTF-8
 * character), "" when out of range. Warnings are only added; the list is
 * replaced by kumcat_shutdown(). */
KUMCAT_API const char* kumcat_warning(int32_t i);
/* The library's fixed text for a result code: the text it records and logs
 * for that code, e.g. "out of memory" for KUMCAT_ERR_OOM, "OK" for
 * KUMCAT_OK. Any value other than KUMCAT_OK .. KUMCAT_ERR_OOM gives
 * "unknown error". The text is static (valid for the life of the library,
 * also after kumcat_shutdown()), never NULL and never to be freed; needs no
 * configuration, takes no lock and is scan-safe. */
KUMCAT_API const char* kumcat_strerror(int32_t code);

/* ---- Configuration (all scan-safe; a change made during a scan applies
 *      from the scan's next read of that setting, as each comment says) -- */

/* Installs the host transport by reference and selects it; read at every
 * request. NULL clears the pointer and keeps the selected mode (with the
 * host transport selected, requests then fail with KUMCAT_ERR_NO_IO, "no io
 * backend installed"). A record whose http_get is set but whose free_buf is
 * NULL is refused: "io record has http_get but no free_buf (both are
 * required)" is recorded and nothing changes. A record without http_get is
 * taken; its requests fail with KUMCAT_ERR_NO_IO, "io backend has no
 * http_get". */
KUMCAT_API void kumcat_set_io(const talveros_io* io);
/* Always fails with KUMCAT_ERR_NO_IO, "this build has no libcurl backend
 * (KUMCAT_NO_CURL)": the library has no HTTP client of its own. Changes
 * nothing. */
KUMCAT_API int32_t kumcat_use_curl(void);
/* Names the storage backend and its JSON object configuration (NULL means
 * "{}"); the id is looked up, and the configuration parsed as strict JSON,
 * when a scan opens the backend (a change applies from the next scan; a
 * configuration that does not parse fails that scan's open). KUMCAT_OK, or
 * KUMCAT_ERR_INVALID_ARG: "null backend id" (NULL or ""), "backend id too
 * long" (64 bytes or more), "backend config too long (<length> > 511)". */
KUMCAT_API int32_t kumcat_set_backend(const char* backend_id, const char* config_json);
/* Registers a host storage under id (see kumcat_storage): the record is
 * copied (as far as its struct_size covers), ctx kept by reference. A
 * storage already registered under id is replaced; storage NULL removes it
 * (KUMCAT_OK also when there was none). A scan reaches it once
 * kumcat_set_backend(id, config) names it. Refused during a scan.
 * kumcat_shutdown() removes every host storage. KUMCAT_OK;
 * KUMCAT_ERR_INVALID_ARG: refused, "null storage id" (NULL or ""), "storage
 * id \"fake\" is the simulated tree's", "storage id must match
 * [a-z0-9][a-z0-9-]{0,31}", "storage struct_size <n> < <m> (open and
 * list)", "storage record needs open and list", "storage registry full
 * (64)" (host storages and "fake" together); KUMCAT_ERR_OOM, "out of
 * memory". */
KUMCAT_API int32_t kumcat_set_storage(const char* id, const kumcat_storage* storage);
/* How a scan reads season and episode numbers from the name of a series
 * file (see kumcat_parse_episode() for the two readings):
 * KUMCAT_EPISODES_FIXED, the default (again after kumcat_shutdown()), or
 * KUMCAT_EPISODES_WIDE. A scan started afterwards reads every file its way
 * and stores what it reads, so with the wide reading a record and a result
 * may hold season 0 (specials) or episode 0. KUMCAT_OK, or
 * KUMCAT_ERR_INVALID_ARG: "episode reading must be KUMCAT_EPISODES_FIXED or
 * KUMCAT_EPISODES_WIDE (got <mode>)"; "refused while a scan is running"
 * (not scan-safe: refused during a scan, from any thread, the setting kept). */
#define KUMCAT_EPISODES_FIXED 0
#define KUMCAT_EPISODES_WIDE  1
KUMCAT_API int32_t kumcat_set_episode_reading(int32_t mode);
/* Copies the vault record; read at every vault call. KUMCAT_OK, or
 * KUMCAT_ERR_INVALID_ARG: "null vault", "vault vtable incomplete
 * (get/set/search_keys all required)". */
KUMCAT_API int32_t kumcat_set_vault(const kumcat_vault* v);
/* Base URL of the title matcher, stored unchanged; read at every lookup.
 * KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG: "null host"; "matcher host must be
 * https:// (no http, no host-only) — got <value>" (not beginning with
 * "https://"; at most 40 bytes of the value shown); "matcher host too long"
 * (256 bytes or more). */
KUMCAT_API int32_t kumcat_set_matcher_host(const char* host_url);
/* Credential sent with the scan-completed message, as the "password" member
 * of the request's query (docs/PROTOCOL.md): the transport receives it in
 * the URL, so a host's HTTP logging must keep that URL out of its logs. The
 * library never logs it or shows it in a warning or an error text, and
 * kumcat_last_url() shows "***" in its place. "" is taken, and then the
 * message is refused. KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG: "null secret",
 * "queue credential too long" (256 bytes or more). */
KUMCAT_API int32_t kumcat_set_queue_credential(const char* secret);
/* Deepest folder level the walk enters (root = 0); default 32; read at every
 * folder. KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG: "max depth must be 1..4096
 * (got <d>)". */
KUMCAT_API int32_t kumcat_set_max_depth(int32_t d);
/* Include rules: n paths (copied). A rule takes the path equal to it and
 * every path under it, compared byte for byte once both are cleaned of
 * leading and trailing '/' and '\'; with include rules, only the files they
 * take are scanned. n = 0 empties the list. Read at every path test.
 * KUMCAT_OK; KUMCAT_ERR_INVALID_ARG: "count < 0", "null list with count
 * <n>", "NULL in list at <index>"; KUMCAT_ERR_OOM, "oom copying list". On
 * any failure the previous list stays in force (the same holds for the two
 * list setters below). */
KUMCAT_API int32_t kumcat_set_include_paths(const char* const* paths, int32_t n);
/* Exclude rules: as the include rules; exclusion wins over inclusion. */
KUMCAT_API int32_t kumcat_set_exclude_paths(const char* const* paths, int32_t n);
/* Video extensions, compared exactly as passed with the lower-cased
 * extension of a file name, dot included (".mkv"); n = 0 restores the
 * built-in list. A ".m2ts" file or an empty file is never taken for its
 * extension; an entry that carries a backend id, or a title and a year, is
 * taken whatever its name. Codes as for the include rules. */
KUMCAT_API int32_t kumcat_set_video_extensions(const char* const* exts, int32_t n);
/* Add-new-only mode: skip files the media-index service already lists. The
 * list is downloaded when a scan starts: set the mode before. KUMCAT_OK. */
KUMCAT_API int32_t kumcat_set_add_new_only(int32_t on);
/* Correction mode: scan only files that have a manual correction. The
 * corrections are collected when a scan starts: set the mode before.
 * KUMCAT_OK. */
KUMCAT_API int32_t kumcat_set_correct_mode(int32_t on);
/* Folder where the walk starts; "" means "/"; read when the walk lists its
 * first folder. Must be valid UTF-8: the item keys of the files under it are
 * built from it, and a key that is not UTF-8 can be neither hashed nor
 * written into a record. KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG: "null
 * root", "walk root too long" (512 bytes or more). */
KUMCAT_API int32_t kumcat_set_walk_root(const char* root_path);
/* Allows (non-zero) or forbids (0) writes into the vault and the queue.
 * Disarmed during a scan, the scan ends with KUMCAT_ERR_NOT_ARMED at the
 * next file it would write. KUMCAT_OK. */
KUMCAT_API int32_t kumcat_arm_writes(int32_t armed);

/* ---- Simulation switches, cancel and shutdown ------------------------- */

/* Selects the built-in simulated services as the transport and registers the
 * simulated storage backend "fake" (replacing an earlier registration); the
 * host still names it with kumcat_set_backend("fake", ...). In force until
 * kumcat_set_io() installs a record or kumcat_shutdown(). Refused during a
 * scan. KUMCAT_OK; KUMCAT_ERR_NO_STORAGE, "kuffa_fake_register failed:
 * <reason>"; KUMCAT_ERR_INVALID_ARG when refused. */
KUMCAT_API int32_t kumcat_use_fake(void);
/* Registers the backend "fake" as kumcat_use_fake() does and loads the folder
 * tree (JSON) it serves; the transport stays as it is. The tree stays loaded
 * until the next successful call (kumcat_shutdown() keeps it). Entries whose
 * texts are not valid UTF-8 are loaded and then rejected when listed.
 * Refused during a scan. KUMCAT_OK; KUMCAT_ERR_INVALID_ARG: refused, "null
 * tree json" (NULL or ""), "kuffa_fake_load_tree failed: <reason>" (text
 * that is not JSON leaves the previous tree, a document that is not a tree
 * an empty one); KUMCAT_ERR_NO_STORAGE, "kuffa_fake_register failed:
 * <reason>". */
KUMCAT_API int32_t kumcat_fake_load_tree(const char* json);
/* Asks a running scan to stop; safe from any thread and from callbacks, and
 * never waits. The walk sees the request at its next folder or listed entry
 * (after the file or the page fetch in progress) and ends with
 * KUMCAT_ERR_CANCELLED. The request stays in force until kumcat_shutdown():
 * every later scan ends the same way as soon as its walk starts. */
KUMCAT_API void kumcat_cancel(void);
/* Returns the library to its freshly loaded state: every setting (a cancel
 * request included), installed record, diagnostic, result, warning,
 * simulated-service table and storage registration (host storages
 * included) goes. It keeps the counters of the last walk (kumcat_stats) and
 * of what it left out (kumcat_left_out), the last result document and the
 * loaded simulated tree. It releases the
 * texts the calling thread holds; texts other threads hold stay valid for
 * them (see the conventions above). Called while a scan runs in another
 * thread, it cancels that scan and waits for it to end; called from inside
 * one of the scan's own callbacks, it cancels the scan and the reset happens
 * when the scan returns. It also waits for a call marked "refused during a
 * scan" in progress. A kumcat_set_correction() or
 * kumcat_notify_scan_complete() running on another thread is not waited for.
 * Calling it twice is harmless. */
KUMCAT_API void kumcat_shutdown(void);

/* ---- Results and statistics (all scan-safe) --------------------------- */

/* Number of per-file results of the last scan; during a scan, of that scan
 * so far (from the moment it has opened its storage and cleared the previous
 * results). A file that was only skipped (not a video file, outside the
 * rules, already indexed, no correction in correction mode) has none. */
KUMCAT_API int32_t kumcat_result_count(void);
/* Result fields by index (0 = first file processed); texts are "" and
 * numbers 0 (outcome) or -1 (season, episode) out of range. The texts are
 * replaced when the next scan clears the results and by kumcat_shutdown().
 *  key:     the file's item key: the backend's id of the entry when it has
 *           one, else "<cleaned path>_<size in bytes>" (size -1 when
 *           unknown); kumcat_vault_key() derives the record key from it.
 *  path:    the entry's name as the backend listed it (its last path
 *           segment), not its path: the path is in the key.
 *  imdb_id: the IMDb id found, or "" (unmatched; an error before a match).
 *  outcome: a KUMCAT_OUTCOME_ code. season, episode: -1 when none; 0 or
 *           more as read (0 only with KUMCAT_EPISODES_WIDE, or as a stored
 *           record held it). */
KUMCAT_API const char* kumcat_result_key(int32_t i);
KUMCAT_API const char* kumcat_result_path(int32_t i);
KUMCAT_API const char* kumcat_result_imdb_id(int32_t i);
KUMCAT_API int32_t kumcat_result_outcome(int32_t i);
KUMCAT_API int32_t kumcat_result_season(int32_t i);
KUMCAT_API int32_t kumcat_result_episode(int32_t i);
/* What a file is, by what the services said during this scan (scan-safe):
 *  KUMCAT_KIND_SERIES   the title matcher marked the title a TV show, or it
 *                       did not and the is-movie question answered that the
 *                       id is not a movie (the season and episode are read
 *                       from the name for these only, and may still be -1);
 *  KUMCAT_KIND_MOVIE    the title matcher did not mark it a TV show and the
 *                       is-movie question answered that it is a movie;
 *  KUMCAT_KIND_UNKNOWN  no service said: the file is UNMATCHED, the title
 *                       matcher or the is-movie question failed (ERROR), or
 *                       its id came from a correction (a correction asks
 *                       neither service); also for an index out of range.
 * A file whose id came from the services keeps its kind whatever happened to
 * its record afterwards (ADDED, UPDATED, UNCHANGED, or ERROR when the vault
 * failed). Nothing of it is stored in the media record. */
#define KUMCAT_KIND_UNKNOWN 0
#define KUMCAT_KIND_MOVIE   1
#define KUMCAT_KIND_SERIES  2
KUMCAT_API int32_t kumcat_result_kind(int32_t i);
/* Number of results whose outcome is KUMCAT_OUTCOME_UNMATCHED. */
KUMCAT_API int32_t kumcat_unmatched_count(void);
/* Name of the i-th unmatched result (0 = first; the same text as its
 * kumcat_result_path()), or "". Replaced as the result texts above. */
KUMCAT_API const char* kumcat_unmatched_name(int32_t i);
/* What the last scan left out, by reason; during a scan, of that scan so
 * far. Zeroed when a scan starts its walk; a scan that ends before its walk
 * and kumcat_shutdown() leave the counts as they were (as kumcat_stats()).
 * KUMCAT_LEFT_OUT_ALL adds up reasons 1 to 5: entries and folders the scan
 * could not see, under which stored records may still have files (a host
 * that removes the records of files no scan saw does so only when it is 0).
 * Empty files (reason 6) are files seen and left out by rule, not in ALL.
 * 0 for an unknown reason. Scan-safe. Each reason, with its warning:
 *  REJECTED: an entry the storage could not hand over whole (see
 *    kumcat_storage_entry), "rejected entry ..."; also a subfolder whose
 *    path the storage layer would not join for another reason than its
 *    length, "path join rejected <name>";
 *  UNREADABLE: a folder a host storage reported as unreadable, "unreadable
 *    folder skipped: <path>";
 *  CYCLE: a subfolder whose cleaned path was already visited (also counted
 *    in errors), "cycle detected at <path>";
 *  PATH_TOO_LONG: a subfolder whose path would be over 4096 bytes, with
 *    everything under it, "path join rejected <name>";
 *  DEPTH: the folder below the depth cap that ended the walk, "depth cap
 *    <n> exceeded at <path>";
 *  EMPTY: a file of size 0 that is a video file by its extension and that
 *    the path rules take (no warning).
 * The result document holds the same counts as "leftOut". */
#define KUMCAT_LEFT_OUT_ALL           0
#define KUMCAT_LEFT_OUT_REJECTED      1 /* entries the storage layer rejected */
#define KUMCAT_LEFT_OUT_UNREADABLE    2 /* folders that could not be listed */
#define KUMCAT_LEFT_OUT_CYCLE         3 /* folders already visited */
#define KUMCAT_LEFT_OUT_PATH_TOO_LONG 4 /* entries whose path is too long */
#define KUMCAT_LEFT_OUT_DEPTH         5 /* folders below the depth cap */
#define KUMCAT_LEFT_OUT_EMPTY         6 /* files of size 0 not taken */
KUMCAT_API int64_t kumcat_left_out(int32_t reason);
/* Copies the counters of the last walk into every field after struct_size.
 * While a walk runs they read all zero; a scan that ends before its walk and
 * kumcat_shutdown() leave them as they were. KUMCAT_OK, or
 * KUMCAT_ERR_INVALID_ARG, "null stats". */
KUMCAT_API int32_t kumcat_stats(struct kumcat_stats* out);
/* The results, counters and warnings as one compact JSON document:
 *   {"results":[{"key":..,"path":..,"imdbId":..,"outcome":..,
 *                "season":..,"episode":..,"kind":..}, ...],
 *    "stats":{"walked":..,"considered":..,"matched":..,"unmatched":..,
 *             "added":..,"updated":..,"unchanged":..,"errors":..,
 *             "depthMax":..,"vaultWrites":..,"matcherCalls":..},
 *    "leftOut":{"rejected":..,"unreadable":..,"cycle":..,
 *               "pathTooLong":..,"depth":..,"empty":..},
 *    "warnings":[..]}
 * ("leftOut" as kumcat_left_out() gives each reason; "season" and "episode"
 * only when 0 or more; "kind" always, "movie",
 * "series" or "unknown" as kumcat_result_kind() tells), or "" when memory runs out
 * or a text in it is not valid UTF-8 (no message is recorded). The document
 * is built without holding the library's lock, so a reader polling it does
 * not stall a running scan; it shows the results recorded when the call
 * began. There is one document for all threads: it stays valid until the
 * next call of kumcat_result_json() from any thread, which frees it, so
 * serialise calls made from several threads. No scan and no
 * kumcat_shutdown() frees it. */
KUMCAT_API const char* kumcat_result_json(void);

/* ---- Scan -------------------------------------------------------------- */

/* Runs one complete scan for a user and a runtime configuration on the
 * caller's thread, and returns when it has ended. Not scan-safe: while
 * another scan runs, it is refused (see below). In order:
 *  - KUMCAT_ERR_INVALID_ARG: "null user id", "null runtime config id" (NULL
 *    or "").
 *  - The preconditions, on the settings at this moment: KUMCAT_ERR_NO_IO,
 *    "no io backend — call kumcat_use_curl/use_fake/set_io first", then
 *    KUMCAT_ERR_NO_IO, "no matcher host — call kumcat_set_matcher_host()
 *    (https only)"; KUMCAT_ERR_NO_STORAGE, "no storage backend — call
 *    kumcat_set_backend()"; KUMCAT_ERR_NO_VAULT, "no vault — call
 *    kumcat_set_vault()"; KUMCAT_ERR_NOT_ARMED, "writes are not armed (call
 *    kumcat_arm_writes(1)) — scan refuses".
 *  - KUMCAT_ERR_INVALID_ARG, "another scan is running".
 *  - Opening the storage backend: KUMCAT_ERR_NO_STORAGE, "kuffa_open(<id>)
 *    failed: <reason>" (also for a configuration that is not a JSON object).
 *  - Recording the user (kept for kumcat_set_correction()): KUMCAT_ERR_OOM,
 *    "out of memory". Past this point the previous results are gone.
 *  - The downloads of the modes, corrections first (correction mode), then
 *    the indexed keys (add-new-only mode): KUMCAT_ERR_TRANSPORT,
 *    "transport: <reason>"; KUMCAT_ERR_HTTP or KUMCAT_ERR_MATCHER_DOWN for a
 *    status (no text); KUMCAT_ERR_HTTP, "Corrections response is not a JSON
 *    object" or "Find response is not an array"; KUMCAT_ERR_NO_IO with its
 *    text (the transport was removed meanwhile); KUMCAT_ERR_OOM (no text).
 *    No walk runs.
 *  - The walk; its code becomes kumcat_last_code():
 *     KUMCAT_OK: completed;
 *     KUMCAT_ERR_CANCELLED, "scan cancelled";
 *     KUMCAT_ERR_DEPTH, "folder walk exceeded max depth" (and a warning);
 *     KUMCAT_ERR_NO_STORAGE, "no storage backend installed": a listing
 *       failed (a folder a host storage reports as unreadable is skipped
 *       instead, see kumcat_storage);
 *     KUMCAT_ERR_MATCHER_DOWN: the matcher or the is-movie question failed
 *       in transport ("transport: <reason>") or with a status of 500 or more
 *       (no text);
 *     KUMCAT_ERR_HTTP, "HTTP error": another failed status (a 404 from the
 *       matcher makes the file unmatched instead);
 *     KUMCAT_ERR_VAULT, "vault backend failure": a record read failed;
 *     KUMCAT_ERR_NOT_ARMED, "writes are not armed (call
 *       kumcat_arm_writes(1))": writes were disarmed meanwhile;
 *     KUMCAT_ERR_NO_IO, "no IO backend installed": the transport was
 *       removed meanwhile;
 *     KUMCAT_ERR_OOM, "out of memory" (no text when the walk's first
 *       allocation failed).
 *    A walk that stops keeps the results and counters it reached.
 *  - A callback's exception: see "Callbacks".
 * A completed scan returns KUMCAT_OK also when files ended in
 * KUMCAT_OUTCOME_ERROR or UNMATCHED (a record write that failed, for
 * instance; a rewrite that failed counts in errors but leaves no result):
 * the outcomes and the counters tell. It then sends the scan-completed
 * message; if that fails, the scan still returns KUMCAT_OK and adds the
 * warning "scan-complete notification failed: <code text>".
 * Both ids must be valid UTF-8: a configuration id that is not makes every
 * record write fail; a user id that is not makes the message fail. */
KUMCAT_API int32_t kumcat_scan(const char* user_id, const char* runtime_config_id);

/* ---- Keys (no configuration needed; all scan-safe) --------------------- */

/* The item key, its stable hash and the vault keys of records and
 * corrections are described step by step in docs/RECORD.md. */

/* The parts of a vault key. A key is the vault prefix, the user id, '_' and
 * then a record or correction suffix (the prefix below and the decimal hash
 * of the item key, as kumcat_vault_key() and kumcat_correction_key() give):
 * "TALVEROS_IMediaKeyVault_<user>_MatchedIMDbId_<hash>" for a media record,
 * "TALVEROS_IMediaKeyVault_<user>_CorrectIMDbId_<hash>" for a correction. */
#define KUMCAT_VAULT_KEY_PREFIX "TALVEROS_IMediaKeyVault_"
#define KUMCAT_RECORD_KEY_PREFIX "MatchedIMDbId_"
#define KUMCAT_CORRECTION_KEY_PREFIX "CorrectIMDbId_"

/* Item key "<path>_<size>" (size in decimal) of path as given into out, n
 * bytes with the terminating NUL. A scan uses the cleaned path, with no
 * leading or trailing '/'. KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG: "null output
 * buffer" (out NULL or n 0), "null path", "key longer than <n>" (out then
 * holds the key cut to n - 1 bytes). */
KUMCAT_API int32_t kumcat_derive_key(const char* path, int64_t size, char* out, size_t n);
/* Record key suffix "MatchedIMDbId_<hash>" of an item key into out (n bytes):
 * the hash is the stable 31-bit hash of the key's UTF-16 form, in decimal; an
 * item key that is not valid UTF-8 hashes as 0. The vault key of the record
 * is "TALVEROS_IMediaKeyVault_<user id>_" followed by the suffix. 25 bytes
 * always suffice. KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG: "null argument"
 * (item_key or out NULL, or n 0), "vault key longer than <n>" (out then holds
 * the suffix cut to n - 1 bytes). */
KUMCAT_API int32_t kumcat_vault_key(const char* item_key, char* out, size_t n);
/* Correction key suffix "CorrectIMDbId_<hash>" of an item key into out, as
 * kumcat_vault_key(); the failure texts are "null argument" and "correction
 * key longer than <n>". */
KUMCAT_API int32_t kumcat_correction_key(const char* item_key, char* out, size_t n);

/* Reads season and episode from a file name (with its extension, without
 * its folders) with the given reading, as a scan with that setting would:
 *  - KUMCAT_EPISODES_FIXED: the library's fixed rules (S01E02, 2x05, a
 *    number between spaces, E05, s01ep05); both numbers are above 0.
 *  - KUMCAT_EPISODES_WIDE: the spellings of release names at large: S01E02
 *    and S01.E02 with up to four digits each (S2009E02, S04E011), 2x01x02
 *    (the first), Season 3 Episode 9, Ep.02, EP 06, Episode 16, Part 3,
 *    #17, 1 of 6, Cap.102 (S1E2), 第5话, plain numbers (Show - 07,
 *    [Group] Show [05], Show.05, 02 - Title, anime absolute numbering, and
 *    show.203 for S2E3). Multi-episode names give the first episode; dates,
 *    years, resolution, codec, audio, bit-depth, CRC and hash tags and a
 *    leading [group] tag are never numbers; a season pack (Show.S01.1080p)
 *    holds no episode. Season 0 and episode 0 are kept where the name
 *    writes them; without a season the season is 1.
 * Returns 1 with *season and *episode set; 0 when the name holds no episode
 * (also for a NULL or empty name), both then -1; KUMCAT_ERR_INVALID_ARG when
 * season or episode is NULL or mode is neither reading (the outputs given
 * are then -1). Scan-safe and lock-free: it touches no library state,
 * allocates nothing and records no text (kumcat_last_error() is left as it
 * is). */
KUMCAT_API int32_t kumcat_parse_episode(const char* name, int32_t mode, int32_t* season,
                                        int32_t* episode);

/* ---- Corrections and notification (scan-safe; they run host code) ------ */

/* Pins a file, by its item key (its kumcat_result_key()), to an IMDb id for
 * the user of the last scan that opened its storage: writes imdb_id as it is
 * under "TALVEROS_IMediaKeyVault_<user>_CorrectIMDbId_<hash>" through the
 * vault's set, then logs "correction written CorrectIMDbId_<hash> -> <id>".
 * A running scan sees it for files it reaches later, except in correction
 * mode (the corrected items are collected when the walk starts). An item
 * key that is not valid UTF-8 hashes as 0, as in kumcat_vault_key(). In
 * order:
 *  - KUMCAT_ERR_INVALID_ARG: "null item key", "null imdb id" (NULL or "");
 *  - KUMCAT_ERR_NOT_ARMED: "writes are not armed (call
 *    kumcat_arm_writes(1))";
 *  - KUMCAT_ERR_INVALID_ARG: "no scan user — set_correction writes into a
 *    user's vault" (no scan has opened its storage since load or
 *    kumcat_shutdown());
 *  - KUMCAT_ERR_OOM: "out of memory";
 *  - KUMCAT_ERR_NO_VAULT: "no vault installed";
 *  - KUMCAT_ERR_VAULT: "vault refused the correction write" (set returned
 *    non-zero);
 *  - a callback's exception: see "Callbacks".
 * kumcat_last_code() does not change. */
KUMCAT_API int32_t kumcat_set_correction(const char* item_key, const char* imdb_id);
/* Sends the scan-completed message for a user and a configuration (a
 * completed scan sends it itself): one GET to the account service's queue
 * carrying {"UserId":<user>,"Payload":<cfg>} and the queue credential. In
 * order:
 *  - KUMCAT_ERR_INVALID_ARG: "null user/config id" (either NULL or "");
 *  - KUMCAT_ERR_NOT_ARMED: "writes are not armed (call
 *    kumcat_arm_writes(1))";
 *  - KUMCAT_ERR_INVALID_ARG: "no queue credential — call
 *    kumcat_set_queue_credential()";
 *  - KUMCAT_ERR_OOM (no text): out of memory, or an id that is not valid
 *    UTF-8; nothing is sent;
 *  - the request: KUMCAT_ERR_NO_IO with its text ("no io backend — call
 *    kumcat_use_curl/use_fake/set_io", "no io backend installed", "io
 *    backend has no http_get"); KUMCAT_ERR_TRANSPORT, "transport:
 *    <reason>"; KUMCAT_ERR_HTTP or KUMCAT_ERR_MATCHER_DOWN for a status (no
 *    text); KUMCAT_ERR_OOM (no text);
 *  - a callback's exception: see "Callbacks". */
KUMCAT_API int32_t kumcat_notify_scan_complete(const char* user_id, const char* cfg_id);

/* ---- Simulated services: the controls are refused during a scan (script
 *      them before it); the three counters are scan-safe ------------------
 *
 * Selected with kumcat_use_fake(), they answer every request of the library:
 * title lookups from the routes, is-movie questions from the answers, the
 * media-index downloads from the canned bodies, and count the scan-completed
 * messages. Their tables hold until ku_fake_reset() or kumcat_shutdown().
 * A refused control returns KUMCAT_ERR_INVALID_ARG ("refused while a scan is
 * running"; ku_fake_reset() only records the message). */

/* Clears every route, answer, canned body, stored pair, fault and counter. */
KUMCAT_API void ku_fake_reset(void);
/* Adds a title-matcher route: a lookup whose decoded name equals name byte
 * for byte (the first route added wins). http_code 0 or 200 answers success
 * with imdb_id (NULL or "" reads as no match); any other status is answered
 * as such (404 reads as no match, 500 and up as the matcher being down).
 * KUMCAT_OK; KUMCAT_ERR_INVALID_ARG: "null name", "success route needs an
 * imdb id" (imdb_id NULL with a status below 400 other than 0, unless name is
 * "*"); KUMCAT_ERR_OOM: "route table full" (256 routes, TV-show routes
 * included), "out of memory". */
KUMCAT_API int32_t ku_fake_set_matcher(const char* name, const char* imdb_id, int32_t http_code);
/* Adds a route whose success answer marks the title as a TV show (imdb_id
 * NULL reads as ""). Codes as ku_fake_set_matcher(); "null name" for NULL or
 * "". */
KUMCAT_API int32_t ku_fake_set_tvshow(const char* name, const char* imdb_id);
/* Adds an is-movie answer for an IMDb id (the first added wins). An id with
 * no answer is a movie when it begins with "tt", else it gets a 404.
 * KUMCAT_OK; KUMCAT_ERR_INVALID_ARG, "null imdb id" (NULL or "");
 * KUMCAT_ERR_OOM: "is-movie table full" (256 answers), "out of memory". */
KUMCAT_API int32_t ku_fake_set_ismovie(const char* imdb_id, int32_t is_movie);
/* Makes every later request fail, whatever its route: "transport" (or any
 * text that is not a positive number) as a transport failure, "503" or
 * another positive number as that status. KUMCAT_OK, or
 * KUMCAT_ERR_INVALID_ARG, "fault must be \"transport\" or an HTTP code
 * string" (NULL, "", or 256 bytes or more). */
KUMCAT_API int32_t ku_fake_fail_matcher(const char* err);
/* Body of every corrections download ("" restores "{}"): a JSON object of
 * decimal hashes to IMDb ids. KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG,
 * "corrections JSON too long or null" (NULL, or 8192 bytes or more). */
KUMCAT_API int32_t ku_fake_set_corrections(const char* json);
/* Body of every indexed-keys download ("" restores "[]"): a JSON array of
 * item keys. KUMCAT_OK, or KUMCAT_ERR_INVALID_ARG, "indexed JSON too long or
 * null" (NULL, or 8192 bytes or more). */
KUMCAT_API int32_t ku_fake_set_indexed(const char* json);
/* Requests received by the simulated services, of every kind. */
KUMCAT_API int32_t ku_fake_matcher_calls(void);
/* Scan-completed messages received by the simulated services. */
KUMCAT_API int32_t ku_fake_queue_calls(void);
/* Calls of the simulated key/value store: kind 0 get, 1 set, 2 search; -1
 * for another kind. A scan always uses the host's vault, never this store:
 * only ku_fake_vault_seed() reaches it from outside. */
KUMCAT_API int32_t ku_fake_vault_calls(int32_t kind);
/* Stores value (NULL reads as "") under key in the simulated store,
 * replacing an earlier value. 0; -1 when the store is full (4096 keys) or
 * out of memory (no text); KUMCAT_ERR_INVALID_ARG, "null key". */
KUMCAT_API int32_t ku_fake_vault_seed(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif /* KUMCAT_H */
