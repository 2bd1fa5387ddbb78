// The process-wide state record, its lock, the setters, the vault calls,
// and the settings a scan reads.
#include <string.h>

#include "ku_state.h"

// Keeps every setting in one process-wide record behind one mutex. Setters check their arguments
// before they take the lock, because ku_fail takes it too to store its text; then they write and
// call ku_settings_changed_locked before letting go. Path and extension lists are copied before
// the lock and swapped in under it, so the old ones are freed with no reader able to reach them. A
// scan works from ku_settings::reload, which copies values and rules in one hold of the lock.
// Vault callbacks run on a copy of the table after the lock is released.
ku_state kumcat_state;

void ku_lock(void) { pthread_mutex_lock(&kumcat_state.lock); }
void ku_unlock(void) { pthread_mutex_unlock(&kumcat_state.lock); }

namespace {

// Frees the n texts and then the pointer array itself. A null list must come with n = 0, because
// the loop reads list[i] without a test.
void free_list(char** list, int32_t n) {
  for (int32_t i = 0; i < n; ++i) ku_free(list[i]);
  ku_free(list);
}

// A deep copy of a text list with, for rule lists, its cleaned form.
struct list_copy {
  char** items = nullptr;
  int32_t n = 0;
  char** clean = nullptr;
  size_t* clean_len = nullptr;
  int32_t n_clean = 0;
  // Relies on n and n_clean matching the slots filled so far. Resetting the members afterwards
  // leaves nothing to free twice.
  void release() {
    free_list(items, n);
    free_list(clean, n_clean);
    ku_free(clean_len);
    *this = list_copy();
  }
};

enum list_kind { LIST_INCLUDE, LIST_EXCLUDE, LIST_EXTS };

// Where one list lives in the state.
struct list_view {
  // These are addresses of the state's own fields, so one swap serves all the lists.
  char*** items;
  int32_t* n;
  char*** clean;
  size_t** clean_len;
  int32_t* n_clean;
  // Moves the state's list into old and fresh into the state.
  void swap(list_copy& old, const list_copy& fresh) const {
    // Overwrites old without freeing it, so old must be empty on entry. Afterwards the state owns
    // what fresh points to, and fresh must not be released.
    old.items = *items, old.n = *n, old.clean = *clean, old.clean_len = *clean_len, old.n_clean = *n_clean;
    *items = fresh.items, *n = fresh.n, *clean = fresh.clean, *clean_len = fresh.clean_len,
    *n_clean = fresh.n_clean;
  }
};

// Replaces the whole list, never appends. With n = 0 entries may be null, and the empty fresh copy
// clears the list.
int32_t set_list(list_kind kind, const char* const* entries, int32_t n) {
  if (n < 0) return ku_fail(KUMCAT_ERR_INVALID_ARG, "count < 0");
  if (n > 0 && !entries) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null list with count %d", n);
  // Checked before anything is allocated, so a bad entry leaves the current list as it was.
  for (int32_t i = 0; i < n; ++i) {
    if (!entries[i]) return ku_fail(KUMCAT_ERR_INVALID_ARG, "NULL in list at %d", i);
  }
  list_copy fresh;
  bool oom = false;
  if (n > 0) {
    fresh.items = static_cast<char**>(ku_calloc(static_cast<size_t>(n), sizeof(char*)));
    oom = fresh.items == nullptr;
    for (int32_t i = 0; !oom && i < n; ++i) {
      fresh.items[i] = ku_strdup(entries[i]);
      // Counted before the null test so that release covers exactly the slots reached: if the
      // third of five copies fails, n is 3 and release frees two texts and one null.
      fresh.n = i + 1;
      oom = fresh.items[i] == nullptr;
    }
    // Extensions are used as given; only the two path lists get a cleaned form with lengths.
    if (!oom && kind != LIST_EXTS)
      oom = ku_clean_rules(fresh.items, fresh.n, &fresh.clean, &fresh.clean_len, &fresh.n_clean) != 0;
    if (oom) {
      // The previous list stays in force: an exclude list that silently
      // became empty would let the scan into folders the host excluded.
      fresh.release();
      return ku_fail(KUMCAT_ERR_OOM, "oom copying list");
    }
  }
  list_copy old;
  {
    // Raw list, cleaned list, lengths and counts change in one hold of the lock, so a reader never
    // pairs new texts with old lengths.
    ku_guard g;
    ku_state& s = kumcat_state;
    // The fields of the chosen list in the state (the extension list has no
    // cleaned form).
    list_copy none;
    // For extensions the cleaned fields point into the empty local none, so swap reads and writes
    // nulls there and leaves the path lists alone.
    list_view v = kind == LIST_INCLUDE   ? list_view{&s.include_paths, &s.n_include, &s.include_clean,
                                                     &s.include_clean_len, &s.n_include_clean}
                  : kind == LIST_EXCLUDE ? list_view{&s.exclude_paths, &s.n_exclude, &s.exclude_clean,
                                                     &s.exclude_clean_len, &s.n_exclude_clean}
                                         : list_view{&s.video_exts, &s.n_video_exts, &none.clean,
                                                     &none.clean_len, &none.n_clean};
    v.swap(old, fresh);
    ku_settings_changed_locked();
  }
  // Freed after the lock is dropped: the state no longer points here, and other threads need not
  // wait for the frees.
  old.release();
  return KUMCAT_OK;
}

// Copies src into a fixed field of the state under the lock.
void store_text(char* field, size_t size, const char* src) {
  ku_guard g;
  // strncpy fills the rest of the field with zeros but adds no terminator to a text that fills it,
  // hence the explicit last byte.
  strncpy(field, src, size - 1);
  field[size - 1] = '\0';
  ku_settings_changed_locked();
}

// The member pointer picks the flag. Any non-zero value is stored as 1, so 5 and -1 both read back
// as 1.
int32_t set_flag(int32_t ku_state::*field, int32_t on) {
  ku_guard g;
  kumcat_state.*field = on ? 1 : 0;
  ku_settings_changed_locked();
  return KUMCAT_OK;
}

}  // namespace

