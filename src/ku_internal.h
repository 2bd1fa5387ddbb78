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

#include <atomic>

#include "../include/kumcat.h"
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

/* Compiled-in service origins (overridable at configure time). */
#ifndef KU_ACCOUNT_BASE_URL
#define KU_ACCOUNT_BASE_URL "https://account.talveros-orlenda.example"
#endif
#ifndef KU_MEDIAINDEX_BASE_URL
#define KU_MEDIAINDEX_BASE_URL "https://mediaindex.talveros-orlenda.example"
#endif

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
  int32_t episode_reading{}; /* KUMCAT_EPISODES_FIXED or KUMCAT_EPISODES_WIDE */
  int32_t cancelled{};
  int32_t last_code{};
  char* scan_user_id{}; /* heap text: the whole user id of the last scan, or null */
  char backend_id[64]{};
  char backend_config[512]{};
  char walk_root[512]{};
  int64_t http_code{};
  /* The values below are shared with readers (one reference each); null
   * when there is none. */
  ku_text* last_url{};
  ku_text* last_error{};
  ku_store* results{};  /* the results of the last scan */
  ku_store* warnings{};
  /* Scan bookkeeping: one scan at a time; kumcat_shutdown waits for it. */
  int32_t scan_active{};
  pthread_t scan_thread{};
  int32_t shutdown_pending{};
  /* 1 while a ku_no_scan_guard (or kumcat_shutdown's reset) runs: no scan
   * starts meanwhile. */
  int32_t exclusive_busy{};
  /* Broadcast when a scan or an exclusive call ends. */
  pthread_cond_t scan_done = PTHREAD_COND_INITIALIZER;
  /* Counts the changes to the settings a scan reads (ku_settings): every
   * write of them adds one, under the lock, with ku_settings_changed_locked. */
  std::atomic<uint32_t> settings_gen{0};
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

/* Marks a change of the settings (lock held): a scan's ku_settings copies
 * them again at its next read. */
inline void ku_settings_changed_locked(void) {
  kumcat_state.settings_gen.fetch_add(1, std::memory_order_release);
}

/* Resets every field of kumcat_state to its initial value; lock held. The
 * state's shared values are handed to the caller in out, to be released with
 * ku_unref once the lock is released. */
#define KU_STATE_SHARED 4
void state_reset_locked(ku_shared* out[KU_STATE_SHARED]);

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
/* The length of the n bytes at s once escaped for a query, and the escaping
 * written at out (that many bytes, no NUL); returns the end. */
size_t ku_query_escaped_len(const char* s, size_t n);
char* ku_query_escape_into(char* out, const char* s, size_t n);
char* ku_redact_url(const char* url);
/* The most bytes the masked form of the len bytes of url takes (NUL
 * included), and the masked form written at out; returns its length. */
size_t ku_redacted_bound(const char* url, size_t len);
size_t ku_redact_into(const char* url, size_t len, char* out);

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

/* Frees every host storage slot (kumcat_storage.cpp); kumcat_shutdown()
 * calls it once the storage layer has been reset. */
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
 * (kumcat_state.settings_gen): a setting changed during a scan takes effect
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
    if (!loaded_ || kumcat_state.settings_gen.load(std::memory_order_acquire) != gen_) reload();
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

/* The members of the stored record, in the order they are written: one
 * table that the writer, the reader, the merge, the comparison and the
 * known lengths all follow. A new member is one line here (and its field in
 * mfile). */

/* How a member is stored and where its value is held. */
enum class mfile_kind : uint8_t {
  key,   /* a text given beside the record (the item key), not held in mfile */
  text,  /* a string; left out when NULL */
  int64, /* a number; left out when negative */
  int32, /* the same in 32 bits; a stored number that does not fit reads as -1 */
  flag,  /* true (1) or false (0); left out when negative */
};

/* What a merge takes from this scan's findings into the stored record. */
enum class mfile_merge : uint8_t {
  keep,       /* the stored value stays */
  always,     /* this scan's value, whatever it is */
  when_known, /* this scan's value when it has one: a non-empty text, a number >= 0 */
  clear_only, /* this scan's value only when it is 0: a flag is cleared, never set */
};

struct mfile_member {
  const char* quoted; /* the name as written: "\"Name\":" */
  size_t quoted_len;
  mfile_kind kind;
  mfile_merge merge;
  char* mfile::*text;   /* text members */
  int64_t mfile::*i64;  /* int64 members */
  int32_t mfile::*i32;  /* int32 and flag members */
  int64_t absent;       /* the value read when the member is absent or not a value of its kind */

  /* The bare name the reader matches. */
  constexpr const char* name() const { return quoted + 1; }
  constexpr size_t name_len() const { return quoted_len - 3; }
  /* Held as a text (and given a length): the key and text members. */
  constexpr bool is_text() const { return kind == mfile_kind::key || kind == mfile_kind::text; }
};

