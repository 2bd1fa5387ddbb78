/*
 * ku_core.h - what the core offers the library's other rooms: the lock and
 * the scan slot, shared texts and stores, errors, warnings and the log,
 * text buffers, JSON reading, the vault calls, results and counters, what a
 * walk leaves out, the path rules, the settings a scan reads, the exception
 * boundary, and named accessors to the few state fields other rooms need.
 * The state record itself is the core's own (ku_state.h).
 * Nothing here is exported from the shared object.
 */
#ifndef KU_CORE_H
#define KU_CORE_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <exception>
#include <new>

#include "../../include/kumcat.h"
#include "ku_toolkit.h"

#define KU_PRINTF(a, b) __attribute__((format(printf, a, b)))
/* Marks a function that runs rarely (messages, failures): the compiler keeps
 * the paths that call it apart from the hot ones. */
#define KU_COLD __attribute__((cold))
/* Keeps a function out of line: one shared copy, or a path the hot code
 * should not carry. */
#define KU_NOINLINE __attribute__((noinline))

/* Opens the definition of an exported function: C linkage and default
 * visibility. Every one of the exports declared in kumcat.h is defined with
 * it, and nothing else is. */
#define KU_EXPORT extern "C" KUMCAT_API


/* The prefix a search of every user's vault keys uses: the public vault
 * prefix without its closing '_'. */
struct ku_vault_search_prefix {
  char text[sizeof KUMCAT_VAULT_KEY_PREFIX - 1];
  constexpr ku_vault_search_prefix() : text{} {
    for (size_t i = 0; i + 1 < sizeof text; ++i) text[i] = KUMCAT_VAULT_KEY_PREFIX[i];
  }
};
static_assert(KUMCAT_VAULT_KEY_PREFIX[sizeof KUMCAT_VAULT_KEY_PREFIX - 2] == '_',
              "the vault prefix ends with the '_' before the user id");
constexpr ku_vault_search_prefix k_vault_search_prefix{};
#define KU_VAULT_PREFIX (k_vault_search_prefix.text)


/* ======================================================================
 * Texts and stores shared with readers on any thread
 *
 * What an accessor hands out lives in an object that is never changed once
 * readers can see it and is freed when its last reference goes: the state
 * holds one reference to each current value, and every thread holds one per
 * text-returning export for what that export last returned to it (see
 * ku_hold_locked). Replacing a value therefore never frees a text a reader
 * still holds.
 * ====================================================================== */

enum ku_shared_kind { KU_SHARED_TEXT, KU_SHARED_STORE };

struct ku_shared {
  std::atomic<int32_t> refs;
  int32_t kind;
};

/* Both accept null. ku_unref frees the object with its last reference. */
void ku_ref(ku_shared* p);
void ku_unref(ku_shared* p);

/* A text readers see unchanged; its bytes follow the header, with room for
 * `room` bytes and a NUL. The one holder of a text that no reader holds (one
 * reference) may write a new value into its room. */
struct ku_text : ku_shared {
  size_t room;
};
inline const char* ku_text_str(const ku_text* t) { return reinterpret_cast<const char*>(t + 1); }
/* A new text (one reference) holding the n bytes of s, with room for at
 * least n bytes (more when room is larger); null out of memory. */
ku_text* ku_text_new(const char* s, size_t n, size_t room = 0);
/* When t has one reference and room for n bytes, writes s (n bytes) into it
 * and returns true. Lock held: the one reference is then the state's own. */
bool ku_text_rewrite_locked(ku_text* t, const char* s, size_t n);

/* An append-only array whose entries never move: chunk c holds kFirst << c
 * entries, so the directory never grows and an entry added stays where it
 * is. reserve_next makes room for entry n (false out of memory); push then
 * cannot fail. */
template <class T>
struct ku_chunks {
  static constexpr int32_t kFirst = 64;
  static constexpr int kMaxChunks = 26; /* kFirst * (2^26 - 1) > INT32_MAX */
  T* chunk[kMaxChunks];
  int32_t n;