const char* const* kumcat_default_video_extensions(int32_t* count) {
  if (count) *count = KU_BUILTIN_VIDEO_EXTENSIONS;
  return ku_builtin_video_extensions;
}

// The caller must hold the lock, and must unref every element of out after unlocking. The scan
// slot fields (scan_active, exclusive_busy, shutdown_pending) are left alone, since shutdown still
// relies on them.
void state_reset_locked(ku_shared* out[KU_STATE_SHARED]) {
  ku_state& s = kumcat_state;
  s.io_mode = -1;
  s.io = nullptr;
  memset(&s.vault, 0, sizeof s.vault);
  s.have_vault = 0;
  s.logger = nullptr;
  s.logger_ud = nullptr;
  s.matcher_host[0] = '\0';
  // The credential is wiped, not just emptied.
  memset(s.queue_secret, 0, sizeof s.queue_secret);
  s.max_depth = 32;
  // The lists are freed while their counts are still valid; zeroing the counts first would leak
  // the texts.
  free_list(s.include_paths, s.n_include);
  free_list(s.include_clean, s.n_include_clean);
  ku_free(s.include_clean_len);
  free_list(s.exclude_paths, s.n_exclude);
  free_list(s.exclude_clean, s.n_exclude_clean);
  ku_free(s.exclude_clean_len);
  free_list(s.video_exts, s.n_video_exts);
  s.include_paths = s.exclude_paths = s.video_exts = nullptr;
  s.include_clean = s.exclude_clean = nullptr;
  s.include_clean_len = s.exclude_clean_len = nullptr;
  s.n_include = s.n_exclude = s.n_video_exts = 0;
  s.n_include_clean = s.n_exclude_clean = 0;
  s.backend_id[0] = '\0';
  s.backend_config[0] = '\0';
  s.walk_root[0] = '\0';
  s.http_code = 0;
  s.add_new_only = s.correct_mode = s.armed = s.cancelled = s.last_code = 0;
  s.episode_reading = KUMCAT_EPISODES_FIXED;
  ku_free(s.scan_user_id);
  s.scan_user_id = nullptr;
  // Readers may still hold these; they go when their last reference does.
  out[0] = s.last_url;
  out[1] = s.last_error;
  out[2] = s.results;
  out[3] = s.warnings;
  // Cleared under the lock, so no later reader can take a reference to an object the caller is
  // about to drop.
  s.last_url = s.last_error = nullptr;
  s.results = s.warnings = nullptr;
  ku_settings_changed_locked();
}

// ---- Transport, storage and vault ---------------------------------------

