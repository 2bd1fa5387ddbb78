/*
 * kumcat_walk.cpp - the folder walk of one scan and the processing of every
 * file it lists.
 *
 * The walk is depth-first and keeps each folder's state (its child list) in a
 * heap frame on an explicit stack, so the caller's stack use does not grow
 * with the depth of the tree (the depth cap may be as high as 4096).
 */
#include <string.h>

#include "ku_internal.h"
#include "kuffa.h"

namespace {

/* ----------------------------------------------------------------------
 * Visited set: open-addressing set of cleaned folder paths.
 * ---------------------------------------------------------------------- */

struct vset {
  char** paths;  /* members, in the order added */
  size_t n;
  size_t cap;
  size_t mask;   /* slots - 1; 0 means no index (nothing is found) */
  size_t* slots; /* 0 empty, else 1-based position in paths */
};

/* Appends a heap copy of text to a growing array of texts (first_cap slots
 * at first, then doubling); 0, or -1 out of memory with the array as it was. */
int texts_append(char*** arr, size_t* n, size_t* cap, size_t first_cap, const char* text) {
  if (*n == *cap) {
    size_t nc = *cap ? *cap * 2 : first_cap;
    char** grown = (char**)ku_realloc(*arr, nc * sizeof(char*));
    if (!grown) return -1;
    *arr = grown;
    *cap = nc;
  }
  size_t len = strlen(text);
  char* copy = (char*)ku_malloc(len + 1);
  if (!copy) return -1;
  memcpy(copy, text, len + 1);
  (*arr)[(*n)++] = copy;
  return 0;
}

uint64_t vset_hash(const char* s) {
  uint64_t h = 14695981039346656037ULL;
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    h ^= *p;
    h *= 1099511628211ULL;
  }
  return h;
}

int vset_init(vset* v) {
  memset(v, 0, sizeof *v);
  v->slots = (size_t*)ku_calloc(1024, sizeof(size_t));
  if (!v->slots) return -1;
  v->mask = 1023;
  return 0;
}

int vset_has(const vset* v, const char* path) {
  if (v->mask == 0) return 0;
  size_t i = (size_t)vset_hash(path) & v->mask;
  while (v->slots[i]) {
    if (strcmp(v->paths[v->slots[i] - 1], path) == 0) return 1;
    i = (i + 1) & v->mask;
  }
  return 0;
}

void vset_insert_slot(vset* v, size_t pos1) {
  size_t i = (size_t)vset_hash(v->paths[pos1 - 1]) & v->mask;
  while (v->slots[i]) i = (i + 1) & v->mask;
  v->slots[i] = pos1;
}

/* Grows the index four-fold and re-inserts every member. When the slots
 * cannot be allocated the index is switched off (mask 0). */
void vset_rehash(vset* v) {
  size_t nslots = 4 * (v->mask + 1);
  ku_free(v->slots);
  v->slots = (size_t*)ku_calloc(nslots, sizeof(size_t));
  if (!v->slots) {
    v->mask = 0;
    return;
  }
  v->mask = 4 * v->mask + 3;
  for (size_t k = 1; k <= v->n; ++k) vset_insert_slot(v, k);
}

/* 0 added, -1 out of memory (the set is unchanged). */
int vset_add(vset* v, const char* path) {
  if (texts_append(&v->paths, &v->n, &v->cap, 64, path) != 0) return -1;
  if (v->mask == 0) return 0;
  if (3 * v->n > 2 * v->mask)
    vset_rehash(v);
  else
    vset_insert_slot(v, v->n);
  return 0;
}

void vset_free(vset* v) {
  for (size_t k = 0; k < v->n; ++k) ku_free(v->paths[k]);
  ku_free(v->paths);
  ku_free(v->slots);
  memset(v, 0, sizeof *v);
}

/* One folder on the walk's stack. */
struct wframe {
  char* folder_path; /* owned; the path the folder was entered with */
  int32_t depth;
  int32_t entered;
  char** kids; /* joined paths of the subfolders to descend into */
  size_t nkids;
  size_t capkids;
  size_t next;
};

