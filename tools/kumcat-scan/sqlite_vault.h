// sqlite_vault.h - the metadata vault of kumcat-scan: one SQLite table of
// keys and values. Writes are grouped into transactions of kBatch writes, so
// a large scan does not sync per file and a killed scan loses at most the
// group it was filling.
#ifndef KUMCAT_SCAN_SQLITE_VAULT_H
#define KUMCAT_SCAN_SQLITE_VAULT_H

#include <kumcat.h>
#include <sqlite3.h>

#include <mutex>
#include <string>

namespace kscan {

class SqliteVault {
 public:
  static constexpr int kBatch = 512;

  SqliteVault() = default;
  ~SqliteVault();
  SqliteVault(const SqliteVault&) = delete;
  SqliteVault& operator=(const SqliteVault&) = delete;

  // Opens (creating when needed) the database file, or an in-memory database
  // for an empty path. False with a one-line reason.
  bool open(const std::string& path, std::string* why);
  // Commits the open group. False with a reason when the commit fails.
  bool flush(std::string* why);
  void close();

  // The record to hand to kumcat_set_vault; valid while this object lives.
  const kumcat_vault* record() const { return &rec_; }

  // Direct store used by the program itself (corrections given on the
  // command line). 0 on success.
  int32_t put(const char* key, const char* value);

  // Sticky first failure of a vault call during the scan, or "".
  std::string failure() const;

 private:
  static int32_t get_cb(void* ctx, const char* key, char** out_value);
  static int32_t set_cb(void* ctx, const char* key, const char* value);
  static int32_t search_cb(void* ctx, const char* prefix, char*** out_keys, size_t* out_count);

  int32_t get(const char* key, char** out_value);
  int32_t set(const char* key, const char* value);
  int32_t search(const char* prefix, char*** out_keys, size_t* out_count);
  bool begin_if_needed();
  bool commit_locked();
  void note_failure(const char* what);

  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* search_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  bool in_txn_ = false;
  int pending_ = 0;
  std::string failure_;
  kumcat_vault rec_{};
};

}  // namespace kscan

#endif
