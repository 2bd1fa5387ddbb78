/*
 * kumcat_walk.cpp - the folder walk of one scan: depth-first from the walk
 * root, page by page, each file handed to file processing (kumcat_file.cpp),
 * each new subfolder that passes the folder rules descended into.
 *
 * The walk keeps each folder's state (its child list) in a heap frame on an
 * explicit stack, so the caller's stack use does not grow with the depth of
 * the tree (the depth cap may be as high as 4096). Everything the walk holds
 * belongs to its context, which releases it however the walk ends, a host
 * callback that throws included.
 */
#include <string.h>

#include "ku_grow.h"
#include "ku_walk.h"

namespace {

/* Appends a heap copy of text to a growing array of texts; 0, or -1 out of
 * memory with the array as it was. */
int texts_append(char*** arr, size_t* n, size_t* cap, size_t first_cap, const char* text) {
  if (!ku_room_for_one(arr, *n, cap, first_cap)) return -1;
  char* copy = ku_strdup(text);
  if (!copy) return -1;
  (*arr)[(*n)++] = copy;
  return 0;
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

void frame_release(wframe* f) {
  ku_free(f->folder_path);
  for (size_t k = f->next; k < f->nkids; ++k) ku_free(f->kids[k]);
  ku_free(f->kids);
  memset(f, 0, sizeof *f);
}

/* ----------------------------------------------------------------------
 * Walk context
 * ---------------------------------------------------------------------- */

struct walkctx {
  ku_file_ctx files; /* what file processing uses */
  kumcat_counters* c;
  /* Cleaned paths of every folder accepted for descent (the root is never
   * one); a set that cannot index keeps answering by scanning. */
  ku_text_set visited = {};
  ku_scoped_buf cleaned; /* cleaned form of the subfolder being tested */
  int32_t cancelled = 0;
  /* Rejected entries of the current listing already reported. */
  int rej_seen = 0;
  /* Indexes in the current listing of the folder's subfolder entries. */
  int* sub = nullptr;
  size_t nsub = 0;
  size_t capsub = 0;
  /* The walk's stack of folders, root first. */
  wframe* st = nullptr;
  size_t top = 0;
  size_t capst = 0;

  walkctx(const char* cfg_id, kumcat_counters* counters) : c(counters) {
    files.cfg_id = cfg_id;
    files.cfg_len = strlen(cfg_id);
    files.c = counters;
  }
  walkctx(const walkctx&) = delete;
  walkctx& operator=(const walkctx&) = delete;
  /* The end of every walk: the counters reached become the last counters,
   * and the service tables the scan run loaded are released. */
  ~walkctx() {
    if (st)
      for (size_t k = 0; k < capst; ++k) frame_release(&st[k]);
    ku_free(st);
    ku_free(sub);
    visited.release();
    {
      ku_guard g;
      ku_last_counters_store(c);
    }
    ku_matcher_state_reset();
  }
};

int poll_cancel(walkctx* w) {
  if (w->files.settings.fresh().cancelled) w->cancelled = 1;
  return w->cancelled;
}

/* ----------------------------------------------------------------------
 * Correction prefetch: hashes of the items that have a correction entry.
 * ---------------------------------------------------------------------- */

/* The keys a vault search handed out, freed with free when they go. */
struct found_keys {
  char** keys = nullptr;
  size_t n = 0;
  found_keys() = default;
  found_keys(const found_keys&) = delete;
  found_keys& operator=(const found_keys&) = delete;
  ~found_keys() {
    if (!keys) return;
    for (size_t k = 0; k < n; ++k) free(keys[k]);
    free(keys);
  }
};

/* 0, or KUMCAT_ERR_OOM when a hash could not be kept: a correction-mode
 * scan without all of them would pass over corrected files. */
int32_t correct_prefetch(walkctx* w) {
  found_keys found;
  int32_t rc = ku_vault_search(KU_VAULT_PREFIX, &found.keys, &found.n);
  if (rc != 0 || !found.keys) return KUMCAT_OK;
  static const char marker[] = KUMCAT_CORRECTION_KEY_PREFIX;
  for (size_t k = 0; k < found.n; ++k) {
    const char* key = found.keys[k];
    if (!key) continue;
    const char* m = strstr(key, marker);
    if (!m) continue;
    const char* d = m + sizeof marker - 1;
    if (*d < '0' || *d > '9') continue;
    size_t len = 0;
    while (len < 23 && d[len] >= '0' && d[len] <= '9') ++len;
    if (w->files.correct.add(d, len) < 0) return KUMCAT_ERR_OOM;
  }
  return KUMCAT_OK;
}

/* ----------------------------------------------------------------------
 * Folder walk
 * ---------------------------------------------------------------------- */

int frame_add_kid(wframe* f, const char* path) {
  return texts_append(&f->kids, &f->nkids, &f->capkids, 16, path);
}

/* A listing that failed: a page stopped by kumcat_cancel is the cancel it
 * is, not a storage failure, even when no poll has seen the request yet; so
 * is memory running out. A folder the storage reports as unreadable is
 * skipped (what its pages gave so far stays), counted and warned; the walk
 * goes on. */
int32_t listing_failed(walkctx* w, const char* listing) {
  if (kuffa_last_code() == KUFFA_ERR_CANCELLED && poll_cancel(w)) return KUMCAT_ERR_CANCELLED;
  /* The library's own memory that ran out while a page was taken loses
   * entries: not a storage's failure, and never success. */
  if (kuffa_list_out_of_memory()) return KUMCAT_ERR_OOM;
  if (kuffa_list_unreadable()) {
    char shown[240];
    ku_printable(shown, sizeof shown, listing, strlen(listing));
    ku_add_warning("unreadable folder skipped: %s", shown);
    ku_left_out_add(KUMCAT_LEFT_OUT_UNREADABLE);
    return KUMCAT_OK;
  }
  return KUMCAT_ERR_NO_STORAGE;
}

/* One warning per entry the storage layer rejected in the pages listed so
 * far, naming the folder and the entry (both rendered printable), and its
 * count among what the walk left out. */
void report_rejections(walkctx* w, const char* listing) {
  const int n = kuffa_rejected_count();
  for (; w->rej_seen < n; ++w->rej_seen) {
    const char* name = nullptr;
    const char* why = nullptr;
    int cut = 0;
    if (!kuffa_rejected_entry(w->rej_seen, &name, &why, &cut)) break;
    char folder[160], entry[240];
    ku_printable(folder, sizeof folder, listing, strlen(listing));
    if (name) {
      ku_printable(entry, sizeof entry, name, strlen(name));
      ku_add_warning("rejected entry \"%s\"%s in %s: %s", entry, cut ? "..." : "", folder, why ? why : "?");
    } else {
      ku_add_warning("rejected entry (no name) in %s: %s", folder, why ? why : "?");
    }
    ku_left_out_add(KUMCAT_LEFT_OUT_REJECTED);
  }
}

int is_dot_name(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

/* Lists the folder and hands every entry of every page, in order, to visit
 * with its index in the listing; a null entry ends its page. A non-zero
 * answer of visit ends the pass with that code. */
template <class Visit>
int32_t list_each(walkctx* w, const char* listing, Visit visit) {
  w->rej_seen = 0;
  if (kuffa_list(listing) != 0) {
    report_rejections(w, listing);
    return listing_failed(w, listing);
  }
  int i = 0;
  for (;;) {
    report_rejections(w, listing);
    int count = kuffa_count();
    for (; i < count; ++i) {
      const kuffa_item* it = kuffa_item_at(i);
      if (!it) break;
      int32_t rc = visit(i, it);
      if (rc != 0) return rc;
    }
    if (!kuffa_more()) return KUMCAT_OK;
    if (kuffa_list_next() < 0) {
      report_rejections(w, listing);
      return listing_failed(w, listing);
    }
    i = count;
  }
}

/* Notes the index of a subfolder entry for the folder pass; -1 out of
 * memory. */
int note_subfolder(walkctx* w, int index) {
  if (!ku_room_for_one(&w->sub, w->nsub, &w->capsub, 64)) return -1;
  w->sub[w->nsub++] = index;
  return 0;
}

/* The folder's one listing: every entry is counted and polled; files go to
 * processing, and the subfolders are noted, in listing order, for the folder
 * pass that follows. */
int32_t pass_files(walkctx* w, const char* listing) {
  w->nsub = 0;
  w->files.folder_keys.next_folder();
  const size_t listing_len = strlen(listing);
  return list_each(w, listing, [&](int index, const kuffa_item* it) -> int32_t {
    w->c->walked++;
    if (poll_cancel(w)) return KUMCAT_ERR_CANCELLED;
    const char* name = kuffa_item_name(it);
    if (!*name || is_dot_name(name)) return 0;
    if (!kuffa_item_is_folder(it)) return ku_process_file(&w->files, it, listing, listing_len);
    return note_subfolder(w, index) == 0 ? 0 : KUMCAT_ERR_OOM;
  });
}

/* Whether the storage layer refused to join name under listing for its
 * length (the other refusals are of names and texts it rejects). */
bool join_too_long(const char* listing, const char* name) {
  size_t plen = strlen(listing);
  while (plen > 0 && listing[plen - 1] == '/') plen--;
  return plen + 1 + strlen(name) > KUFFA_PATH_MAX;
}

/* The folder pass, over the subfolders the listing held: those that are new
 * and pass the folder rules go to the frame's child list and into the
 * visited set. The listing is still the folder's own, so its entries are
 * read where they are. */
int32_t pass_folders(walkctx* w, wframe* f, const char* listing) {
  for (size_t k = 0; k < w->nsub; ++k) {
    const kuffa_item* it = kuffa_item_at(w->sub[k]);
    const char* name = kuffa_item_name(it);
    const char* joined = kuffa_path_join(listing, name);
    if (!joined) {
      ku_add_warning("path join rejected %.*s", ku_utf8_prec(name, 48), name);
      ku_left_out_add(join_too_long(listing, name) ? KUMCAT_LEFT_OUT_PATH_TOO_LONG : KUMCAT_LEFT_OUT_REJECTED);
      continue;
    }
    if (ku_clean_path(joined, &w->cleaned) != 0) return KUMCAT_ERR_OOM;
    const char* cleaned = w->cleaned.p;
    if (w->visited.find(cleaned, w->cleaned.n)) {
      w->c->errors++;
      ku_left_out_add(KUMCAT_LEFT_OUT_CYCLE);
      ku_add_warning("cycle detected at %s", cleaned);
      continue;
    }
    if (!ku_path_included_with(w->files.settings.fresh(), cleaned, w->cleaned.n, 1)) continue;
    if (frame_add_kid(f, joined) != 0 || w->visited.add(cleaned, w->cleaned.n) < 0) return KUMCAT_ERR_OOM;
  }
  return KUMCAT_OK;
}

/* Entering a folder: cancel and depth checks, then its one listing: the
 * files first, then the subfolders. */
int32_t enter_folder(walkctx* w, wframe* f) {
  if (poll_cancel(w)) return KUMCAT_ERR_CANCELLED;
  int32_t max_depth = w->files.settings.fresh().max_depth;
  if (f->depth > max_depth) {
    w->c->depth_max = f->depth;
    ku_left_out_add(KUMCAT_LEFT_OUT_DEPTH);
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
    memcpy(root, w->files.settings.fresh().walk_root, sizeof root);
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

}  // namespace

int32_t kumcat_run_walk(const char* user_id, const char* cfg_id, kumcat_counters* c) {
  memset(c, 0, sizeof *c);
  {
    ku_guard g;
    ku_last_counters_store(c);
  }
  ku_left_out_clear();

  walkctx w(cfg_id ? cfg_id : "", c);
  if (w.visited.reserve_index(1024) != 0) return KUMCAT_ERR_OOM;

  int32_t rc = KUMCAT_OK;
  if (ku_vault_prefixed_key(&w.files.correct_prefix, user_id ? user_id : "", KUMCAT_CORRECTION_KEY_PREFIX) != 0 ||
      ku_vault_prefixed_key(&w.files.record_prefix, user_id ? user_id : "", KUMCAT_RECORD_KEY_PREFIX) != 0)
    rc = KUMCAT_ERR_OOM;
  if (rc == KUMCAT_OK && w.files.settings.fresh().correct_mode) rc = correct_prefetch(&w);
  if (rc == KUMCAT_OK) rc = walk_tree(&w);
  if (rc != KUMCAT_OK && rc != KUMCAT_ERR_MATCHER_DOWN && rc != KUMCAT_ERR_NO_MATCH)
    ku_set_error("%s", ku_errstr(rc));
  return rc;
}
