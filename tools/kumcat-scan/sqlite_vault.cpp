#include "sqlite_vault.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kscan {

namespace {

char* dup_bytes(const unsigned char* p, int n) {
  char* s = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!s) return nullptr;
  if (n) memcpy(s, p, static_cast<size_t>(n));
  s[n] = '\0';
  return s;
}

}  // namespace

SqliteVault::~SqliteVault() { close(); }

bool SqliteVault::open(const std::string& path, std::string* why) {
  const char* name = path.empty() ? ":memory:" : path.c_str();
  int rc = sqlite3_open_v2(name, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_extended_result_codes(db_, 1);
  // WAL: a killed writer leaves every committed group intact and the
  // database consistent; NORMAL syncs at checkpoints, not at every commit.
  static const char* const kSetup[] = {
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=NORMAL",
      // Record keys are hashes, so a large scan writes all over the table: a
      // page cache of up to 64 MiB keeps that from turning into disk reads.
      "PRAGMA cache_size=-65536",
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
  };
  for (const char* sql : kSetup) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      *why = msg ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      close();
      return false;
    }
  }
  struct {
    sqlite3_stmt** st;
    const char* sql;
  } const stmts[] = {
      {&get_, "SELECT value FROM kv WHERE key = ?1"},
      {&set_, "INSERT INTO kv (key, value) VALUES (?1, ?2) "
              "ON CONFLICT (key) DO UPDATE SET value = excluded.value"},
      {&search_, "SELECT key FROM kv WHERE key >= ?1 ORDER BY key"},
      {&begin_, "BEGIN IMMEDIATE"},
      {&commit_, "COMMIT"},
  };
  for (const auto& s : stmts) {
    if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK) {
      *why = sqlite3_errmsg(db_);
      close();
      return false;
    }
  }
  rec_.struct_size = sizeof rec_;
  rec_.ctx = this;
  rec_.get = get_cb;
  rec_.set = set_cb;
  rec_.search_keys = search_cb;
  rec_.free_fn = nullptr;
  return true;
}

bool SqliteVault::commit_locked() {
  if (!in_txn_) return true;
  int rc = sqlite3_step(commit_);
  sqlite3_reset(commit_);
  if (rc != SQLITE_DONE) return false;
  in_txn_ = false;
  pending_ = 0;
  return true;
}

bool SqliteVault::flush(std::string* why) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return true;
  if (!commit_locked()) {
    *why = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

void SqliteVault::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return;
  // An open group that was never flushed is rolled back by closing.
  for (sqlite3_stmt** st : {&get_, &set_, &search_, &begin_, &commit_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
  in_txn_ = false;
  pending_ = 0;
}

std::string SqliteVault::failure() const {
  std::lock_guard<std::mutex> g(mu_);
  return failure_;
}

void SqliteVault::note_failure(const char* what) {
  if (failure_.empty()) failure_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "closed");
}

bool SqliteVault::begin_if_needed() {
  if (in_txn_) return true;
  int rc = sqlite3_step(begin_);
  sqlite3_reset(begin_);
  if (rc != SQLITE_DONE) return false;
  in_txn_ = true;
  pending_ = 0;
  return true;
}

int32_t SqliteVault::get(const char* key, char** out_value) {
  std::lock_guard<std::mutex> g(mu_);
  *out_value = nullptr;
  if (!db_ || !key) return -1;
  sqlite3_bind_text(get_, 1, key, -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(get_);
  int32_t result;
  if (rc == SQLITE_ROW) {
    const unsigned char* v = sqlite3_column_text(get_, 0);
    int n = sqlite3_column_bytes(get_, 0);
    *out_value = v ? dup_bytes(v, n) : nullptr;
    result = v && !*out_value ? -1 : 0;
  } else if (rc == SQLITE_DONE) {
    result = 1;
  } else {
    note_failure("vault read");
    result = -1;
  }
  sqlite3_reset(get_);
  sqlite3_clear_bindings(get_);
  return result;
}

int32_t SqliteVault::set(const char* key, const char* value) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_ || !key) return -1;
  if (!begin_if_needed()) {
    note_failure("vault write");
    return -1;
  }
  sqlite3_bind_text(set_, 1, key, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(set_, 2, value ? value : "", -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(set_);
  sqlite3_reset(set_);
  sqlite3_clear_bindings(set_);
  if (rc != SQLITE_DONE) {
    note_failure("vault write");
    return -1;
  }
  if (++pending_ >= kBatch && !commit_locked()) {
    note_failure("vault commit");
    return -1;
  }
  return 0;
}

int32_t SqliteVault::search(const char* prefix, char*** out_keys, size_t* out_count) {
  std::lock_guard<std::mutex> g(mu_);
  *out_keys = nullptr;
  *out_count = 0;
  if (!db_ || !prefix) return -1;
  size_t plen = strlen(prefix);
  char** keys = nullptr;
  size_t n = 0, cap = 0;
  bool failed = false;
  // Keys sort bytewise, so every key with the prefix follows it directly.
  sqlite3_bind_text(search_, 1, prefix, -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(search_)) == SQLITE_ROW) {
    const unsigned char* k = sqlite3_column_text(search_, 0);
    int len = sqlite3_column_bytes(search_, 0);
    if (!k || static_cast<size_t>(len) < plen || memcmp(k, prefix, plen) != 0) break;
    if (n == cap) {
      size_t ncap = cap ? cap * 2 : 64;
      char** grown = static_cast<char**>(realloc(keys, ncap * sizeof *keys));
      if (!grown) {
        failed = true;
        break;
      }
      keys = grown;
      cap = ncap;
    }
    if (!(keys[n] = dup_bytes(k, len))) {
      failed = true;
      break;
    }
    n++;
  }
  if (!failed && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    note_failure("vault search");
    failed = true;
  }
  sqlite3_reset(search_);
  sqlite3_clear_bindings(search_);
  if (failed) {
    for (size_t i = 0; i < n; i++) free(keys[i]);
    free(keys);
    return -1;
  }
  *out_keys = keys;
  *out_count = n;
  return 0;
}

int32_t SqliteVault::put(const char* key, const char* value) { return set(key, value); }

// The library calls these through the vault record; nothing may escape them.
int32_t SqliteVault::get_cb(void* ctx, const char* key, char** out_value) {
  try {
    return static_cast<SqliteVault*>(ctx)->get(key, out_value);
  } catch (...) {
    return -1;
  }
}

int32_t SqliteVault::set_cb(void* ctx, const char* key, const char* value) {
  try {
    return static_cast<SqliteVault*>(ctx)->set(key, value);
  } catch (...) {
    return -1;
  }
}

int32_t SqliteVault::search_cb(void* ctx, const char* prefix, char*** out_keys, size_t* out_count) {
  try {
    return static_cast<SqliteVault*>(ctx)->search(prefix, out_keys, out_count);
  } catch (...) {
    return -1;
  }
}

}  // namespace kscan
