/*
 * kumcat_file.cpp - file processing: what happens to one file entry that the
 * folder walk lists, as a sequence of named steps.
 *
 *   media test -> path rules -> item key -> mode filters -> IMDb id (from a
 *   correction, else from the matcher, with the movie test and the season
 *   and episode of a series) -> record merge and write
 *
 * Each step either hands the file on to the next or stops it with the code
 * for the walk (0: the walk goes on with the next file). Every heap text a
 * step takes (a vault value, the matcher's id, a written record) has an owner,
 * so no way out of a step leaks it or frees it twice. The item key and the
 * vault keys are built whole, whatever the length of the path or the user id.
 */
#include <string.h>

#include "ku_walk.h"

namespace {

/* What a step tells the steps after it: go on, or stop with a code. */
struct step {
  bool next;
  int32_t rc;
};
constexpr step go_on = {true, 0};
constexpr step stop(int32_t rc) { return {false, rc}; }

/* The lookup name handed to the title matcher is at most this long (cut at
 * the last whole UTF-8 character that fits). */
constexpr int kQueryMax = 1023;

/* One file on its way through the steps. */
struct file_job {
  const kuffa_item* it;
  const char* name;
  size_t name_len;
  int64_t size;
  bool known; /* carries an id, or a title and a year: no media test */
  bool empty = false; /* a video file by its extension, but of size 0 */
  char ext[64];
  size_t ext_len;
  char hash_text[16]; /* decimal stable hash of the item key */
  size_t hash_len = 0;
  uint32_t stable_hash = 0; /* the item key's stable hash (hash_text's value) */
  uint32_t key_hash = 0;   /* the item key's hash in the results table */
  bool key_hashed = false; /* set once key_hash is worked out */
  /* The IMDb id found so far: owned when it came from the vault, borrowed
   * from the service's table or the context's matcher text otherwise. */
  ku_heap_text imdb_owned;
  const char* imdb = nullptr;
  size_t imdb_len = SIZE_MAX; /* imdb's length, when known */
  /* Movie or series, once the services have said (the matcher's TV-show
   * mark, else the movie question); unknown before, and for a correction,
   * which asks neither. */
  int32_t kind = KUMCAT_KIND_UNKNOWN;
  /* The record as this scan sees the file; its texts are borrowed. */
  mfile cur;