  static int chunk_of(int32_t i, int32_t* off) {
    uint32_t q = static_cast<uint32_t>(i) / kFirst + 1;
    int c = 31 - __builtin_clz(q);
    *off = static_cast<int32_t>(static_cast<int64_t>(i) - static_cast<int64_t>(kFirst) * ((int64_t{1} << c) - 1));
    return c;
  }
  T& at(int32_t i) const {
    int32_t off;
    int c = chunk_of(i, &off);
    return chunk[c][off];
  }
  bool reserve_next() {
    if (n == INT32_MAX) return false;
    int32_t off;
    int c = chunk_of(n, &off);
    if (chunk[c]) return true;
    const size_t entries = static_cast<size_t>(kFirst) << c;
    if (entries > SIZE_MAX / sizeof(T)) return false; /* past a 32-bit address space */
    chunk[c] = static_cast<T*>(ku_malloc(sizeof(T) * entries));
    return chunk[c] != nullptr;
  }
  void push(const T& v) { at(n++) = v; }
  void free_chunks() {
    for (T*& p : chunk) {
      ku_free(p);
      p = nullptr;
    }
    n = 0;
  }
};

/* A list of heap blocks owned by the store (freed with it), with an optional
 * list of marked positions. The results of one scan (items: result blocks,
 * marks: positions of the UNMATCHED ones) and the warnings (items: texts)
 * are each one store. Entries are added under the state lock; an entry below
 * a count read under the lock may be read without it while a reference is
 * held. */
struct ku_store : ku_shared {
  ku_chunks<char*> items;
  ku_chunks<int32_t> marks;
  /* Blocks the items are carved from, when the store carves them (the
   * results): the newest first, each beginning with a pointer to the one
   * before it. Such items are freed with their blocks, not one by one. */
  char* blocks;
  size_t block_used; /* bytes of the newest block in use */
  size_t block_size;
  /* The IMDb id of the newest result (in the newest block), which the next
   * result shares when it has the same one; null when there is none. */
  const char* last_imdb;
  size_t last_imdb_len;
  /* The results by item key (results only; none until a key is looked up
   * that another entry could share): open addressing over key_cap slots (0
   * or a power of two, at most half full), each 0 or the result's
   * index + 1 in its low bits and the high bits of its key's hash above
   * them. The keys are the results' own: none is copied. */
  uint32_t* key_slots;
  size_t key_cap;
};

/* One stored result: this header, then key and path, each NUL-terminated,
 * and its IMDb id: after the path, or (negative offset) the one of an
 * earlier result of the same block that has the same id. The offsets count
 * from the key. */
struct ku_result_hdr {
  /* One 4-byte word for both: outcome codes are 1..5, kinds 0..2. */
  int16_t outcome; /* a KUMCAT_OUTCOME_ code */
  int16_t kind;    /* a KUMCAT_KIND_ code */
  int32_t season;
  int32_t episode;
  uint32_t path_off;
  int32_t imdb_off;
};
/* Entry i, which the caller knows to be below the count it read. */
inline const ku_result_hdr* ku_result_entry(const ku_store* s, int32_t i) {
  return reinterpret_cast<const ku_result_hdr*>(s->items.at(i));
}
/* Entry i, or null out of range; lock held. */
inline const ku_result_hdr* ku_result_at(const ku_store* s, int32_t i) {
  return s && i >= 0 && i < s->items.n ? ku_result_entry(s, i) : nullptr;
}
inline const char* ku_result_key(const ku_result_hdr* r) { return reinterpret_cast<const char*>(r + 1); }
inline const char* ku_result_path(const ku_result_hdr* r) { return ku_result_key(r) + r->path_off; }
inline const char* ku_result_imdb(const ku_result_hdr* r) { return ku_result_key(r) + r->imdb_off; }

/* One slot per text-returning export in every thread. */
enum ku_slot {
  KU_SLOT_LAST_ERROR,
  KU_SLOT_LAST_URL,
  KU_SLOT_WARNING,
  KU_SLOT_RESULT_KEY,
  KU_SLOT_RESULT_PATH,
  KU_SLOT_RESULT_IMDB,
  KU_SLOT_UNMATCHED,
  KU_SLOT_COUNT
};
/* State lock held: makes the calling thread's slot hold obj (null allowed),
 * so what the export returns from obj stays valid until this thread calls
 * the export again, calls kumcat_shutdown or exits. Returns what the slot
 * held before, for the caller to ku_unref after releasing the lock. */
ku_shared* ku_hold_locked(ku_slot slot, ku_shared* obj);
/* Releases every slot of the calling thread (kumcat_shutdown). */
void ku_release_held(void);

/* ======================================================================
 * The lock
 * ====================================================================== */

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

/* Counts the changes to the settings a scan reads (ku_settings): every
 * write of them adds one, under the lock, with ku_settings_changed_locked. */
extern std::atomic<uint32_t> ku_settings_gen;

/* Marks a change of the settings (lock held): a scan's ku_settings copies
 * them again at its next read. */