KU_EXPORT void kumcat_set_io(const talveros_io* io) {
  if (io && io->http_get && !io->free_buf) {
    ku_set_error("io record has http_get but no free_buf (both are required)");
    return;
  }
  ku_guard g;
  // Only the pointer is kept, so the record must stay alive while it is installed or a loaded
  // ku_settings still carries it.
  kumcat_state.io = io;
  // Installing a record also ends simulated mode (1). A null io clears the pointer but leaves the
  // mode as it was.
  if (io) kumcat_state.io_mode = 0;
  ku_settings_changed_locked();
}

KU_EXPORT int32_t kumcat_use_curl(void) {
  return ku_fail(KUMCAT_ERR_NO_IO, "this build has no libcurl backend (KUMCAT_NO_CURL)");
}

KU_EXPORT int32_t kumcat_set_backend(const char* backend_id, const char* config_json) {
  if (!backend_id || !*backend_id) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null backend id");
  // A text as long as the field is refused too, because the terminator needs a byte. The strcpy
  // calls below depend on these checks.
  if (strlen(backend_id) >= sizeof kumcat_state.backend_id)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "backend id too long");
  if (config_json) {
    size_t len = strlen(config_json);
    if (len >= sizeof kumcat_state.backend_config)
      return ku_fail(KUMCAT_ERR_INVALID_ARG, "backend config too long (%zu > %zu)", len,
                     sizeof kumcat_state.backend_config - 1);
  }
  // Both texts have passed by now, so a config that is too long never leaves a new id paired with
  // the old config.
  ku_guard g;
  strcpy(kumcat_state.backend_id, backend_id);
  strcpy(kumcat_state.backend_config, config_json ? config_json : "{}");
  ku_settings_changed_locked();
  return KUMCAT_OK;
}

KU_EXPORT int32_t kumcat_set_vault(const kumcat_vault* v) {
  if (!v) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null vault");
  if (!v->get || !v->set || !v->search_keys)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "vault vtable incomplete (get/set/search_keys all required)");
  ku_guard g;
  // The table is copied, so the caller's struct may go away, but what its ctx points to must live
  // on.
  kumcat_state.vault = *v;
  kumcat_state.have_vault = 1;
  ku_settings_changed_locked();
  return KUMCAT_OK;
}

// ---- Service settings ----------------------------------------------------

KU_EXPORT int32_t kumcat_set_matcher_host(const char* host_url) {
  if (!host_url) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null host");
  if (strncmp(host_url, "https://", 8) != 0)
    return ku_fail(KUMCAT_ERR_INVALID_ARG,
                   "matcher host must be https:// (no http, no host-only) \xE2\x80\x94 got %.*s",
                   ku_utf8_prec(host_url, 40), host_url);
  if (strlen(host_url) >= sizeof kumcat_state.matcher_host)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "matcher host too long");
  store_text(kumcat_state.matcher_host, sizeof kumcat_state.matcher_host, host_url);
  return KUMCAT_OK;
}

KU_EXPORT int32_t kumcat_set_queue_credential(const char* secret) {
  if (!secret) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null secret");
  if (strlen(secret) >= sizeof kumcat_state.queue_secret)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "queue credential too long");
  ku_guard g;
  // Wiped first so that a shorter secret leaves no tail of a longer one: "xy" over "abcdef" would
  // otherwise keep "def" after the terminator.
  memset(kumcat_state.queue_secret, 0, sizeof kumcat_state.queue_secret);
  strcpy(kumcat_state.queue_secret, secret);
  ku_settings_changed_locked();
  return KUMCAT_OK;
}

// ---- Scan options ---------------------------------------------------------

KU_EXPORT int32_t kumcat_set_max_depth(int32_t d) {
  if (d < 1 || d > 4096) return ku_fail(KUMCAT_ERR_INVALID_ARG, "max depth must be 1..4096 (got %d)", d);
  ku_guard g;
  kumcat_state.max_depth = d;
  ku_settings_changed_locked();
  return KUMCAT_OK;
}

KU_EXPORT int32_t kumcat_set_include_paths(const char* const* paths, int32_t n) {
  return set_list(LIST_INCLUDE, paths, n);
}

KU_EXPORT int32_t kumcat_set_exclude_paths(const char* const* paths, int32_t n) {
  return set_list(LIST_EXCLUDE, paths, n);
}

