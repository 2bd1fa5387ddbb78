// Exported entry points: diagnostics, results and statistics and the result
// document.
#include <string.h>

#include <new>

#include "ku_state.h"

namespace {

char* s_result_json = nullptr;  // text handed out by kumcat_result_json

// Returns the text that pick chooses under the lock, after making the
// calling thread's slot hold the object the text lives in. pick(&owner)
// answers a text inside *owner, or a static text with *owner left null.
template <class Pick>
const char* held_text(ku_slot slot, Pick pick) {
  ku_shared* old;
  const char* text;
  {
    ku_guard g;
    ku_shared* owner = nullptr;
    text = pick(&owner);
    old = ku_hold_locked(slot, owner);
  }
  ku_unref(old);  // may free what this thread was given last time
  return text;
}

const char* text_of(ku_text* t, ku_shared** owner) {
  if (!t) return "";
  *owner = t;
  return ku_text_str(t);
}

// The result at index i of the current results; lock held.
const ku_result_hdr* result_at_locked(int32_t i) { return ku_result_at(kumcat_state.results, i); }

template <class Field>
const char* result_text(ku_slot slot, int32_t i, Field field) {
  return held_text(slot, [&](ku_shared** owner) -> const char* {
    const ku_result_hdr* r = result_at_locked(i);
    if (!r) return "";
    *owner = kumcat_state.results;
    return field(r);
  });
}

}  // namespace

// ---- Logger and diagnostics ------------------------------------------------

KU_EXPORT void kumcat_set_logger(kumcat_log_fn cb, void* ud) {
  ku_guard g;
  kumcat_state.logger = cb;
  kumcat_state.logger_ud = ud;
}

KU_EXPORT int32_t kumcat_last_code(void) {
  ku_guard g;
  return kumcat_state.last_code;
}

KU_EXPORT const char* kumcat_last_error(void) {
  return held_text(KU_SLOT_LAST_ERROR, [](ku_shared** owner) { return text_of(kumcat_state.last_error, owner); });
}

KU_EXPORT int64_t kumcat_last_http_code(void) {
  ku_guard g;
  return kumcat_state.http_code;
}

KU_EXPORT const char* kumcat_last_url(void) {
  return held_text(KU_SLOT_LAST_URL, [](ku_shared** owner) { return text_of(kumcat_state.last_url, owner); });
}

KU_EXPORT int32_t kumcat_warning_count(void) {
  ku_guard g;
  return kumcat_state.warnings ? kumcat_state.warnings->items.n : 0;
}

KU_EXPORT const char* kumcat_warning(int32_t i) {
  return held_text(KU_SLOT_WARNING, [i](ku_shared** owner) -> const char* {
    ku_store* w = kumcat_state.warnings;
    if (!w || i < 0 || i >= w->items.n) return "";
    *owner = w;
    return w->items.at(i);
  });
}

KU_EXPORT const char* kumcat_strerror(int32_t code) { return ku_errstr(code); }

// ---- Results -----------------------------------------------------------------

KU_EXPORT int32_t kumcat_result_count(void) {
  ku_guard g;
  return kumcat_state.results ? kumcat_state.results->items.n : 0;
}

KU_EXPORT const char* kumcat_result_key(int32_t i) { return result_text(KU_SLOT_RESULT_KEY, i, ku_result_key); }

KU_EXPORT const char* kumcat_result_path(int32_t i) { return result_text(KU_SLOT_RESULT_PATH, i, ku_result_path); }

KU_EXPORT const char* kumcat_result_imdb_id(int32_t i) { return result_text(KU_SLOT_RESULT_IMDB, i, ku_result_imdb); }

KU_EXPORT int32_t kumcat_result_outcome(int32_t i) {
  ku_guard g;
  const ku_result_hdr* r = result_at_locked(i);
  return r ? r->outcome : 0;
}

KU_EXPORT int32_t kumcat_result_season(int32_t i) {
  ku_guard g;
  const ku_result_hdr* r = result_at_locked(i);
  return r ? r->season : -1;
}