inline void ku_settings_changed_locked(void) { ku_settings_gen.fetch_add(1, std::memory_order_release); }


/* Guards a call that replaces what a running scan reads without the lock
 * (the open backend and its tree, the simulated services). While a scan runs
 * (on any thread, including from inside its callbacks) the call is refused:
 * refused() is true and the message is recorded. Otherwise no scan starts,
 * and no other guarded call runs, until the guard ends. */
class ku_no_scan_guard {
 public:
  ku_no_scan_guard();
  ~ku_no_scan_guard();
  ku_no_scan_guard(const ku_no_scan_guard&) = delete;
  ku_no_scan_guard& operator=(const ku_no_scan_guard&) = delete;
  bool refused() const { return !held_; }

 private:
  bool held_;
};

/* ======================================================================
 * Codes, errors, warnings, log (each takes the lock itself)
 * ====================================================================== */

const char* ku_errstr(int32_t code);
void ku_set_error(const char* fmt, ...) KU_PRINTF(1, 2) KU_COLD;
void ku_add_warning(const char* fmt, ...) KU_PRINTF(1, 2) KU_COLD;
void ku_log(const char* fmt, ...) KU_PRINTF(1, 2) KU_COLD;
/* Records the message as the last error and returns code: a failing path
 * reads `return ku_fail(KUMCAT_ERR_..., "...", ...);`. */
int32_t ku_fail(int32_t code, const char* fmt, ...) KU_PRINTF(2, 3) KU_COLD;
/* KUMCAT_OK when armed is set; otherwise records that writes are not armed
 * (the code's own text, then tail) and returns KUMCAT_ERR_NOT_ARMED. */
int32_t ku_check_armed(int32_t armed, const char* tail = "");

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

/* Reads JSON with yyjson and no read flags. A short text is read into a pool
 * inside the reader (no allocation); a longer one, or any text in a build
 * that counts allocations, through the library's allocator. The document
 * goes with the reader. */
class ku_json_reader {
 public:
  ku_json_reader() = default;
  ~ku_json_reader() { yyjson_doc_free(doc_); }
  ku_json_reader(const ku_json_reader&) = delete;
  ku_json_reader& operator=(const ku_json_reader&) = delete;
  /* The document, or null: *oom is set when reading failed for lack of
   * memory rather than because of the text. */
  yyjson_doc* read(const char* text, size_t len, bool* oom);

 private:
  alignas(16) char pool_[4096];
  yyjson_doc* doc_ = nullptr;
};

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
  int32_t kind; /* KUMCAT_KIND_; 0 (unknown) when left out of an initialiser */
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

/* Copies the three texts; 0 added, -1 not added (null record, no memory,
 * or an outcome or kind outside its codes). */
int32_t ku_result_add(const kumcat_result_rec* r);
/* The same with the texts given with their lengths (none null), and the
 * key's ku_result_key_hash when the caller has it. */
int32_t ku_result_add_n(const char* key, size_t key_len, const char* path, size_t path_len, const char* imdb,
                        size_t imdb_len, int32_t outcome, int32_t season, int32_t episode,
                        int32_t kind = KUMCAT_KIND_UNKNOWN, const uint32_t* key_hash = nullptr);
/* The hash by which the results table finds an item key of len bytes. */
uint32_t ku_result_key_hash(const char* key, size_t len);
/* Whether a result of the current results has the item key of len bytes:
 * 1 when one has (the name it was stored with, its path, is then copied into
 * name, cap bytes, cut at a whole UTF-8 character), 0 when none has, -1 out
 * of memory. The results are indexed by key only from the first call with
 * risky set (a key that another entry of the scan could produce too): until
 * then 0 is answered at no cost, and the call that makes the index places
 * every result already stored. *hash is the key's ku_result_key_hash, worked
 * out here (and *hashed set) when the index is asked and *hashed is not
 * set. */
int ku_result_key_taken(const char* key, size_t len, bool risky, uint32_t* hash, bool* hashed, char* name,
                        size_t cap);
/* Drops the results (a reader's reference keeps them alive). */
void ku_results_clear(void);
/* Saved counters of the last walk. Both calls expect the caller to hold the
 * state lock around them. */
void ku_last_counters_copy(kumcat_counters* out);
void ku_last_counters_store(const kumcat_counters* in);