/* ----------------------------------------------------------------------
 * Walk context
 * ---------------------------------------------------------------------- */

struct walkctx {
  const char* user_id;
  const char* cfg_id;
  kumcat_counters* c;
  vset visited;
  kubuf path;    /* a file's full path, reused from file to file */
  kubuf cleaned; /* cleaned form of the path being tested */
  int32_t cancelled;
  int32_t halted;
  int32_t halt_rc;
  char** correct_hashes;
  size_t n_correct;
  size_t cap_correct;
  /* Hash index over correct_hashes (0 empty, else 1-based position);
   * with correct_mask 0 lookups fall back to a linear scan. */
  size_t* correct_slots;
  size_t correct_mask;
  /* "TALVEROS_IMediaKeyVault_<user>_", the start of every vault key. */
  char vprefix[1200];
  size_t vprefix_len;
  /* The walk's stack of folders, root first. */
  wframe* st;
  size_t top;
  size_t capst;
};

int poll_cancel(walkctx* w) {
  int32_t c;
  ku_lock();
  c = kumcat_state.cancelled;
  ku_unlock();
  if (c) w->cancelled = 1;
  return w->cancelled;
}

/* ----------------------------------------------------------------------
 * Correction prefetch: hashes of the items that have a correction entry.
 * ---------------------------------------------------------------------- */

void correct_index_build(walkctx* w) {
  if (w->n_correct == 0) return;
  size_t nslots = 16;
  while (nslots < 2 * w->n_correct) nslots *= 2;
  size_t* slots = (size_t*)ku_calloc(nslots, sizeof(size_t));
  if (!slots) return; /* lookups stay linear, with the same answers */
  size_t mask = nslots - 1;
  for (size_t k = 0; k < w->n_correct; ++k) {
    size_t i = (size_t)vset_hash(w->correct_hashes[k]) & mask;
    int dup = 0;
    while (slots[i]) {
      if (strcmp(w->correct_hashes[slots[i] - 1], w->correct_hashes[k]) == 0) {
        dup = 1;
        break;
      }
      i = (i + 1) & mask;
    }
    if (!dup) slots[i] = k + 1;
  }
  w->correct_slots = slots;
  w->correct_mask = mask;
}

int correct_has(const walkctx* w, const char* hash_text) {
  if (w->correct_mask) {
    size_t i = (size_t)vset_hash(hash_text) & w->correct_mask;
    while (w->correct_slots[i]) {
      if (strcmp(w->correct_hashes[w->correct_slots[i] - 1], hash_text) == 0) return 1;
      i = (i + 1) & w->correct_mask;
    }
    return 0;
  }
  for (size_t k = 0; k < w->n_correct; ++k)
    if (strcmp(w->correct_hashes[k], hash_text) == 0) return 1;
  return 0;
}

void correct_prefetch(walkctx* w) {
  char** keys = NULL;
  size_t nkeys = 0;
  int32_t rc = ku_vault_search(KU_VAULT_PREFIX, &keys, &nkeys);
  if (rc == 0 && keys) {
    static const char marker[] = "CorrectIMDbId_";
    for (size_t k = 0; k < nkeys; ++k) {
      const char* key = keys[k];
      if (!key) continue;
      const char* m = strstr(key, marker);
      if (!m) continue;
      const char* d = m + sizeof marker - 1;
      if (*d < '0' || *d > '9') continue;
      size_t len = 0;
      while (len < 23 && d[len] >= '0' && d[len] <= '9') ++len;
      if (w->n_correct == w->cap_correct) {
        size_t nc = w->cap_correct ? w->cap_correct * 2 : 64;
        char** np = (char**)ku_realloc(w->correct_hashes, nc * sizeof(char*));
        if (!np) break;
        w->correct_hashes = np;
        w->cap_correct = nc;
      }
      char* copy = (char*)ku_malloc(len + 1);
      if (!copy) continue;
      memcpy(copy, d, len);
      copy[len] = '\0';
      w->correct_hashes[w->n_correct++] = copy;
    }
  }
  if (keys) {
    for (size_t k = 0; k < nkeys; ++k) free(keys[k]);
    free(keys);
  }
  correct_index_build(w);
}