KU_EXPORT int32_t kumcat_set_video_extensions(const char* const* exts, int32_t n) {
  return set_list(LIST_EXTS, exts, n);
}

KU_EXPORT int32_t kumcat_set_add_new_only(int32_t on) { return set_flag(&ku_state::add_new_only, on); }
KU_EXPORT int32_t kumcat_set_correct_mode(int32_t on) { return set_flag(&ku_state::correct_mode, on); }
KU_EXPORT int32_t kumcat_arm_writes(int32_t armed) { return set_flag(&ku_state::armed, armed); }

KU_EXPORT int32_t kumcat_set_episode_reading(int32_t mode) {
  if (mode != KUMCAT_EPISODES_FIXED && mode != KUMCAT_EPISODES_WIDE)
    return ku_fail(KUMCAT_ERR_INVALID_ARG,
                   "episode reading must be KUMCAT_EPISODES_FIXED or KUMCAT_EPISODES_WIDE (got %d)", mode);
  // A scan reads every file's numbers one way: the reading changes only
  // between scans.
  ku_no_scan_guard ng;
  // The guard's constructor has already set the error text, so only the code is returned.
  if (ng.refused()) return KUMCAT_ERR_INVALID_ARG;
  // Declared after ng and so destroyed before it: the lock is released first, and ng's destructor
  // can then take it to end the exclusive hold.
  ku_guard g;
  kumcat_state.episode_reading = mode;
  ku_settings_changed_locked();
  return KUMCAT_OK;
}

KU_EXPORT int32_t kumcat_set_walk_root(const char* root_path) {
  if (!root_path) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null root");
  if (strlen(root_path) >= sizeof kumcat_state.walk_root)
    return ku_fail(KUMCAT_ERR_INVALID_ARG, "walk root too long");
  store_text(kumcat_state.walk_root, sizeof kumcat_state.walk_root, root_path);
  return KUMCAT_OK;
}

// ---- Vault calls ----------------------------------------------------------

static bool vault_copy(kumcat_vault* v) {
  // Table and flag are read together. Since the lock ends here, a vault callback may itself call
  // functions that take it.
  ku_guard g;
  *v = kumcat_state.vault;
  return kumcat_state.have_vault != 0;
}

// Uses the vault the settings were loaded with and takes no lock, so a vault installed later is
// not seen until the next reload.
int32_t ku_vault_get_with(const ku_settings& s, const char* key, char** out_value) {
  *out_value = nullptr;
  if (!s.have_vault || !s.vault.get) return -1;
  return s.vault.get(s.vault.ctx, key, out_value);
}

int32_t ku_vault_set_with(const ku_settings& s, const char* key, const char* value) {
  if (!s.have_vault || !s.vault.set) return -1;
  return s.vault.set(s.vault.ctx, key, value);
}

int32_t ku_vault_get(const char* key, char** out_value) {
  *out_value = nullptr;
  kumcat_vault v;
  // vault_copy must come first, as it fills v. Unlike the _with form, this sees the vault
  // installed right now.
  if (!vault_copy(&v) || !v.get) return -1;
  return v.get(v.ctx, key, out_value);
}

int32_t ku_vault_set(const char* key, const char* value) {
  kumcat_vault v;
  if (!vault_copy(&v) || !v.set) return -1;
  return v.set(v.ctx, key, value);
}

int32_t ku_vault_search(const char* prefix, char*** out_keys, size_t* out_count) {
  *out_keys = nullptr;
  *out_count = 0;
  kumcat_vault v;
  if (!vault_copy(&v) || !v.search_keys) return -1;
  return v.search_keys(v.ctx, prefix, out_keys, out_count);
}

// ---- Settings as a scan reads them ------------------------------------------

