// sqlite_vault.h - the metadata vault of kumcat-scan: one SQLite table of
// keys and values, and a second one of kept service answers.
//
// Writes collect in memory as one group, which later reads and searches see,
// and are committed together in one short transaction once the group holds
// kGroupWrites writes or its oldest write is kGroupMillis old, and whenever
// the program asks (before the scan-completed message, at the end). No
// transaction stays open between two calls, so a network request never holds
// the database's write lock. A killed scan loses at most the group it was
// filling; a group that cannot be committed is rolled back whole, and the
// files whose records were in it are reported as not stored. Kept service
// answers are committed after the records, in a transaction of their own,
// and give way to them: answers that do not fit are dropped, and when
// records do not fit the kept answers are dropped to make room.
#ifndef KUMCAT_SCAN_SQLITE_VAULT_H
#define KUMCAT_SCAN_SQLITE_VAULT_H

#include <kumcat.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "answer_cache.h"

namespace kscan {

// Whether the len bytes at key are prefix (a user's record or correction key
// start) and a decimal hash, as the library's keys are: the key of another
// user whose id begins with this one's does not pass.
bool hash_key_of(const std::string& prefix, const char* key, size_t len);

class SqliteVault : public AnswerStore {
 public:
  static constexpr size_t kGroupWrites = 131072;
  static constexpr int kGroupMillis = 1000;
  // How long a commit waits for another program's write to finish.
  static constexpr int kBusyTimeoutMs = 10000;
  // Reads share one read transaction for up to this long (a transaction per
  // read costs more than the read).
  static constexpr int kReadMillis = 250;

  SqliteVault() = default;
  ~SqliteVault() override;
  SqliteVault(const SqliteVault&) = delete;
  SqliteVault& operator=(const SqliteVault&) = delete;

  // Opens (creating when needed) the database file, or an in-memory database
  // for an empty path. max_bytes > 0 caps the size of the database file.
  // Refuses a file it cannot write. False with a one-line reason.
  bool open(const std::string& path, long long max_bytes, std::string* why);
  void close();

  // Called once, on the committing thread, when a group cannot be committed
  // (the program stops its scan there).
  void on_failure(std::function<void()> f) { on_failure_ = std::move(f); }

  // Commits the open group now. False when it could not be committed.
  bool flush();
  // Commits the open group if it is older than kGroupMillis, and ends the
  // shared read transaction (the program calls it before each request).
  void flush_if_due();

  // The record to hand to kumcat_set_vault; valid while this object lives.
  const kumcat_vault* record() const { return &rec_; }

  // Direct store used by the program itself (corrections given on the
  // command line); part of the open group like any write. 0 on success.
  int32_t put(const char* key, const char* value);

  // Whether any vault call failed, and the first failure's text ("" if none).
  bool failed() const;
  std::string failure() const;
  // Item keys of records that were accepted but never committed.
  std::vector<std::string> not_stored() const;

  // Commits the open group, then goes in one transaction through every
  // record whose key is prefix and a decimal number: those that stale(key,
  // value) picks go to *picked, in key order, and are removed (with dry_run
  // they stay). False with a reason (nothing is removed then).
  bool prune_records(const std::string& prefix,
                     const std::function<bool(const std::string& key, const std::string& value)>& stale,
                     bool dry_run, std::vector<std::string>* picked, std::string* why);

  // With a TTL above 0, the final flush also drops answers that are stale
  // under it (and their own max-age, at most kMaxServerAge).
  void prune_answers_on_flush(long long ttl) { prune_ttl_ = ttl; }
  // Kept answers that could not be stored (no room, say): the next run asks
  // for them again.
  long long answers_dropped() const {
    std::lock_guard<std::mutex> g(mu_);
    return answers_dropped_;
  }

  // AnswerStore: kept service answers, in the same groups as the records.
  bool find_answer(const std::string& url, CachedAnswer* out) override;
  void keep_answer(const std::string& url, const CachedAnswer& a) override;
  void forget_answer(const std::string& url) override;

 private:
  // The steps of open(); false with the reason, the connection left open.
  bool set_up(std::string* why);
  bool cap_size(long long max_bytes, std::string* why);
  bool prepare_statements(std::string* why);
  struct Write {
    std::string key, value;
  };
  struct AnswerOp {
    std::string url;
    bool erase = false;
    CachedAnswer answer;
  };

  static int32_t get_cb(void* ctx, const char* key, char** out_value);
  static int32_t set_cb(void* ctx, const char* key, const char* value);
  static int32_t search_cb(void* ctx, const char* prefix, char*** out_keys, size_t* out_count);

  int32_t get(const char* key, char** out_value);
  int32_t set(const char* key, const char* value);
  int32_t search(const char* prefix, char*** out_keys, size_t* out_count);

  void begin_read_locked();
  void end_read_locked();
  bool group_due_locked() const;
  void note_group_start_locked();
  void note_answer(const std::string& url, bool erase, const CachedAnswer& a);
  bool commit_locked(bool final_flush);
  bool commit_records_locked(bool* full, std::string* why);
  void commit_answers_locked(bool prune);
  bool drop_answers_locked();
  void clear_group_locked();
  void lose_group_locked(const std::string& why);
  void note_failure_locked(const char* what);

  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* search_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* begin_read_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* answer_get_ = nullptr;
  sqlite3_stmt* answer_set_ = nullptr;
  sqlite3_stmt* answer_del_ = nullptr;
  sqlite3_stmt* answer_prune_ = nullptr;
  sqlite3_stmt* answer_clear_ = nullptr;

  std::vector<Write> group_;
  std::unordered_map<std::string, size_t> group_index_;
  std::vector<AnswerOp> answers_;
  std::unordered_map<std::string, size_t> answer_index_;
  std::chrono::steady_clock::time_point group_started_;
  bool reading_ = false;
  std::chrono::steady_clock::time_point read_started_;

  bool failed_ = false;
  bool group_lost_ = false;  // a commit failed: later writes are refused
  std::string failure_;
  std::vector<std::string> not_stored_;
  long long prune_ttl_ = 0;
  long long answers_dropped_ = 0;  // answers that could not be stored
  std::function<void()> on_failure_;
  kumcat_vault rec_{};
};

}  // namespace kscan

#endif