/* ----------------------------------------------------------------------
 * Fixed-size text buffers: appends are cut where the buffer ends, as a
 * bounded printf would cut them.
 * ---------------------------------------------------------------------- */

struct fixbuf {
  char* p;
  size_t cap; /* bytes at p, the terminating zero included */
  size_t n;
};

void fb_init(fixbuf* b, char* p, size_t cap) {
  b->p = p;
  b->cap = cap;
  b->n = 0;
  p[0] = '\0';
}

void fb_add(fixbuf* b, const char* s, size_t len) {
  size_t room = b->cap - 1 - b->n;
  if (len > room) len = room;
  memcpy(b->p + b->n, s, len);
  b->n += len;
  b->p[b->n] = '\0';
}

void fb_adds(fixbuf* b, const char* s) { fb_add(b, s, strlen(s)); }

void fb_add_int(fixbuf* b, long long v) {
  char tmp[24];
  size_t i = sizeof tmp;
  unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
  do {
    tmp[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) tmp[--i] = '-';
  fb_add(b, tmp + i, sizeof tmp - i);
}

/* ----------------------------------------------------------------------
 * File processing
 * ---------------------------------------------------------------------- */

void add_result(const char* key, const char* name, const char* imdb, int32_t outcome,
                int32_t season, int32_t episode) {
  kumcat_result_rec r;
  r.key = (char*)key;
  r.path = (char*)name;
  r.imdb_id = (char*)imdb;
  r.outcome = outcome;
  r.season = season;
  r.episode = episode;
  (void)ku_result_add(&r); /* a result that cannot be stored is lost */
}

int32_t read_flag(const int32_t* field) {
  ku_lock();
  int32_t v = *field;
  ku_unlock();
  return v;
}

/* Handles one file entry of a listing; 0 to go on, any other code ends the
 * walk. */
int32_t process_file(walkctx* w, const kuffa_item* it, const char* listing_path) {
  kumcat_counters* c = w->c;
  const char* name = kuffa_item_name(it);
  if (!*name) return 0;

  const int64_t size = kuffa_item_size(it);
  const int known = kuffa_item_has(it, F_ID) || kuffa_item_has(it, F_TITLE | F_YEAR);
  char ext[64];
  ku_ext_of(name, ext, sizeof ext);
  if (!known) {
    if (!ku_is_video_ext(ext)) return 0;
    if (strcmp(ext, ".m2ts") == 0) return 0;
    if (size == 0) return 0;
  }

  /* Full path of the file, cleaned. */
  size_t llen = strlen(listing_path);
  if (ku_buf_add(&w->path, NULL, 0) != 0 || ku_buf_add(&w->path, listing_path, llen) != 0 ||
      (llen > 0 && listing_path[llen - 1] != '/' && ku_buf_add(&w->path, "/", 1) != 0) ||
      ku_buf_adds(&w->path, name) != 0 || ku_clean_path(w->path.p, &w->cleaned) != 0)
    return KUMCAT_ERR_OOM;
  const char* cleaned = w->cleaned.p;

  if (!ku_path_included(cleaned, 0)) return 0;

  char key[4128];
  fixbuf kb;
  fb_init(&kb, key, sizeof key);
  const char* bid = kuffa_item_has(it, F_ID) ? kuffa_item_backend_id(it) : "";
  if (*bid) {
    fb_adds(&kb, bid);
  } else {
    fb_add(&kb, cleaned, w->cleaned.n);
    fb_add(&kb, "_", 1);
    fb_add_int(&kb, (long long)size);
  }

  c->considered++;

  if (read_flag(&kumcat_state.add_new_only) && ku_indexed_has(key)) return 0;

  char hash_text[16];
  fixbuf hb;
  fb_init(&hb, hash_text, sizeof hash_text);
  fb_add_int(&hb, (long long)kumcat_stable_hash_utf8(key));

  if (read_flag(&kumcat_state.correct_mode) && !correct_has(w, hash_text)) return 0;

  mfile cur;
  memset(&cur, 0, sizeof cur);
  cur.size = size >= 0 ? size : -1;
  cur.file_name = (char*)name;
  cur.extension = ext[0] ? ext : NULL;
  cur.runtime_config_id = (char*)w->cfg_id;
  cur.path = (char*)"";
  cur.season = -1;
  cur.episode = -1;
  cur.required_verify = -1;

  /* Vault keys: the walk's prefix, then "CorrectIMDbId_" or
   * "MatchedIMDbId_" and the hash text. */
  char vkey[1200];
  fixbuf vb;

  /* Correction: the user's vault entry first, then the service's table. */
  char* imdb_owned = NULL; /* heap text when the id is ours to free */
  const char* imdb = NULL;
  {
    fb_init(&vb, vkey, sizeof vkey);
    fb_add(&vb, w->vprefix, w->vprefix_len);
    fb_add(&vb, "CorrectIMDbId_", 14);
    fb_add(&vb, hash_text, hb.n);
    char* val = NULL;
    int32_t vr = ku_vault_get(vkey, &val);
    if (vr == 0 && val && *val && !ku_utf8_valid(val)) {
      /* The host's entry cannot become a record or a result text (the result
       * document would be lost with it): the file is matched as usual. */
      ku_add_warning("correction for %s is not valid UTF-8; ignored", key);
      free(val);
      val = NULL;
    }
    if (vr == 0 && val && *val) {
      imdb_owned = val;
      imdb = val;
      val = NULL;
    } else {
      const char* sc = ku_corrections_get(hash_text);
      if (sc && *sc) imdb = sc; /* owned by the service table until the walk ends */
    }
    free(val);
  }

  int32_t rc;
  if (imdb) {
    cur.imdb_id = (char*)imdb;
    cur.required_verify = 0;
  } else {
    char query[1024];
    fixbuf qb;
    fb_init(&qb, query, sizeof query);
    const char* title = kuffa_item_title(it);
    if (*title && kuffa_item_has(it, F_YEAR) && kuffa_item_year(it) > 0) {
      fb_adds(&qb, title);
      fb_add(&qb, " ", 1);
      fb_add_int(&qb, (long long)kuffa_item_year(it));
    } else {
      fb_adds(&qb, name);
    }

    int32_t is_tv = -1;
    char* found = NULL;
    rc = ku_match_file(query, &is_tv, &found);
    c->matcher_calls++;
    if (rc == 0 && !found) rc = KUMCAT_ERR_OOM;
    if (rc == KUMCAT_ERR_NO_MATCH) {
      c->unmatched++;
      add_result(key, name, NULL, KUMCAT_OUTCOME_UNMATCHED, -1, -1);
      return 0;
    }
    if (rc != 0) {
      free(found);
      c->errors++;
      add_result(key, name, NULL, KUMCAT_OUTCOME_ERROR, -1, -1);
      w->halted = 1;
      w->halt_rc = rc;
      return rc;
    }
    imdb_owned = found;
    imdb = found;
    cur.imdb_id = found;
    c->matched++;

    int series = 1;
    if (is_tv != 1) {
      int32_t is_movie = 1;
      rc = ku_is_movie(imdb, &is_movie);
      c->matcher_calls++;
      if (rc != 0) {
        c->errors++;
        add_result(key, name, imdb, KUMCAT_OUTCOME_ERROR, -1, -1);
        w->halted = 1;
        w->halt_rc = rc;
        free(imdb_owned);
        return rc;
      }
      series = is_movie == 0;
    }
    if (series) {
      int32_t s = -1, e = -1;
      if (ku_parse_season_episode(name, &s, &e)) {
        cur.season = s;
        cur.episode = e;
      }
    }
  }

  fb_init(&vb, vkey, sizeof vkey); /* the record key */
  fb_add(&vb, w->vprefix, w->vprefix_len);
  fb_add(&vb, "MatchedIMDbId_", 14);
  fb_add(&vb, hash_text, hb.n);

  if (!read_flag(&kumcat_state.armed)) {
    free(imdb_owned);
    ku_set_error("writes are not armed (call kumcat_arm_writes(1))");
    return KUMCAT_ERR_NOT_ARMED;
  }

  char* oldraw = NULL;
  rc = ku_vault_get(vkey, &oldraw);
  if (rc < 0) {
    c->errors++;
    add_result(key, name, imdb, KUMCAT_OUTCOME_ERROR, cur.season, cur.episode);
    free(oldraw);
    free(imdb_owned);
    return KUMCAT_ERR_VAULT;
  }

  if (rc > 0 || !oldraw || !*oldraw) {
    /* No stored record: write a new one. */
    char* json = mfile_json(&cur, key);
    int32_t outcome;
    if (json && ku_vault_set(vkey, json) == 0) {
      c->added++;
      c->vault_writes++;
      outcome = KUMCAT_OUTCOME_ADDED;
    } else {
      c->errors++;
      outcome = KUMCAT_OUTCOME_ERROR;
    }
    add_result(key, name, imdb, outcome, cur.season, cur.episode);
    free(json);
    free(oldraw);
    free(imdb_owned);
    return 0;
  }

  /* A stored record. */
  mfile old;
  char* stored_key = NULL;
  const int32_t parsed = mfile_parse(oldraw, strlen(oldraw), &old, &stored_key);

  if (parsed != 0) {
    /* Memory ran out while reading the stored record: what was read may
     * lack texts the stored one has, so it is not written back. Counted as
     * a merged record that could not be written. */
    c->errors++;
  } else if (stored_key && strcmp(stored_key, key) != 0) {
    /* Another file's record under the same record key (the 31-bit hash of
     * two item keys collided): leave it as it is. */
    c->errors++;
    ku_add_warning("record key collision: item %.*s would overwrite the record of item %.*s; not written",
                   ku_utf8_prec(key, 200), key, ku_utf8_prec(stored_key, 200), stored_key);
    add_result(key, name, imdb, KUMCAT_OUTCOME_ERROR, cur.season, cur.episode);
  } else {
    /* Merge this scan's findings into the stored record; the merged record
     * borrows its changed texts. */
    mfile merged = old;
    merged.size = cur.size;
    if (imdb && *imdb) merged.imdb_id = (char*)imdb;
    if (cur.season >= 0) merged.season = cur.season;
    if (cur.episode >= 0) merged.episode = cur.episode;
    merged.runtime_config_id = (char*)w->cfg_id;
    if (cur.required_verify == 0) merged.required_verify = 0;

    if (mfile_same(&old, &merged)) {
      c->unchanged++;
      add_result(key, name, merged.imdb_id, KUMCAT_OUTCOME_UNCHANGED, merged.season, merged.episode);
    } else {
      char* json = mfile_json(&merged, key);
      if (json && ku_vault_set(vkey, json) == 0) {
        c->updated++;
        c->vault_writes++;
        add_result(key, name, merged.imdb_id, KUMCAT_OUTCOME_UPDATED, merged.season,
                   merged.episode);
      } else {
        c->errors++;
      }
      free(json);
    }
  }
  free(stored_key);
  mfile_free(&old);
  free(oldraw);
  free(imdb_owned);
  return 0;
}

/* ----------------------------------------------------------------------
 * Folder walk
 * ---------------------------------------------------------------------- */

void frame_release(wframe* f) {
  ku_free(f->folder_path);
  for (size_t k = f->next; k < f->nkids; ++k) ku_free(f->kids[k]);
  ku_free(f->kids);
  memset(f, 0, sizeof *f);
}

int frame_add_kid(wframe* f, const char* path) {
  return texts_append(&f->kids, &f->nkids, &f->capkids, 16, path);
}

/* A listing that failed: a page stopped by kumcat_cancel is the cancel it
 * is, not a storage failure, even when no poll has seen the request yet. */
int32_t listing_failed(walkctx* w) {
  if (kuffa_last_code() == KUFFA_ERR_CANCELLED && poll_cancel(w)) return KUMCAT_ERR_CANCELLED;
  return KUMCAT_ERR_NO_STORAGE;
}

int is_dot_name(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

/* Lists the folder and hands every entry of every page, in order, to visit;
 * a null entry ends its page. A non-zero answer of visit ends the pass with
 * that code. */
template <class Visit>
int32_t list_each(walkctx* w, const char* listing, Visit visit) {
  if (kuffa_list(listing) != 0) return listing_failed(w);
  int i = 0;
  for (;;) {
    int count = kuffa_count();
    for (; i < count; ++i) {
      const kuffa_item* it = kuffa_item_at(i);
      if (!it) break;
      int32_t rc = visit(it);
      if (rc != 0) return rc;
    }
    if (!kuffa_more()) return KUMCAT_OK;
    if (kuffa_list_next() < 0) return listing_failed(w);
    i = count;
  }
}

/* First pass: every entry is counted and polled; files go to processing. */
int32_t pass_files(walkctx* w, const char* listing) {
  return list_each(w, listing, [&](const kuffa_item* it) -> int32_t {
    w->c->walked++;
    if (poll_cancel(w)) return KUMCAT_ERR_CANCELLED;
    const char* name = kuffa_item_name(it);
    if (*name && !is_dot_name(name) && !kuffa_item_is_folder(it)) return process_file(w, it, listing);
    return 0;
  });
}

/* Second pass: subfolders that are new, pass the folder rules, go to the
 * frame's child list and into the visited set. */
int32_t pass_folders(walkctx* w, wframe* f, const char* listing) {
  return list_each(w, listing, [&](const kuffa_item* it) -> int32_t {
    const char* name = kuffa_item_name(it);
    if (!*name || kuffa_item_is_folder(it) != 1 || is_dot_name(name)) return 0;
    const char* joined = kuffa_path_join(listing, name);
    if (!joined) {
      ku_add_warning("path join rejected %.*s", ku_utf8_prec(name, 48), name);
      return 0;
    }
    if (ku_clean_path(joined, &w->cleaned) != 0) return KUMCAT_ERR_OOM;
    const char* cleaned = w->cleaned.p;
    if (vset_has(&w->visited, cleaned)) {
      w->c->errors++;
      ku_add_warning("cycle detected at %s", cleaned);
      return 0;
    }
    if (!ku_path_included(cleaned, 1)) return 0;
    if (frame_add_kid(f, joined) != 0 || vset_add(&w->visited, cleaned) != 0) return KUMCAT_ERR_OOM;
    return 0;
  });
}

/* Entering a folder: cancel and depth checks, then both passes. */
int32_t enter_folder(walkctx* w, wframe* f) {
  if (poll_cancel(w)) return KUMCAT_ERR_CANCELLED;
  int32_t max_depth = read_flag(&kumcat_state.max_depth);
  if (f->depth > max_depth) {
    w->c->depth_max = f->depth;
    ku_add_warning("depth cap %d exceeded at %.*s", (int)max_depth,
                   ku_utf8_prec(f->folder_path, 64), f->folder_path);
    return KUMCAT_ERR_DEPTH;
  }
  if (w->c->depth_max < f->depth) w->c->depth_max = f->depth;

  /* The listing path: the walk root for the root folder when one is set.
   * A child's joined path is used whole (the storage layer joins paths of
   * up to 4096 bytes, and lists them). */
  char root[512];
  const char* listing = f->folder_path;
  if (f->depth == 0) {
    ku_lock();
    memcpy(root, kumcat_state.walk_root, sizeof root);
    ku_unlock();
    root[sizeof root - 1] = '\0';
    if (root[0]) listing = root;
  }

  int32_t rc = pass_files(w, listing);
  if (rc != 0) return rc;
  rc = pass_folders(w, f, listing);
  if (rc != 0) return rc;
  /* The entry path is no longer needed once the children are joined. */
  ku_free(f->folder_path);
  f->folder_path = NULL;
  return KUMCAT_OK;
}

int32_t walk_tree(walkctx* w) {
  w->capst = 16;
  w->st = (wframe*)ku_calloc(w->capst, sizeof(wframe));
  if (!w->st) return KUMCAT_ERR_OOM;
  w->st[0].folder_path = (char*)ku_malloc(2);
  if (!w->st[0].folder_path) return KUMCAT_ERR_OOM;
  memcpy(w->st[0].folder_path, "/", 2);
  w->top = 1;

  while (w->top > 0) {
    wframe* f = &w->st[w->top - 1];
    if (!f->entered) {
      f->entered = 1;
      int32_t rc = enter_folder(w, f);
      if (rc != 0) return rc;
      continue;
    }
    if (f->next < f->nkids) {
      if (w->top == w->capst) {
        wframe* ns = (wframe*)ku_realloc(w->st, 2 * w->capst * sizeof(wframe));
        if (!ns) return KUMCAT_ERR_OOM;
        memset(ns + w->capst, 0, w->capst * sizeof(wframe));
        w->st = ns;
        w->capst *= 2;
        f = &w->st[w->top - 1];
      }
      wframe* child = &w->st[w->top++];
      child->folder_path = f->kids[f->next];
      f->kids[f->next] = NULL;
      f->next++;
      child->depth = f->depth + 1;
      continue;
    }
    frame_release(f);
    --w->top;
  }
  return KUMCAT_OK;
}

void walk_stack_free(walkctx* w) {
  if (w->st)
    for (size_t k = 0; k < w->capst; ++k) frame_release(&w->st[k]);
  ku_free(w->st);
  w->st = NULL;
  w->top = w->capst = 0;
}

}  // namespace

int32_t kumcat_run_walk(const char* user_id, const char* cfg_id, kumcat_counters* c) {
  memset(c, 0, sizeof *c);
  ku_lock();
  ku_last_counters_store(c);
  ku_unlock();

  walkctx w;
  memset(&w, 0, sizeof w);
  w.user_id = user_id ? user_id : "";
  w.cfg_id = cfg_id ? cfg_id : "";
  w.c = c;
  ku_vault_prefixed_key(w.vprefix, sizeof w.vprefix, w.user_id, "");
  w.vprefix_len = strlen(w.vprefix);
  if (vset_init(&w.visited) != 0) return KUMCAT_ERR_OOM;

  int32_t rc;
  try {
    if (read_flag(&kumcat_state.correct_mode)) correct_prefetch(&w);
    rc = walk_tree(&w);
  } catch (...) {
    rc = KUMCAT_ERR_OOM;
  }
  if (rc == KUMCAT_OK && w.halted) rc = w.halt_rc;
  if (rc != KUMCAT_OK && rc != KUMCAT_ERR_MATCHER_DOWN && rc != KUMCAT_ERR_NO_MATCH)
    ku_set_error("%s", ku_errstr(rc));

  walk_stack_free(&w);
  vset_free(&w.visited);
  ku_buf_free(&w.path);
  ku_buf_free(&w.cleaned);
  for (size_t k = 0; k < w.n_correct; ++k) ku_free(w.correct_hashes[k]);
  ku_free(w.correct_hashes);
  ku_free(w.correct_slots);

  ku_lock();
  ku_last_counters_store(c);
  ku_unlock();
  ku_matcher_state_reset();
  return rc;
}