template <size_t N>
constexpr mfile_member mfile_key_member(const char (&q)[N]) {
  return {q, N - 1, mfile_kind::key, mfile_merge::keep, nullptr, nullptr, nullptr, 0};
}
template <size_t N>
constexpr mfile_member mfile_text_member(const char (&q)[N], char* mfile::*f, mfile_merge r) {
  return {q, N - 1, mfile_kind::text, r, f, nullptr, nullptr, 0};
}
template <size_t N>
constexpr mfile_member mfile_int64_member(const char (&q)[N], int64_t mfile::*f, mfile_merge r, int64_t absent) {
  return {q, N - 1, mfile_kind::int64, r, nullptr, f, nullptr, absent};
}
template <size_t N>
constexpr mfile_member mfile_int32_member(const char (&q)[N], int32_t mfile::*f, mfile_merge r) {
  return {q, N - 1, mfile_kind::int32, r, nullptr, nullptr, f, -1};
}
template <size_t N>
constexpr mfile_member mfile_flag_member(const char (&q)[N], int32_t mfile::*f, mfile_merge r) {
  return {q, N - 1, mfile_kind::flag, r, nullptr, nullptr, f, -1};
}

inline constexpr mfile_member k_mfile_members[] = {
    mfile_key_member("\"Key\":"),
    mfile_text_member("\"IMDbID\":", &mfile::imdb_id, mfile_merge::when_known),
    mfile_text_member("\"ParentKey\":", &mfile::parent_key, mfile_merge::keep),
    mfile_text_member("\"FileName\":", &mfile::file_name, mfile_merge::keep),
    mfile_text_member("\"RuntimeConfigID\":", &mfile::runtime_config_id, mfile_merge::always),
    mfile_text_member("\"Path\":", &mfile::path, mfile_merge::keep),
    mfile_int64_member("\"Size\":", &mfile::size, mfile_merge::always, 0),
    mfile_int32_member("\"Season\":", &mfile::season, mfile_merge::when_known),
    mfile_int32_member("\"Episode\":", &mfile::episode, mfile_merge::when_known),
    mfile_flag_member("\"RequiredVerify\":", &mfile::required_verify, mfile_merge::clear_only),
    mfile_text_member("\"Extension\":", &mfile::extension, mfile_merge::keep),
};
inline constexpr size_t k_mfile_member_count = sizeof k_mfile_members / sizeof k_mfile_members[0];

/* The position of member i among the text members (its slot in
 * mfile_lengths), or the number of text members for i past the end. */
constexpr size_t mfile_text_slot_at(size_t i) {
  size_t slot = 0;
  for (size_t j = 0; j < i && j < k_mfile_member_count; ++j)
    if (k_mfile_members[j].is_text()) ++slot;
  return slot;
}
inline constexpr size_t k_mfile_text_count = mfile_text_slot_at(k_mfile_member_count);

/* The slot of the text member held in f (NULL: the key). */
constexpr size_t mfile_text_slot(char* mfile::*f) {
  for (size_t i = 0; i < k_mfile_member_count; ++i) {
    const mfile_member& d = k_mfile_members[i];
    if (d.is_text() && d.text == f) return mfile_text_slot_at(i);
  }
  return k_mfile_text_count;
}

/* The lengths of a record's texts that are known already, so the writer
 * need not measure them; SIZE_MAX for one to measure. */
struct mfile_lengths {
  size_t v[k_mfile_text_count];
  mfile_lengths() {
    for (size_t& n : v) n = SIZE_MAX;
  }
  void key(size_t n) { v[mfile_text_slot(nullptr)] = n; }
  template <char* mfile::*F>
  void set(size_t n) {
    constexpr size_t slot = mfile_text_slot(F);
    static_assert(slot < k_mfile_text_count, "not a text member of the record");
    v[slot] = n;
  }
};

/* The record's JSON text (heap, free with free), or NULL. */
char* mfile_json(const mfile* m, const char* key);
/* The same text written into out (emptied first); 0, -1 when it cannot be
 * written (text that is not valid UTF-8), or KUMCAT_ERR_OOM. lens, when not
 * null, gives the lengths of the texts already known. */
int32_t mfile_json_into(const mfile* m, const char* key, kubuf* out, const mfile_lengths* lens = nullptr);
/* Fills m from text (len bytes); a text that is not a JSON object gives the
 * blank record. When key_out is not NULL it receives a heap copy of a string
 * "Key" member (NULL when absent). Returns 0, or -1 when memory ran out (the
 * record may then lack texts the stored one has: do not write it back). */
int32_t mfile_parse(const char* text, size_t len, mfile* m, char** key_out);
/* The same read, with m's texts (and *key_out) borrowed from the document in
 * reader: valid while the reader keeps it; never mfile_free such a record.
 * Returns 0, or -1 when memory ran out (m is then the blank record). */
int32_t mfile_parse_view(const char* text, size_t len, ku_json_reader* reader, mfile* m, const char** key_out);
/* Takes this scan's findings in cur into the stored record into, member by
 * member as the table's merge rules say; into then borrows cur's texts. */
void mfile_merge_into(mfile* into, const mfile* cur);
/* 1 when the two records agree on every member a merge can change. */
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
/* The same for the NUL-terminated utf8 of length n. */
int32_t ku_stable_hash_n(const char* utf8, size_t n);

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

