/*
 * ku_scan.h - the scan engine: the media record, item keys, the season and
 * episode readings, host storages and the scan run. The scan room may use
 * the core, the service client and the storage layer; no other room uses it.
 * Nothing here is exported from the shared object.
 */
#ifndef KU_SCAN_H
#define KU_SCAN_H

#include "../core/ku_core.h"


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


/* The scan run behind kumcat_scan's preconditions. */
int32_t ku_scan_run(const char* user_id, const char* cfg_id, const ku_scan_snapshot* snap);
/* The folder walk of one scan. */
int32_t kumcat_run_walk(const char* user_id, const char* cfg_id, kumcat_counters* c);

/* ======================================================================
 * Season and episode readings
 * ====================================================================== */

/* The fixed rules: 1 with both numbers above 0, or 0 with both -1. */
int32_t ku_parse_season_episode(const char* filename, int32_t* season, int32_t* episode);
/* The wide reading: 1 with a season and an episode of 0 or more (season 1
 * when the name gives none), or 0 with both -1 (no episode: a season pack,
 * a date, no number). Allocates nothing. */
int32_t ku_parse_season_episode_wide(const char* filename, int32_t* season, int32_t* episode);
/* The reading of mode (KUMCAT_EPISODES_FIXED or KUMCAT_EPISODES_WIDE). */
int32_t ku_parse_episode_with(int32_t mode, const char* filename, int32_t* season, int32_t* episode);

/* ======================================================================
 * Host storages
 * ====================================================================== */


/* Frees every host storage slot (kumcat_storage.cpp); kumcat_shutdown()
 * calls it once the storage layer has been reset. */

#endif /* KU_SCAN_H */