KU_EXPORT int32_t kumcat_result_episode(int32_t i) {
  ku_guard g;
  const ku_result_hdr* r = result_at_locked(i);
  return r ? r->episode : -1;
}

KU_EXPORT int32_t kumcat_result_kind(int32_t i) {
  ku_guard g;
  const ku_result_hdr* r = result_at_locked(i);
  return r ? r->kind : KUMCAT_KIND_UNKNOWN;
}

KU_EXPORT int32_t kumcat_unmatched_count(void) {
  ku_guard g;
  return kumcat_state.results ? kumcat_state.results->marks.n : 0;
}

KU_EXPORT const char* kumcat_unmatched_name(int32_t i) {
  return held_text(KU_SLOT_UNMATCHED, [i](ku_shared** owner) -> const char* {
    ku_store* st = kumcat_state.results;
    if (!st || i < 0 || i >= st->marks.n) return "";
    const ku_result_hdr* r = ku_result_at(st, st->marks.at(i));
    if (!r) return "";
    *owner = st;
    const char* path = ku_result_path(r);
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
  });
}

KU_EXPORT int32_t kumcat_stats(struct kumcat_stats* out) {
  if (!out) return ku_fail(KUMCAT_ERR_INVALID_ARG, "null stats");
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

KU_EXPORT int64_t kumcat_left_out(int32_t reason) {
  int64_t n[KU_LEFT_OUT_N];
  {
    ku_guard g;
    ku_left_out_copy(n);
  }
  if (reason == KUMCAT_LEFT_OUT_ALL)
    return n[KUMCAT_LEFT_OUT_REJECTED] + n[KUMCAT_LEFT_OUT_UNREADABLE] + n[KUMCAT_LEFT_OUT_CYCLE] +
           n[KUMCAT_LEFT_OUT_PATH_TOO_LONG] + n[KUMCAT_LEFT_OUT_DEPTH];
  return reason > 0 && reason < KU_LEFT_OUT_N ? n[reason] : 0;
}

// ---- The result document -------------------------------------------------------

namespace {

// What the document is built from: references to the results and warnings
// and their counts at one moment, and a copy of the counters. Entries below
// the counts never change, so the build reads them without the lock while
// the scan goes on adding.
struct doc_source {
  ku_store* results = nullptr;
  int32_t nres = 0;
  ku_store* warnings = nullptr;
  int32_t nwarn = 0;
  kumcat_counters counters{};
  int64_t left_out[KU_LEFT_OUT_N] = {};

  doc_source() {
    ku_guard g;
    results = kumcat_state.results;
    warnings = kumcat_state.warnings;
    ku_ref(results);
    ku_ref(warnings);
    nres = results ? results->items.n : 0;
    nwarn = warnings ? warnings->items.n : 0;
    ku_last_counters_copy(&counters);
    ku_left_out_copy(left_out);
  }
  ~doc_source() {
    ku_unref(results);
    ku_unref(warnings);
  }
  doc_source(const doc_source&) = delete;
  doc_source& operator=(const doc_source&) = delete;
};

// The result document's name of a KUMCAT_KIND_ code.
const char* kind_name(int32_t kind) {
  return kind == KUMCAT_KIND_MOVIE ? "movie" : kind == KUMCAT_KIND_SERIES ? "series" : "unknown";
}

// Each part of the document is added whole or not at all: false when memory
// ran out for any of it (the document is then not handed out).
bool add_results(yyjson_mut_doc* doc, yyjson_mut_val* root, const doc_source& src) {
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  if (!arr) return false;
  for (int32_t i = 0; i < src.nres; ++i) {
    const ku_result_hdr* r = ku_result_entry(src.results, i);
    yyjson_mut_val* o = yyjson_mut_obj(doc);
    if (!o || !yyjson_mut_obj_add_str(doc, o, "key", ku_result_key(r)) ||
        !yyjson_mut_obj_add_str(doc, o, "path", ku_result_path(r)) ||
        !yyjson_mut_obj_add_str(doc, o, "imdbId", ku_result_imdb(r)) ||
        !yyjson_mut_obj_add_int(doc, o, "outcome", r->outcome) ||
        (r->season >= 0 && !yyjson_mut_obj_add_int(doc, o, "season", r->season)) ||
        (r->episode >= 0 && !yyjson_mut_obj_add_int(doc, o, "episode", r->episode)) ||
        !yyjson_mut_obj_add_str(doc, o, "kind", kind_name(r->kind)) || !yyjson_mut_arr_append(arr, o))
      return false;
  }
  return yyjson_mut_obj_add_val(doc, root, "results", arr);
}

bool add_stats(yyjson_mut_doc* doc, yyjson_mut_val* root, const kumcat_counters& c) {
  yyjson_mut_val* o = yyjson_mut_obj(doc);
  if (!o) return false;
  const struct {
    const char* name;
    int64_t value;
  } members[] = {
      {"walked", c.walked},   {"considered", c.considered}, {"matched", c.matched},
      {"unmatched", c.unmatched}, {"added", c.added},       {"updated", c.updated},
      {"unchanged", c.unchanged}, {"errors", c.errors},     {"depthMax", c.depth_max},
      {"vaultWrites", c.vault_writes}, {"matcherCalls", c.matcher_calls},
  };
  for (const auto& m : members)
    if (!yyjson_mut_obj_add_int(doc, o, m.name, m.value)) return false;
  return yyjson_mut_obj_add_val(doc, root, "stats", o);
}

bool add_left_out(yyjson_mut_doc* doc, yyjson_mut_val* root, const int64_t (&n)[KU_LEFT_OUT_N]) {
  yyjson_mut_val* o = yyjson_mut_obj(doc);
  if (!o) return false;
  const struct {
    const char* name;
    int32_t reason;
  } members[] = {
      {"rejected", KUMCAT_LEFT_OUT_REJECTED}, {"unreadable", KUMCAT_LEFT_OUT_UNREADABLE},
      {"cycle", KUMCAT_LEFT_OUT_CYCLE},       {"pathTooLong", KUMCAT_LEFT_OUT_PATH_TOO_LONG},
      {"depth", KUMCAT_LEFT_OUT_DEPTH},       {"empty", KUMCAT_LEFT_OUT_EMPTY},
  };
  for (const auto& m : members)
    if (!yyjson_mut_obj_add_int(doc, o, m.name, n[m.reason])) return false;
  return yyjson_mut_obj_add_val(doc, root, "leftOut", o);
}

bool add_warnings(yyjson_mut_doc* doc, yyjson_mut_val* root, const doc_source& src) {
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  if (!arr) return false;
  for (int32_t i = 0; i < src.nwarn; ++i)
    if (!yyjson_mut_arr_add_str(doc, arr, src.warnings->items.at(i))) return false;
  return yyjson_mut_obj_add_val(doc, root, "warnings", arr);
}

// The written document, or null: never a document with a part left out.
char* build_document() {
  doc_source src;
  yyjson_mut_doc* doc = yyjson_mut_doc_new(ku_json_alc());
  if (!doc) return nullptr;
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  char* text = nullptr;
  if (root) {
    yyjson_mut_doc_set_root(doc, root);
    if (add_results(doc, root, src) && add_stats(doc, root, src.counters) && add_left_out(doc, root, src.left_out) &&
        add_warnings(doc, root, src))
      text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, ku_json_alc(), nullptr, nullptr);
  }
  yyjson_mut_doc_free(doc);
  return text;
}

// Makes text the document handed out and frees the one it replaces.
void swap_document(char* text) {
  char* old;
  {
    ku_guard g;
    old = s_result_json;
    s_result_json = text;
  }
  ku_free(old);
}

}  // namespace

KU_EXPORT const char* kumcat_result_json(void) {
  // The previous document goes first, so two are never alive at once.
  swap_document(nullptr);
  char* text = build_document();
  swap_document(text);
  return text ? text : "";
}