/* A response body as the transport handed it out; it goes back through the
 * transport's free_buf when the body is released (or goes). Release it as
 * soon as it has been read: free_buf is host code. */
class ku_body {
 public:
  ku_body() = default;
  ~ku_body() { release(); }
  ku_body(const ku_body&) = delete;
  ku_body& operator=(const ku_body&) = delete;
  const char* text() const { return p_ ? p_ : ""; }
  size_t size() const { return n_; }
  /* Takes the transport's buffer p (null allowed: it still goes back). */
  void hold(const talveros_io* io, char* p) {
    release();
    io_ = io;
    p_ = p;
    n_ = p ? strlen(p) : 0;
  }
  void release() {
    if (!io_) return;
    const talveros_io* io = io_;
    char* p = p_;
    io_ = nullptr;
    p_ = nullptr;
    n_ = 0;
    io->free_buf(io->ctx, p);
  }

 private:
  const talveros_io* io_ = nullptr;
  char* p_ = nullptr;
  size_t n_ = 0;
};

/* The gate itself: one request through the transport of mode and io (as the
 * state holds them), the status and the masked URL recorded, the outcome
 * mapped to a code. On success the body is handed over in body_out (null:
 * released at once); status_out (may be null) receives this request's own
 * status, 0 when the transport was not reached. url_plain: the caller knows
 * that masking leaves url as it is (ku_url_plain), so it is recorded as it
 * is. */
int32_t ku_http_request(int32_t mode, const talveros_io* io, const char* url, size_t url_len, ku_body* body_out,
                        int64_t* status_out, bool url_plain = false);
/* true when masking leaves every URL made of origin and path, a value
 * escaped for the query, and suffix as it is. The escaped value holds no '='
 * and no '&', so a credential key can end only in the parts around it;
 * suffix must be empty or begin with '&' (no key holds one), so what comes
 * before it cannot join a key in it. */
bool ku_url_plain(const char* origin, const char* path, const char* suffix);
/* The one gate through which every HTTP request passes. */
int32_t ku_http_get(const char* url, kubuf* body_out);
/* The same, also handing back this request's own status (0 when the
 * transport was not reached): the shared last status may already belong to
 * a request made meanwhile on another thread. */
int32_t ku_http_get_status(const char* url, kubuf* body_out, int64_t* status_out);

int32_t ku_match_file(const char* name_for_lookup, int32_t* is_tv_out, char** imdb_out);
int32_t ku_is_movie(const char* imdb_id, int32_t* is_movie_out);
/* The same with a scan's settings: the transport and the matcher host come
 * from s. */
int32_t ku_match_file_with(const ku_settings& s, const char* name_for_lookup, int32_t* is_tv_out,
                           char** imdb_out);
int32_t ku_is_movie_with(const ku_settings& s, const char* imdb_id, int32_t* is_movie_out);
/* ku_match_file_with handing the id back in imdb_out (emptied first) in
 * place of a heap text; imdb_out keeps its room from call to call. */
int32_t ku_match_file_into(const ku_settings& s, const char* name_for_lookup, size_t name_len, int32_t* is_tv_out,
                           kubuf* imdb_out);
/* ku_is_movie_with for the id_len bytes at imdb_id (holding no NUL). */
int32_t ku_is_movie_n(const ku_settings& s, const char* imdb_id, size_t id_len, int32_t* is_movie_out);

void ku_matcher_state_reset(void);
int32_t ku_corrections_load(void);
const char* ku_corrections_get(const char* hash_str);
int32_t ku_find_indexed(const char* user_id, const char* cfg_id);
int32_t ku_indexed_has(const char* key);
int32_t ku_notify_scan_complete(const char* user_id, const char* cfg_id);

/* The fixed rules: 1 with both numbers above 0, or 0 with both -1. */
int32_t ku_parse_season_episode(const char* filename, int32_t* season, int32_t* episode);
/* The wide reading: 1 with a season and an episode of 0 or more (season 1
 * when the name gives none), or 0 with both -1 (no episode: a season pack,
 * a date, no number). Allocates nothing. */
int32_t ku_parse_season_episode_wide(const char* filename, int32_t* season, int32_t* episode);
/* The reading of mode (KUMCAT_EPISODES_FIXED or KUMCAT_EPISODES_WIDE). */
int32_t ku_parse_episode_with(int32_t mode, const char* filename, int32_t* season, int32_t* episode);

const talveros_io* ku_fake_io(void);
/* true when the last failed request of the simulated services on this
 * thread failed because its answer could not be copied; clears the note. */
bool ku_fake_answer_oom_take(void);
void ku_fake_state_clear(void);
/* The simulated key/value store (0 found/stored, 1 absent, -1 failure). */
int32_t ku_fake_kv_get(const char* key, char** out_value);
int32_t ku_fake_kv_set(const char* key, const char* value);
int32_t ku_fake_kv_search(const char* prefix, char*** out_keys, size_t* out_count);

#endif /* KU_INTERNAL_H */
