/*
 * ku_walk.h - what the folder walk (kumcat_walk.cpp) and file processing
 * (kumcat_file.cpp) share: the file-processing context that the walk owns,
 * and the one call the walk makes for every file it lists.
 */
#ifndef KU_WALK_H
#define KU_WALK_H

#include "ku_scan.h"
#include "../service/ku_service.h"
#include "kuffa.h"

/* The stable hashes of the item keys of the folder being listed, to tell an
 * entry whose key may repeat one of the same folder (an entry listed twice)
 * without a look at every key of the scan: open addressing over cap slots
 * (0 or a power of two, at most half full), each the folder's generation in
 * its high half and the hash + 1 in its low half; slots of another
 * generation are free. */
struct ku_folder_keys {
  uint64_t* slots = nullptr;
  size_t cap = 0;
  size_t n = 0;
  uint32_t gen = 1;

  ku_folder_keys() = default;
  ku_folder_keys(const ku_folder_keys&) = delete;
  ku_folder_keys& operator=(const ku_folder_keys&) = delete;
  ~ku_folder_keys() { ku_free(slots); }
  /* A new folder: every slot is free again. */
  void next_folder();
  /* 1 when the folder already had the hash, 0 when it is now noted, -1 out
   * of memory. */
  int seen_or_add(uint32_t hash);
};

/* What file processing needs from the walk, for one walk. Every text is
 * owned here and released when the context goes, however the walk ends. */
struct ku_file_ctx {
  const char* cfg_id = "";         /* borrowed: the runtime configuration id */
  size_t cfg_len = 0;
  kumcat_counters* c = nullptr;    /* the walk's counters */
  /* The settings the walk and file processing read (ku_settings::fresh). */
  ku_settings settings;
  /* Decimal item-key hashes that have a correction entry in the vault
   * (correction mode only). */
  ku_text_set correct = {};
  /* The starts of the file's two vault keys, before its hash text:
   * "TALVEROS_IMediaKeyVault_<user>_CorrectIMDbId_" and
   * "TALVEROS_IMediaKeyVault_<user>_MatchedIMDbId_". */
  ku_scoped_buf correct_prefix, record_prefix;
  /* Scratch texts, reused from file to file: the full path, its cleaned
   * form, the item key, a vault key, the lookup name, the matcher's IMDb id
   * and a record's JSON. */
  ku_scoped_buf path, cleaned, key, vkey, query, imdb, json;
  /* The item keys of the folder being listed (the walk starts each folder). */
  ku_folder_keys folder_keys;

  ku_file_ctx() = default;
  ku_file_ctx(const ku_file_ctx&) = delete;
  ku_file_ctx& operator=(const ku_file_ctx&) = delete;
  ~ku_file_ctx() { correct.release(); }
};

/* Processes one file entry of the folder listed under listing_path (of
 * listing_len bytes): media
 * test, path rules, item key, mode filters, IMDb id (correction or matcher),
 * season and episode, record merge and write, one result and its counters.
 * 0 to go on with the walk; any other code ends it with that code. */
int32_t ku_process_file(ku_file_ctx* x, const kuffa_item* it, const char* listing_path, size_t listing_len);

#endif /* KU_WALK_H */