/* What the last walk left out, by reason (KUMCAT_LEFT_OUT_REJECTED to
 * KUMCAT_LEFT_OUT_EMPTY; index 0 unused): zeroed when a walk starts, moved
 * as it goes, kept after it (kumcat_shutdown() too, as the last counters).
 * ku_left_out_clear and ku_left_out_add take the state lock themselves;
 * ku_left_out_copy expects the caller to hold it. */
#define KU_LEFT_OUT_N 7
void ku_host_storage_clear(void);
void ku_left_out_clear(void);
void ku_left_out_add(int32_t reason);
void ku_left_out_copy(int64_t out[KU_LEFT_OUT_N]);

/* ======================================================================
 * Path filters
 * ====================================================================== */

/* Empties out and appends the cleaned path (no leading/trailing '/' or '\'). */
int32_t ku_clean_path(const char* path, kubuf* out);
/* The same for the len bytes at path (holding no NUL). */
int32_t ku_clean_path_n(const char* path, size_t len, kubuf* out);
/* 1 when the cleaned path passes the include and exclude rules. */
int32_t ku_path_included(const char* cleaned_path, int32_t is_folder);
/* Lower-cased extension of name into out (size >= 64); "" when none. */
void ku_ext_of(const char* name, char* out, size_t size);
/* The same for the name_len bytes at name (no NUL among them); the length
 * of the extension written, 0 for none. */
size_t ku_ext_of_n(const char* name, size_t name_len, char* out, size_t size);
/* 1 when ext (lower-cased, with its dot) is a video extension. */
int32_t ku_is_video_ext(const char* ext);
/* Cleans every entry of a rule list into fresh arrays (used by the setters);
 * entries that clean to "" are left out. Returns 0, or -1 out of memory. */
int32_t ku_clean_rules(char* const* entries, int32_t n, char*** out, size_t** out_len,
                       int32_t* out_n);

/* The rule lists as the path tests read them: cleaned exclude and include
 * entries (none empty) with their lengths, whether an include list is set at
 * all (its raw count is above zero), and the configured video extensions
 * (none: the built-in table applies). */
struct ku_rule_view {
  const char* const* exclude;
  const size_t* exclude_len;
  int32_t n_exclude;
  const char* const* include;
  const size_t* include_len;
  int32_t n_include;
  int32_t include_set;
  const char* const* exts;
  int32_t n_exts;
};
/* ku_path_included and ku_is_video_ext against the given lists. */
int32_t ku_path_included_in(const ku_rule_view& r, const char* cleaned_path, size_t len, int32_t is_folder);
int32_t ku_is_video_ext_in(const ku_rule_view& r, const char* ext);

/* ======================================================================
 * Settings as a scan reads them
 *
 * A scan reads some settings for every file. It keeps a copy of them and
 * takes a new one, under the lock, whenever a setter has run since the last
 * (ku_settings_gen): a setting changed during a scan takes effect
 * at the scan's next read of it, as a read under the lock would, without a
 * lock per read.
 * ====================================================================== */

struct ku_settings {
  int32_t io_mode = -1;
  const talveros_io* io = nullptr;
  kumcat_vault vault{};
  int32_t have_vault = 0;
  char matcher_host[256] = {};
  size_t matcher_host_len = 0;
  int32_t add_new_only = 0;
  int32_t correct_mode = 0;
  int32_t armed = 0;
  int32_t episode_reading = KUMCAT_EPISODES_FIXED;
  int32_t cancelled = 0;
  int32_t max_depth = 32;
  char walk_root[512] = {};
  /* Whether the matcher's lookup URLs need no masking (ku_url_plain):
   * -1 until the matcher has worked it out for these settings. */
  mutable int32_t lookup_url_plain = -1;
  /* A copy of the rule lists; rules_ok is false when it could not be made
   * (out of memory): the path tests then read the state under the lock. */
  ku_rule_view rules{};
  bool rules_ok = false;

  ku_settings() = default;
  ~ku_settings() { ku_free(block_); }
  ku_settings(const ku_settings&) = delete;
  ku_settings& operator=(const ku_settings&) = delete;

  /* The settings as they are now. */
  const ku_settings& fresh() {
    if (!loaded_ || ku_settings_gen.load(std::memory_order_acquire) != gen_) reload();
    return *this;
  }

 private:
  KU_COLD void reload();
  uint32_t gen_ = 0;
  bool loaded_ = false;
  void* block_ = nullptr; /* what rules points into */
};