  explicit file_job(const kuffa_item* entry)
      : it(entry), name(kuffa_item_name(entry)), name_len(strlen(name)), size(kuffa_item_size(entry)) {
    known = kuffa_item_has(entry, F_ID) || kuffa_item_has(entry, F_TITLE | F_YEAR);
    ext_len = ku_ext_of_n(name, name_len, ext, sizeof ext);
    hash_text[0] = '\0';
    memset(&cur, 0, sizeof cur);
  }
  void take_id(char* owned) {
    imdb_owned.reset(owned);
    imdb = owned;
    imdb_len = SIZE_MAX;
  }
};

/* Empties a scratch text and keeps its room. */
inline bool reset(kubuf* b) {
  if (!b->p) return ku_buf_add(b, NULL, 0) == 0;
  b->n = 0;
  b->p[0] = '\0';
  return true;
}

/* Appends n bytes to a scratch text (n 0 adds nothing); once the text has
 * grown to fit, appending needs no call. */
inline bool append(kubuf* b, const char* s, size_t n) {
  if (n == 0) return true;
  if (__builtin_expect(b->p && b->cap - b->n > n, 1)) {
    ku_copy_short(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = '\0';
    return true;
  }
  return ku_buf_add(b, s, n) == 0;
}

/* The file's result; a result that cannot be stored (out of memory) ends the
 * walk: the host reads the files of a scan from its results, so a scan
 * missing one must not report success. */
step add_result(const file_job& f, const kubuf& key, const char* imdb, int32_t outcome, int32_t season,
                int32_t episode, int32_t rc = 0) {
  if (!imdb) imdb = "";
  const size_t imdb_len = imdb == f.imdb && f.imdb_len != SIZE_MAX ? f.imdb_len : strlen(imdb);
  if (ku_result_add_n(key.p, key.n, f.name, f.name_len, imdb, imdb_len, outcome, season, episode, f.kind,
                      f.key_hashed ? &f.key_hash : nullptr) != 0)
    return stop(KUMCAT_ERR_OOM);
  return stop(rc);
}

/* A file that failed: counted as an error, with an error result, then the
 * walk goes on (rc 0) or ends with rc. Kept out of the hot path. */
KU_COLD KU_NOINLINE step error_result(ku_file_ctx* x, const file_job& f, const char* imdb, int32_t season,
                                      int32_t episode, int32_t rc) {
  x->c->errors++;
  return add_result(f, x->key, imdb, KUMCAT_OUTCOME_ERROR, season, episode, rc);
}

/* x->vkey = one of the walk's key starts, then the file's hash text. */
bool vault_key(ku_file_ctx* x, const kubuf& start, const file_job& f) {
  return reset(&x->vkey) && append(&x->vkey, start.p, start.n) && append(&x->vkey, f.hash_text, f.hash_len);
}

/* ---- Step: media test ---------------------------------------------------- */

/* An entry with a name goes on when it carries an id or a title and a year,
 * or when it is a video file (by extension, ".m2ts" excepted) that is not
 * empty. A video file of size 0 is marked empty (counted once it passes the
 * path rules); other skipped entries are not counted. */
step media_test(ku_file_ctx* x, file_job& f) {
  if (!*f.name) return stop(0);
  if (f.known) return go_on;
  if (!ku_is_video_ext_with(x->settings.fresh(), f.ext) || (f.ext_len == 5 && memcmp(f.ext, ".m2ts", 5) == 0))
    return stop(0);
  if (f.size == 0) {
    f.empty = true;
    return stop(0);
  }
  return go_on;
}

/* ---- Step: path rules ---------------------------------------------------- */

/* The file's full path (the listing path, '/', the name), cleaned into
 * x->cleaned, must pass the include and exclude rules. */
step path_rules(ku_file_ctx* x, const file_job& f, const char* listing_path, size_t llen) {
  const bool slash = llen > 0 && listing_path[llen - 1] != '/';
  if (!reset(&x->path) || !append(&x->path, listing_path, llen) ||
      (slash && !append(&x->path, "/", 1)) || !append(&x->path, f.name, f.name_len) ||
      ku_clean_path_n(x->path.p, x->path.n, &x->cleaned) != 0)
    return stop(KUMCAT_ERR_OOM);
  if (!ku_path_included_with(x->settings.fresh(), x->cleaned.p, x->cleaned.n, 0)) return stop(0);
  return go_on;
}

/* ---- Step: item key ------------------------------------------------------ */

/* The backend's id when the entry has a non-empty one, else "<cleaned
 * path>_<size>", whole, in x->key; and the decimal stable hash of the key.
 * The file now counts as considered. */
step item_key(ku_file_ctx* x, file_job& f) {
  const char* bid = kuffa_item_has(f.it, F_ID) ? kuffa_item_backend_id(f.it) : "";
  bool ok = reset(&x->key);
  if (*bid) {
    ok = ok && append(&x->key, bid, strlen(bid));
  } else {
    char digits[KU_INT_TEXT_MAX];
    ok = ok && append(&x->key, x->cleaned.p, x->cleaned.n) && append(&x->key, "_", 1) &&
         append(&x->key, digits, ku_int_write(digits, f.size));
  }
  if (!ok) return stop(KUMCAT_ERR_OOM);
  f.stable_hash = static_cast<uint32_t>(ku_stable_hash_n(x->key.p, x->key.n));
  f.hash_len = ku_int_write(f.hash_text, f.stable_hash);
  f.hash_text[f.hash_len] = '\0';
  x->c->considered++;
  return go_on;
}

/* ---- Step: mode filters -------------------------------------------------- */

/* Add-new-only passes over files the media-index service already lists;
 * correction mode passes over files without a correction entry. */
step mode_filters(ku_file_ctx* x, const file_job& f) {
  if (x->settings.fresh().add_new_only && ku_indexed_has(x->key.p)) return stop(0);
  if (x->settings.fresh().correct_mode && !x->correct.find(f.hash_text, f.hash_len)) return stop(0);
  return go_on;
}

/* ---- Step: one record per item key -------------------------------------- */

/* The path an earlier result stands for: "/" and the cleaned path its key
 * was made from when the key is "<path>_<size>" with the result's name as
 * the path's last segment, else its name alone. */
struct earlier_entry {
  const char* slash = "";
  const char* text;
  int len;
  earlier_entry(const char* key, size_t key_len, const char* name) : text(name), len((int)strlen(name)) {
    const char* us = static_cast<const char*>(memrchr(key, '_', key_len));
    if (!us || us + 1 == key + key_len) return;
    for (const char* d = us + 1 + (us[1] == '-'); d < key + key_len; ++d)
      if (*d < '0' || *d > '9') return;
    const size_t pl = static_cast<size_t>(us - key), nl = strlen(name);
    if (pl < nl || memcmp(us - nl, name, nl) != 0 || (pl > nl && us[-(ptrdiff_t)nl - 1] != '/')) return;
    slash = "/";
    text = key;
    len = (int)pl;
  }
};

/* A second entry of the scan with an item key an earlier one produced: both
 * would have the one record (each rescan would write it back and forth), so
 * the later one is an error, and nothing is written for it. */
KU_COLD KU_NOINLINE step duplicate_key(ku_file_ctx* x, const file_job& f, const char* earlier_name) {
  const earlier_entry e(x->key.p, x->key.n, earlier_name);
  ku_add_warning("duplicate item key %.*s: %.*s has the key of %s%.*s, listed earlier in this scan; not written",
                 ku_utf8_prec(x->key.p, 160), x->key.p, ku_utf8_prec(x->path.p, 160), x->path.p, e.slash,
                 ku_utf8_prec(e.text, e.len < 160 ? e.len : 160), e.text);
  return error_result(x, f, NULL, -1, -1, 0);
}

/* Whether another entry of the scan could have the file's item key. Any
 * entry's key may equal a backend's id; a path loses more than its leading
 * '/' to cleaning only where a name or the walk root has slashes at an end,
 * and then cleans like another; and an entry listed twice in its folder
 * repeats its key, which its folder's keys tell by their stable hashes. Any
 * other path-and-size key is its folder's path and its own name ('/' is in
 * no name), and the walk enters each cleaned folder path once. -1 out of
 * memory. */
int key_may_repeat(ku_file_ctx* x, const file_job& f) {
  if (kuffa_item_has(f.it, F_ID) && *kuffa_item_backend_id(f.it)) return 1;
  const size_t cut = x->path.n - x->cleaned.n;
  if (cut > 1 || (cut == 1 && x->path.p[0] != '/')) return 1;
  return x->folder_keys.seen_or_add(f.stable_hash);
}

/* An entry goes on only with an item key no earlier result of the scan has:
 * the results table is asked, so no key is kept twice. */
step unique_key(ku_file_ctx* x, file_job& f) {
  char earlier_name[256];
  const int risky = key_may_repeat(x, f);
  if (__builtin_expect(risky < 0, 0)) return stop(KUMCAT_ERR_OOM);
  const int taken = ku_result_key_taken(x->key.p, x->key.n, risky != 0, &f.key_hash, &f.key_hashed, earlier_name,
                                        sizeof earlier_name);
  if (__builtin_expect(taken == 0, 1)) return go_on;
  if (taken < 0) return stop(KUMCAT_ERR_OOM);
  return duplicate_key(x, f, earlier_name);
}

/* ---- Step: IMDb id from a correction -------------------------------------- */

/* What the vault gave for the correction key (owned here): true when it is
 * the file's id. Most files have no correction, so this stays out of line. */
KU_NOINLINE bool vault_correction(ku_file_ctx* x, file_job& f, int32_t vr, char* raw) {
  ku_heap_text val(raw);
  if (vr == 0 && *val) {
    if (ku_utf8_valid(val.get())) {
      f.take_id(val.release());
      return true;
    }
    /* The host's entry cannot become a record or a result text (the result
     * document would be lost with it): the file is matched as usual. */
    ku_add_warning("correction for %s is not valid UTF-8; ignored", x->key.p);
  }
  return false;
}

/* The user's correction entry in the vault, else the service's correction
 * table. A missing or failing vault is no error here. true when found. */
bool id_from_correction(ku_file_ctx* x, file_job& f, step* s) {
  if (!vault_key(x, x->correct_prefix, f)) {
    *s = stop(KUMCAT_ERR_OOM);
    return false;
  }
  char* raw = NULL;
  const int32_t vr = ku_vault_get_with(x->settings.fresh(), x->vkey.p, &raw);
  if (raw && vault_correction(x, f, vr, raw)) return true;
  const char* from_service = ku_corrections_get(f.hash_text);
  if (from_service && *from_service) {
    f.imdb = from_service; /* the table lives until the walk ends */
    return true;
  }
  return false;
}

/* ---- Step: IMDb id from the matcher, movie or series ------------------------ */

/* The lookup name: "<title> <year>" for an entry with both (in x->query),
 * else the name itself. */
KU_NOINLINE bool title_year_query(ku_file_ctx* x, const char* title, int64_t year) {
  char digits[KU_INT_TEXT_MAX];
  return reset(&x->query) && append(&x->query, title, strlen(title)) && append(&x->query, " ", 1) &&
         append(&x->query, digits, ku_int_write(digits, year));
}

bool lookup_name(ku_file_ctx* x, const file_job& f, const char** q, size_t* qn) {
  const char* title = kuffa_item_title(f.it);
  if (*title && kuffa_item_has(f.it, F_YEAR) && kuffa_item_year(f.it) > 0) {
    if (!title_year_query(x, title, kuffa_item_year(f.it))) return false;
    *q = x->query.p;
    *qn = x->query.n;
  } else {
    *q = f.name;
    *qn = f.name_len;
  }
  if (*qn > (size_t)kQueryMax) *qn = (size_t)ku_utf8_prec(*q, kQueryMax);
  return true;
}

/* Season and episode of a series episode, from its name with the reading
 * the host chose (-1 when absent; the wide reading may give season or
 * episode 0). */
KU_NOINLINE void season_episode(file_job& f, int32_t reading) {
  int32_t season = -1, episode = -1;
  if (ku_parse_episode_with(reading, f.name, &season, &episode)) {
    f.cur.season = season;
    f.cur.episode = episode;
  }
}

/* Asks the matcher; a title it does not mark as a TV show is asked the movie
 * question, and a series episode gets its season and episode. No match makes
 * the file unmatched; any other failure ends the walk. */
step id_from_matcher(ku_file_ctx* x, file_job& f) {
  kumcat_counters* c = x->c;
  const char* query = nullptr;
  size_t query_len = 0;
  if (!lookup_name(x, f, &query, &query_len)) return stop(KUMCAT_ERR_OOM);
  int32_t is_tv = -1;
  int32_t rc = ku_match_file_into(x->settings.fresh(), query, query_len, &is_tv, &x->imdb);
  c->matcher_calls++;
  if (rc == KUMCAT_ERR_NO_MATCH) {
    c->unmatched++;
    return add_result(f, x->key, NULL, KUMCAT_OUTCOME_UNMATCHED, -1, -1);
  }
  if (__builtin_expect(rc != 0, 0)) return error_result(x, f, NULL, -1, -1, rc);
  f.imdb = x->imdb.p; /* the context's text, until the next file */
  f.imdb_len = x->imdb.n;
  c->matched++;

  bool series = true;
  if (is_tv != 1) {
    int32_t is_movie = 1;
    rc = ku_is_movie_n(x->settings.fresh(), f.imdb, x->imdb.n, &is_movie);
    c->matcher_calls++;
    if (__builtin_expect(rc != 0, 0)) return error_result(x, f, f.imdb, -1, -1, rc);
    series = is_movie == 0;
  }
  f.kind = series ? KUMCAT_KIND_SERIES : KUMCAT_KIND_MOVIE;
  if (series) season_episode(f, x->settings.fresh().episode_reading);
  return go_on;
}

/* The file's id: a correction (no matcher call, no season or episode, and
 * the record need not be verified), else the matcher's. */
step find_id(ku_file_ctx* x, file_job& f) {
  f.cur.size = f.size >= 0 ? f.size : -1;
  f.cur.file_name = const_cast<char*>(f.name);
  f.cur.extension = f.ext[0] ? f.ext : NULL;
  f.cur.runtime_config_id = const_cast<char*>(x->cfg_id);
  f.cur.path = const_cast<char*>("");
  f.cur.season = -1;
  f.cur.episode = -1;
  f.cur.required_verify = -1;

  step s = go_on;
  if (id_from_correction(x, f, &s)) {
    f.cur.required_verify = 0;
  } else {
    if (!s.next) return s;
    s = id_from_matcher(x, f);
    if (!s.next) return s;
  }
  f.cur.imdb_id = const_cast<char*>(f.imdb);
  return go_on;
}

/* ---- Step: record merge and write ------------------------------------------ */

/* Writes the record's JSON under the record key: 0 when the vault took it,
 * -1 when the record could not be written or the vault refused it, or
 * KUMCAT_ERR_OOM when there was no memory to write it. */
int32_t write_record(ku_file_ctx* x, const mfile* rec, const char* key, const mfile_lengths* lens = NULL) {
  const int32_t rc = mfile_json_into(rec, key, &x->json, lens);
  if (rc != 0) return rc;
  return ku_vault_set_with(x->settings.fresh(), x->vkey.p, x->json.p) == 0 ? 0 : -1;
}

/* The lengths of cur's texts that are known already (mfile_json_into). */
struct cur_lengths : mfile_lengths {
  cur_lengths(const ku_file_ctx* x, const file_job& f) {
    key(x->key.n);
    set<&mfile::imdb_id>(f.imdb_len);
    set<&mfile::file_name>(f.name_len);
    set<&mfile::runtime_config_id>(x->cfg_len);
    set<&mfile::path>(0);
    set<&mfile::extension>(f.ext_len);
  }
};

/* No stored record: a new one. */
step new_record(ku_file_ctx* x, file_job& f) {
  kumcat_counters* c = x->c;
  const cur_lengths lens(x, f);
  const int32_t rc = write_record(x, &f.cur, x->key.p, &lens);
  if (rc == KUMCAT_ERR_OOM) return stop(rc);
  if (rc != 0) return error_result(x, f, f.imdb, f.cur.season, f.cur.episode, 0);
  c->added++;
  c->vault_writes++;
  return add_result(f, x->key, f.imdb, KUMCAT_OUTCOME_ADDED, f.cur.season, f.cur.episode);
}

/* A stored record: this scan's findings merged into it, written only when
 * the merge changed it. The record is read in place: its texts stay in the
 * parsed document until the file is done. */
KU_NOINLINE step merge_record(ku_file_ctx* x, file_job& f, const char* stored) {
  kumcat_counters* c = x->c;
  const char* key = x->key.p;
  const size_t stored_len = strlen(stored);
  /* The record this scan would write for the file, byte for byte: read back
   * it gives this scan's findings (its size too, when it has one), so the
   * merge changes nothing and nothing need be read. */
  const cur_lengths lens(x, f);
  if (f.cur.size >= 0 && mfile_json_into(&f.cur, key, &x->json, &lens) == 0 &&
      x->json.n == stored_len && memcmp(x->json.p, stored, stored_len) == 0) {
    c->unchanged++;
    return add_result(f, x->key, f.imdb, KUMCAT_OUTCOME_UNCHANGED, f.cur.season, f.cur.episode);
  }
  ku_json_reader reader;
  mfile old;
  const char* stored_key = NULL;
  if (mfile_parse_view(stored, stored_len, &reader, &old, &stored_key) != 0) {
    /* Memory ran out while reading the stored record: what was read may
     * lack texts the stored one has, so it is not written back. */
    return stop(KUMCAT_ERR_OOM);
  }
  if (stored_key && strcmp(stored_key, key) != 0) {
    /* Another file's record under the same record key (the 31-bit hash of
     * two item keys collided): leave it as it is. */
    ku_add_warning("record key collision: item %.*s would overwrite the record of item %.*s; not written",
                   ku_utf8_prec(key, 200), key, ku_utf8_prec(stored_key, 200), stored_key);
    return error_result(x, f, f.imdb, f.cur.season, f.cur.episode, 0);
  }
  /* The merged record borrows its changed texts. */
  mfile merged = old;
  mfile_merge_into(&merged, &f.cur);

  if (mfile_same(&old, &merged)) {
    c->unchanged++;
    return add_result(f, x->key, merged.imdb_id, KUMCAT_OUTCOME_UNCHANGED, merged.season, merged.episode);
  }
  const int32_t rc = write_record(x, &merged, key);
  if (rc == KUMCAT_ERR_OOM) return stop(rc);
  if (rc != 0) {
    c->errors++; /* the stored record stays as it was */
    return stop(0);
  }
  c->updated++;
  c->vault_writes++;
  return add_result(f, x->key, merged.imdb_id, KUMCAT_OUTCOME_UPDATED, merged.season, merged.episode);
}

KU_COLD KU_NOINLINE step not_armed() { return stop(ku_check_armed(0)); }

/* Armed writes, then the stored record read: a new record or a merge. A
 * failed read ends the walk. */
step record_merge_and_write(ku_file_ctx* x, file_job& f) {
  if (!vault_key(x, x->record_prefix, f)) return stop(KUMCAT_ERR_OOM);
  if (__builtin_expect(!x->settings.fresh().armed, 0)) return not_armed();
  char* raw = NULL;
  const int32_t rc = ku_vault_get_with(x->settings.fresh(), x->vkey.p, &raw);
  ku_heap_text stored(raw);
  if (__builtin_expect(rc < 0, 0)) return error_result(x, f, f.imdb, f.cur.season, f.cur.episode, KUMCAT_ERR_VAULT);
  if (rc > 0 || !stored || !*stored) return new_record(x, f);
  return merge_record(x, f, stored.get());
}

}  // namespace

int32_t ku_process_file(ku_file_ctx* x, const kuffa_item* it, const char* listing_path, size_t listing_len) {
  file_job f(it);
  step s = media_test(x, f);
  if (__builtin_expect(f.empty, 0)) {
    /* An empty video file the path rules take: left out, and counted. */
    s = path_rules(x, f, listing_path, listing_len);
    if (s.next) ku_left_out_add(KUMCAT_LEFT_OUT_EMPTY);
    return s.next ? 0 : s.rc;
  }
  if (s.next) s = path_rules(x, f, listing_path, listing_len);
  if (s.next) s = item_key(x, f);
  if (s.next) s = mode_filters(x, f);
  if (s.next) s = unique_key(x, f);
  if (s.next) s = find_id(x, f);
  if (s.next) s = record_merge_and_write(x, f);
  return s.rc;
}

void ku_folder_keys::next_folder() {
  n = 0;
  if (++gen == 0) {  // generations wrapped: free every slot for good
    if (slots) memset(slots, 0, cap * sizeof *slots);
    gen = 1;
  }
}

int ku_folder_keys::seen_or_add(uint32_t hash) {
  if ((n + 1) * 2 > cap) {
    const size_t bigger = cap ? cap * 2 : 64;
    if (bigger > SIZE_MAX / sizeof(uint64_t)) return -1;
    uint64_t* fresh = static_cast<uint64_t*>(ku_calloc(bigger, sizeof(uint64_t)));
    if (!fresh) return -1;
    for (size_t i = 0; i < cap; ++i) {
      if ((slots[i] >> 32) != gen) continue;
      size_t j = (slots[i] & 0xffffffffu) & (bigger - 1);
      while (fresh[j] >> 32 == gen) j = (j + 1) & (bigger - 1);
      fresh[j] = slots[i];
    }
    ku_free(slots);
    slots = fresh;
    cap = bigger;
  }
  const uint64_t want = (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(hash) + 1);
  for (size_t i = (hash + 1) & (cap - 1);; i = (i + 1) & (cap - 1)) {
    if (slots[i] == want) return 1;
    if ((slots[i] >> 32) != gen) {
      slots[i] = want;
      ++n;
      return 0;
    }
  }
}