namespace {

// Room for a copy of n texts and their pointers (and lengths when lens).
struct list_room {
  // First pass of two: sizes are summed here so that reload can make one allocation and copy_list
  // can fill it without checking for space.
  size_t ptrs = 0, lens = 0, bytes = 0;
  void add(char* const* items, int32_t n, bool with_lens) {
    if (!items) return;
    for (int32_t i = 0; i < n; ++i) bytes += items[i] ? strlen(items[i]) + 1 : 0;
    ptrs += static_cast<size_t>(n);
    if (with_lens) lens += static_cast<size_t>(n);
  }
};

// Copies a list into the block: pointers at *p, lengths at *l (when lens),
// texts at *t; each cursor moves on.
const char* const* copy_list(char* const* items, const size_t* item_lens, int32_t n, const char*** p,
                             size_t** l, char** t) {
  const char** out = *p;
  for (int32_t i = 0; i < n; ++i) {
    const char* src = items[i] ? items[i] : "";
    const size_t len = strlen(src);
    memcpy(*t, src, len + 1);
    out[i] = *t;
    *t += len + 1;
    // The length comes from the state's array. Without item_lens the cursor *l stays put, matching
    // a list added with with_lens false.
    if (item_lens) (*l)[i] = item_lens[i];
  }
  *p += n;
  if (item_lens) *l += n;
  return out;
}

}  // namespace

void ku_settings::reload() {
  ku_free(block_);
  block_ = nullptr;
  // The view points into the block just freed, so it is emptied along with it.
  rules = ku_rule_view{};
  rules_ok = false;
  ku_guard g;
  const ku_state& st = kumcat_state;
  // Read in the same hold of the lock as the values below, so number and values belong together.
  // The mutex gives the ordering, hence relaxed.
  gen_ = ku_settings_gen.load(std::memory_order_relaxed);
  loaded_ = true;
  io_mode = st.io_mode;
  io = st.io;
  vault = st.vault;
  have_vault = st.have_vault;
  memcpy(matcher_host, st.matcher_host, sizeof matcher_host);
  matcher_host[sizeof matcher_host - 1] = '\0';
  matcher_host_len = strlen(matcher_host);
  add_new_only = st.add_new_only;
  correct_mode = st.correct_mode;
  armed = st.armed;
  episode_reading = st.episode_reading;
  cancelled = st.cancelled;
  max_depth = st.max_depth;
  memcpy(walk_root, st.walk_root, sizeof walk_root);
  walk_root[sizeof walk_root - 1] = '\0';
  lookup_url_plain = -1;

  // The rule lists, copied whole into one block (they are short).
  const int32_t n_ex = st.exclude_clean && st.exclude_clean_len ? st.n_exclude_clean : 0;
  // If either the texts or their lengths are missing, the list counts as empty.
  const int32_t n_in = st.include_clean && st.include_clean_len ? st.n_include_clean : 0;
  const int32_t n_ext = st.video_exts ? st.n_video_exts : 0;
  list_room room;
  room.add(st.exclude_clean, n_ex, true);
  room.add(st.include_clean, n_in, true);
  room.add(st.video_exts, n_ext, false);
  // Taken from the raw list, not the cleaned one: two include entries that clean to nothing give
  // include_set true with n_include 0, which differs from having no include list.
  rules.include_set = st.n_include > 0;
  // No rules at all is a success without a block, unlike a failed allocation, which leaves
  // rules_ok false.
  if (room.ptrs == 0) {
    rules_ok = true;
    return;
  }
  // Pointers come first, then lengths, then texts, so each part is aligned. Exclude rules of 5 and
  // 3 bytes plus one 3-byte extension need, with 8-byte pointers and sizes, 24 + 16 + 14 = 54
  // bytes, the texts starting at offset 40.
  const size_t size = room.ptrs * sizeof(char*) + room.lens * sizeof(size_t) + room.bytes;
  block_ = ku_malloc(size);
  if (!block_) return;  // the path tests read the state under the lock
  const char** p = static_cast<const char**>(block_);
  size_t* l = reinterpret_cast<size_t*>(p + room.ptrs);
  char* t = reinterpret_cast<char*>(l + room.lens);
  rules.exclude = copy_list(st.exclude_clean, st.exclude_clean_len, n_ex, &p, &l, &t);
  // copy_list has moved l past this list's lengths, so stepping back n_ex finds their start. The
  // exclude, include, extension order can change only together with these subtractions.
  rules.exclude_len = l - n_ex;
  rules.n_exclude = n_ex;
  rules.include = copy_list(st.include_clean, st.include_clean_len, n_in, &p, &l, &t);
  rules.include_len = l - n_in;
  rules.n_include = n_in;
  rules.exts = copy_list(st.video_exts, nullptr, n_ext, &p, &l, &t);
  rules.n_exts = n_ext;
  // Set last, once every pointer in the view is in place.
  rules_ok = true;
}