/* The path tests and the vault calls with a scan's settings. */
int32_t ku_path_included_with(const ku_settings& s, const char* cleaned_path, size_t len, int32_t is_folder);
int32_t ku_is_video_ext_with(const ku_settings& s, const char* ext);
int32_t ku_vault_get_with(const ku_settings& s, const char* key, char** out_value);
int32_t ku_vault_set_with(const ku_settings& s, const char* key, const char* value);

/* ======================================================================
 * The scan slot and the state fields other rooms need
 *
 * One scan runs at a time. The scan entry takes what it checks of the
 * settings in one snapshot, claims the slot, runs, and gives it back;
 * shutdown waits for the slot and holds it while every room resets.
 * ====================================================================== */

/* What a scan takes of the settings as it starts, in one critical section. */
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
void ku_scan_snapshot_take(ku_scan_snapshot* out);
/* Claims the scan slot for the calling thread once no guarded call runs;
 * false when another scan holds it. */
bool ku_scan_claim(void);
/* Gives the slot back and wakes whoever waits for it; true when shutdown was
 * asked for from the scan's own callbacks and is now the caller's to run. */
bool ku_scan_release(void);
/* Sets the cancel flag, which a scan reads with its settings. */
void ku_cancel_set(void);
/* Shutdown, in two steps around the other rooms' resets. ku_shutdown_enter
 * waits for a running scan (cancelled first; cancel_outside is called
 * without the lock, so that a listing stops) and for a guarded call, resets
 * the core's state and keeps scans and guarded calls out. Called from the
 * running scan's own callbacks it only cancels, marks shutdown pending for
 * the scan to run as it returns, and returns false. ku_shutdown_leave lets
 * them in again and releases the calling thread's holds. */
bool ku_shutdown_enter(void (*cancel_outside)(void));
void ku_shutdown_leave(void);
/* Makes the simulated services the transport. */
void ku_use_simulated_io(void);

/* The result code of the last scan. */
void ku_last_code_store(int32_t rc);
/* Makes user (a heap text, taken over; null allowed) the scan user. */
void ku_scan_user_set(char* user);
/* A heap copy of the scan user; null when there is none (*none set) or
 * memory ran out. */
char* ku_scan_user_copy(bool* none);
/* The walk root as set (cut to fit, NUL-terminated). */
void ku_walk_root_copy(char* out, size_t size);
/* Whether a vault with a set operation is installed. */
bool ku_vault_can_set(void);
/* The queue credential as set ("" when none), NUL-terminated in out. */
void ku_queue_secret_copy(char* out, size_t size);
/* Whether writes are armed now. */
int32_t ku_writes_armed(void);
/* The transport as set: mode -1 none, 0 the host's record, 1 the simulated
 * services. */
void ku_transport_now(int32_t* mode, const talveros_io** io);
/* Records one request's status and its masked URL (len bytes; null when it
 * could not be made, which reads as ""). The text is written over in place
 * when no reader holds it and it has room; otherwise a new one with room
 * bytes to spare replaces it, and a reader keeps the one it holds. */
void ku_last_request_store(const char* masked, size_t len, size_t room, int64_t status);

/* ======================================================================
 * The exception boundary: the exports that run host code (kumcat_scan,
 * kumcat_set_correction, kumcat_notify_scan_complete) wrap their work in it.
 *
 * The library itself throws nothing, but a host's vault, transport or logger
 * callback may. Whatever it throws stops at the boundary: everything the
 * export held is released by its owners on the way out, a message is
 * recorded and a result code returned. Nothing inside needs a try block.
 * ====================================================================== */

/* The code an export returns when a callback threw anything other than
 * std::bad_alloc (which gives KUMCAT_ERR_OOM). */
#define KU_ERR_CALLBACK_THREW KUMCAT_ERR_INVALID_ARG

/* Runs body (returning a result code) and turns any exception that leaves it
 * into a recorded message and a code. */
template <class Body>
int32_t ku_boundary(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ku_fail(KUMCAT_ERR_OOM, "%s", ku_errstr(KUMCAT_ERR_OOM));
  } catch (const std::exception& e) {
    // The host's text may be in any encoding; hosts read the last error as
    // UTF-8, so every byte that is not part of a well-formed character
    // becomes U+FFFD.
    char what[3 * 200 + 1];
    ku_utf8_repair(what, sizeof what, e.what() ? e.what() : "", 200);
    return ku_fail(KU_ERR_CALLBACK_THREW, "a host callback threw an exception: %s", what);
  } catch (...) {
    return ku_fail(KU_ERR_CALLBACK_THREW, "a host callback threw an exception");
  }
}

#endif /* KU_CORE_H */
