// TEMPORARY development scaffolding: weak definitions that let partial trees
// link while the subsystems are written in parallel. Each aborts if reached.
// Removed once every subsystem is in.
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wreturn-type"
#include <stdlib.h>
#include "ku_internal.h"
#include "kuffa.h"
// Supplies fallback symbols for the listing, path, record, matcher, vault and test-double
// functions that the rest of the program calls. When another object in the link has a strong
// definition of the same symbol, the linker takes that one and reports no duplicate; otherwise the
// call lands here and ends the process. No body reads its arguments, fills an output or returns,
// so a caller can't mistake a placeholder 0 or null for a real answer. On ELF linkers a weak
// definition already satisfies a reference, so a static library member is not pulled in merely to
// replace one.
__attribute__((weak)) int kuffa__fail(int code, const char* fmt, ...) { abort(); }
__attribute__((weak)) void kuffa__clear_error(void) { abort(); }
__attribute__((weak)) const char* kuffa_last_error(void) { abort(); }
// The walk's listing_failed reads this right after a failed listing. KUFFA_ERR_CANCELLED becomes a
// cancel only if poll_cancel sees the request too; any other code is reported as
// KUMCAT_ERR_NO_STORAGE.
__attribute__((weak)) int kuffa_last_code(void) { abort(); }
__attribute__((weak)) const char* kuffa_strerror(int code) { abort(); }
__attribute__((weak)) const char* kuffa_version(void) { abort(); }
__attribute__((weak)) char* kuffa__strdup(const char* s) { abort(); }
__attribute__((weak)) int kuffa__utf8_valid(const char* s) { abort(); }
__attribute__((weak)) int kuffa__validate(const kuffa_item* it, const char* listed_path, int stat_mode, const char** out_reason) { abort(); }
__attribute__((weak)) int kuffa_validate_item(const kuffa_item* it, const char* listed_path) { abort(); }
// The walk reads the first byte of the result without a null check, so a replacement has to return
// a string, empty if there is no name. Entries with an empty name are counted as walked and then
// skipped.
__attribute__((weak)) const char* kuffa_item_name(const kuffa_item* it) { abort(); }
__attribute__((weak)) const char* kuffa_item_path(const kuffa_item* it) { abort(); }
// Decides an entry's route in pass_files: zero hands it to ku_process_file at once, non-zero notes
// its index for the folder pass.
__attribute__((weak)) int32_t kuffa_item_is_folder(const kuffa_item* it) { abort(); }
__attribute__((weak)) int64_t kuffa_item_size(const kuffa_item* it) { abort(); }
__attribute__((weak)) int64_t kuffa_item_mtime_ms(const kuffa_item* it) { abort(); }
__attribute__((weak)) int kuffa_item_has(const kuffa_item* it, uint32_t mask) { abort(); }
__attribute__((weak)) uint32_t kuffa_item_fields(const kuffa_item* it) { abort(); }
__attribute__((weak)) const char* kuffa_item_title(const kuffa_item* it) { abort(); }
__attribute__((weak)) int32_t kuffa_item_year(const kuffa_item* it) { abort(); }
__attribute__((weak)) const char* kuffa_item_backend_id(const kuffa_item* it) { abort(); }
__attribute__((weak)) const char* kuffa_item_locator(const kuffa_item* it) { abort(); }
__attribute__((weak)) int kuffa_register(const kuffa_backend* b) { abort(); }
__attribute__((weak)) const kuffa_backend* kuffa__find(const char* id) { abort(); }
__attribute__((weak)) int kuffa__unregister(const char* id) { abort(); }
__attribute__((weak)) void kuffa_reset(void) { abort(); }
__attribute__((weak)) int kuffa_backend_count(void) { abort(); }
__attribute__((weak)) const char* kuffa_backend_id(int index) { abort(); }
__attribute__((weak)) int64_t kuffa_backend_caps(int index) { abort(); }
__attribute__((weak)) int kuffa_open(const char* id, const char* config_json) { abort(); }
__attribute__((weak)) void kuffa_close(void) { abort(); }
__attribute__((weak)) void kuffa_cancel(void) { abort(); }
__attribute__((weak)) int kuffa_set_page_size(int n) { abort(); }
// The walk takes any non-zero result as failure, which is stricter than its test of
// kuffa_list_next.
__attribute__((weak)) int kuffa_list(const char* path) { abort(); }
// Only a negative result counts as failure in list_each; zero and positive values both go on to
// read the count again.
__attribute__((weak)) int kuffa_list_next(void) { abort(); }
__attribute__((weak)) int kuffa_list_all(const char* path) { abort(); }
__attribute__((weak)) int kuffa_more(void) { abort(); }
// list_each needs the total over all pages fetched so far, not the size of the newest page. With
// pages of 100 and 40 entries it expects 100, then 140, and visits indexes 100 to 139 the second
// time; a bare 40 would make it skip the second page.
__attribute__((weak)) int kuffa_count(void) { abort(); }
// Indexes from earlier pages must stay readable after the last page is fetched, because
// pass_folders looks up the noted subfolders again then, without a null check. In list_each a null
// entry ends the current page.
__attribute__((weak)) const kuffa_item* kuffa_item_at(int index) { abort(); }
__attribute__((weak)) int32_t kuffa_rejected(void) { abort(); }
// Null means the name was rejected: the walk warns and skips that subfolder. Otherwise the text
// must outlive the cleaning, visited and folder-rule checks, since the walk copies it only after
// them.
__attribute__((weak)) const char* kuffa_path_join(const char* parent, const char* name) { abort(); }
__attribute__((weak)) int kuffa_get(const char* path, kuffa_item* out) { abort(); }
__attribute__((weak)) const kuffa_item* kuffa_got(void) { abort(); }
__attribute__((weak)) const char* kuffa_locator(const char* path) { abort(); }
__attribute__((weak)) const char* kuffa_result_json(void) { abort(); }
__attribute__((weak)) void kuffa__set_result_owned(char* text) { abort(); }
__attribute__((weak)) int kuffa_decode(const char* json) { abort(); }
__attribute__((weak)) int kuffa_fake_register(void) { abort(); }
__attribute__((weak)) int kuffa_fake_load_tree(const char* json) { abort(); }
__attribute__((weak)) int kuffa_fake_set_caps(uint32_t caps) { abort(); }
__attribute__((weak)) int kuffa_fake_set_fault(int op, int value) { abort(); }
__attribute__((weak)) int64_t kuffa_fake_calls(int op) { abort(); }
// The walk treats any non-zero result as out of memory and stops. On success the buffer's text and
// length become the key of the visited set, so two spellings of one folder are caught as a cycle
// only if they clean to the same bytes.
__attribute__((weak)) int32_t ku_clean_path(const char* path, kubuf* out) { abort(); }
__attribute__((weak)) int32_t ku_path_included(const char* cleaned_path, int32_t is_folder) { abort(); }
__attribute__((weak)) void ku_ext_of(const char* name, char* out, size_t size) { abort(); }
__attribute__((weak)) int32_t ku_is_video_ext(const char* ext) { abort(); }
__attribute__((weak)) int32_t ku_clean_rules(char* const* entries, int32_t n, char*** out, size_t** out_len, int32_t* out_n) { abort(); }
__attribute__((weak)) char* mfile_json(const mfile* m, const char* key) { abort(); }
__attribute__((weak)) int32_t mfile_parse(const char* text, size_t len, mfile* m, char** key_out) { abort(); }
__attribute__((weak)) int32_t mfile_same(const mfile* old_rec, const mfile* cur) { abort(); }
// Aborts for a null record as well, since the argument is not looked at.
__attribute__((weak)) void mfile_free(mfile* m) { abort(); }
__attribute__((weak)) void ku_vault_prefixed_key(char* out, size_t n, const char* user_id, const char* key) { abort(); }
__attribute__((weak)) int32_t ku_utf8_to_utf16_units(const char* utf8, uint16_t* out, size_t cap) { abort(); }
__attribute__((weak)) int32_t kumcat_stable_hash_utf16(const uint16_t* u, size_t len) { abort(); }
__attribute__((weak)) int32_t kumcat_stable_hash_utf8(const char* utf8) { abort(); }
__attribute__((weak)) int32_t ku_scan_run(const char* user_id, const char* cfg_id, const ku_scan_snapshot* snap) { abort(); }
// Has the same signature as the definition in kumcat_walk.cpp, which is strong and therefore wins
// when both are linked.
__attribute__((weak)) int32_t kumcat_run_walk(const char* user_id, const char* cfg_id, kumcat_counters* c) { abort(); }
__attribute__((weak)) int32_t ku_http_get(const char* url, kubuf* body_out) { abort(); }
__attribute__((weak)) int32_t ku_match_file(const char* name_for_lookup, int32_t* is_tv_out, char** imdb_out) { abort(); }
__attribute__((weak)) int32_t ku_is_movie(const char* imdb_id, int32_t* is_movie_out) { abort(); }
// The walk context's destructor calls this, so it is reached even when a walk fails before listing
// anything. The call comes after the guard around the last counters has been released.
__attribute__((weak)) void ku_matcher_state_reset(void) { abort(); }
__attribute__((weak)) int32_t ku_corrections_load(void) { abort(); }
__attribute__((weak)) const char* ku_corrections_get(const char* hash_str) { abort(); }
__attribute__((weak)) int32_t ku_find_indexed(const char* user_id, const char* cfg_id) { abort(); }
__attribute__((weak)) int32_t ku_indexed_has(const char* key) { abort(); }
__attribute__((weak)) int32_t ku_notify_scan_complete(const char* user_id, const char* cfg_id) { abort(); }
__attribute__((weak)) int32_t ku_parse_season_episode(const char* filename, int32_t* season, int32_t* episode) { abort(); }
__attribute__((weak)) const talveros_io* ku_fake_io(void) { abort(); }
__attribute__((weak)) void ku_fake_state_clear(void) { abort(); }
__attribute__((weak)) int32_t kumcat_derive_key(const char* path, int64_t size, char* out, size_t n) { abort(); }
__attribute__((weak)) int32_t kumcat_vault_key(const char* item_key, char* out, size_t n) { abort(); }
__attribute__((weak)) int32_t kumcat_correction_key(const char* item_key, char* out, size_t n) { abort(); }
__attribute__((weak)) int32_t kumcat_set_correction(const char* item_key, const char* imdb_id) { abort(); }
__attribute__((weak)) int32_t kumcat_notify_scan_complete(const char* user_id, const char* cfg_id) { abort(); }
// An empty body would compile too, but the caller would then carry on as if the reset had taken
// place.
__attribute__((weak)) void ku_fake_reset(void) { abort(); }
__attribute__((weak)) int32_t ku_fake_set_matcher(const char* name, const char* imdb_id, int32_t http_code) { abort(); }
__attribute__((weak)) int32_t ku_fake_set_tvshow(const char* name, const char* imdb_id) { abort(); }
__attribute__((weak)) int32_t ku_fake_set_ismovie(const char* imdb_id, int32_t is_movie) { abort(); }
__attribute__((weak)) int32_t ku_fake_fail_matcher(const char* err) { abort(); }
__attribute__((weak)) int32_t ku_fake_set_corrections(const char* json) { abort(); }
__attribute__((weak)) int32_t ku_fake_set_indexed(const char* json) { abort(); }
// Returning 0 here would read as a genuine count of no calls, so the stub stops instead.
__attribute__((weak)) int32_t ku_fake_matcher_calls(void) { abort(); }
__attribute__((weak)) int32_t ku_fake_queue_calls(void) { abort(); }
__attribute__((weak)) int32_t ku_fake_vault_calls(int32_t kind) { abort(); }
__attribute__((weak)) int32_t ku_fake_vault_seed(const char* key, const char* value) { abort(); }
