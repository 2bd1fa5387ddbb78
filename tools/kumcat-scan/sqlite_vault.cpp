#include "sqlite_vault.h"

#include <kumcat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "json_doc.h"
#include "ku_toolkit.h"

namespace kscan {

namespace {

// Steps a statement that returns no rows and resets it.
int run(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rc;
}

}  // namespace

bool hash_key_of(const std::string& prefix, const char* key, size_t len) {
  if (len <= prefix.size() || memcmp(key, prefix.data(), prefix.size()) != 0) return false;
  for (size_t i = prefix.size(); i < len; i++)
    if (key[i] < '0' || key[i] > '9') return false;
  return true;
}

SqliteVault::~SqliteVault() { close(); }

// The connection's settings and the tables, made when missing.
bool SqliteVault::set_up(std::string* why) {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  // WAL with synchronous=NORMAL: a killed program leaves every committed
  // group intact and the database consistent; a commit writes the log
  // without waiting for the disk, which syncs at checkpoints.
  static const char* const kSetup[] = {
      // Pages of 16 KiB for a new vault: a group commit writes fewer, larger
      // pages (an existing vault keeps its own size).
      "PRAGMA page_size=16384",
      "PRAGMA journal_mode=WAL",
      "PRAGMA synchronous=NORMAL",
      // Record keys are hashes, so a large scan writes all over the key
      // index: a page cache of up to 64 MiB keeps that from turning into
      // disk reads.
      "PRAGMA cache_size=-65536",
      // The log is emptied at each checkpoint; keep its file from staying
      // at the size of the largest group.
      "PRAGMA journal_size_limit=67108864",
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS answer_cache (url TEXT PRIMARY KEY NOT NULL, status INTEGER NOT NULL, "
      "body BLOB NOT NULL, stored_at INTEGER NOT NULL, max_age INTEGER)",
  };
  for (const char* sql : kSetup) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      *why = msg ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return false;
    }
  }
  return true;
}

// The database file may not grow beyond max_bytes (0: no cap): a write
// that needs more fails as on a full disk.
bool SqliteVault::cap_size(long long max_bytes, std::string* why) {
  if (max_bytes <= 0) return true;
  sqlite3_stmt* ps = nullptr;
  long long page = 4096;
  if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &ps, nullptr) == SQLITE_OK && sqlite3_step(ps) == SQLITE_ROW)
    page = std::max(512LL, static_cast<long long>(sqlite3_column_int64(ps, 0)));
  sqlite3_finalize(ps);
  std::string sql = "PRAGMA max_page_count=" + std::to_string(std::max(1LL, max_bytes / page));
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

bool SqliteVault::prepare_statements(std::string* why) {
  struct {
    sqlite3_stmt** st;
    const char* sql;
  } const stmts[] = {
      {&get_, "SELECT value FROM kv WHERE key = ?1"},
      {&set_, "INSERT INTO kv (key, value) VALUES (?1, ?2) "
              "ON CONFLICT (key) DO UPDATE SET value = excluded.value"},
      {&search_, "SELECT key FROM kv WHERE key >= ?1 ORDER BY key"},
      {&begin_, "BEGIN IMMEDIATE"},
      {&begin_read_, "BEGIN DEFERRED"},
      {&commit_, "COMMIT"},
      {&rollback_, "ROLLBACK"},
      {&answer_get_, "SELECT status, body, stored_at, max_age FROM answer_cache WHERE url = ?1"},
      {&answer_set_, "INSERT INTO answer_cache (url, status, body, stored_at, max_age) VALUES (?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT (url) DO UPDATE SET status = excluded.status, body = excluded.body, "
                     "stored_at = excluded.stored_at, max_age = excluded.max_age"},
      {&answer_del_, "DELETE FROM answer_cache WHERE url = ?1"},
      {&answer_prune_, "DELETE FROM answer_cache WHERE stored_at > ?2 OR stored_at + MIN(COALESCE(max_age, ?1), ?3) <= ?2"},
      {&answer_clear_, "DELETE FROM answer_cache"},
  };
  for (const auto& s : stmts) {
    if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK) {
      *why = sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

bool SqliteVault::open(const std::string& path, long long max_bytes, std::string* why) {
  const char* name = path.empty() ? ":memory:" : path.c_str();
  int rc = sqlite3_open_v2(name, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    return false;
  }
  // SQLite opens a file it may not write read-only without a word; every
  // write would then fail. Refuse it here instead.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    *why = "the file is read-only";
    close();
    return false;
  }
  if (!set_up(why) || !cap_size(max_bytes, why) || !prepare_statements(why)) {
    close();
    return false;
  }
  rec_.struct_size = sizeof rec_;
  rec_.ctx = this;
  rec_.get = get_cb;
  rec_.set = set_cb;
  rec_.search_keys = search_cb;
  rec_.free_fn = nullptr;
  return true;
}

void SqliteVault::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return;
  // A group that was never flushed is dropped here.
  end_read_locked();
  for (sqlite3_stmt** st : {&get_, &set_, &search_, &begin_, &begin_read_, &commit_, &rollback_, &answer_get_, &answer_set_,
                            &answer_del_, &answer_prune_, &answer_clear_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
  group_.clear();
  group_index_.clear();
  answers_.clear();
  answer_index_.clear();
}

// ---- Transactions ----------------------------------------------------------

void SqliteVault::begin_read_locked() {
  auto now = std::chrono::steady_clock::now();
  if (reading_ && now - read_started_ < std::chrono::milliseconds(kReadMillis)) return;
  end_read_locked();
  if (run(begin_read_) == SQLITE_DONE) {
    reading_ = true;
    read_started_ = now;
  }
}

void SqliteVault::end_read_locked() {
  if (!reading_) return;
  reading_ = false;
  run(commit_);
  if (db_ && !sqlite3_get_autocommit(db_)) run(rollback_);
}


bool SqliteVault::group_due_locked() const {
  if (group_.empty() && answers_.empty()) return false;
  if (group_.size() >= kGroupWrites || answers_.size() >= kGroupWrites) return true;
  return std::chrono::steady_clock::now() - group_started_ >= std::chrono::milliseconds(kGroupMillis);
}

void SqliteVault::note_group_start_locked() {
  if (group_.empty() && answers_.empty()) group_started_ = std::chrono::steady_clock::now();
}

void SqliteVault::note_failure_locked(const char* what) {
  failed_ = true;
  if (failure_.empty()) failure_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "the vault is closed");
}

void SqliteVault::lose_group_locked(const std::string& why) {
  failed_ = true;
  group_lost_ = true;
  if (failure_.empty()) failure_ = "vault commit: " + why;
  for (const Write& w : group_) {
    if (w.key.find("_" KUMCAT_RECORD_KEY_PREFIX) == std::string::npos) continue;
    std::string item;
    not_stored_.push_back(media_record_key(w.value, &item) && !item.empty() ? item : w.key);
  }
  if (on_failure_) on_failure_();
}

// The open group's records in one transaction. A transaction that fails is
// rolled back whole; *full tells that the database had no room for it.
bool SqliteVault::commit_records_locked(bool* full, std::string* why) {
  *full = false;
  if (group_.empty()) return true;
  // Keys in order, so the inserts walk the key index from one end to the
  // other instead of jumping around it.
  std::vector<const Write*> order;
  order.reserve(group_.size());
  for (const Write& w : group_) order.push_back(&w);
  std::sort(order.begin(), order.end(), [](const Write* a, const Write* b) { return a->key < b->key; });

  bool ok = run(begin_) == SQLITE_DONE;
  for (size_t i = 0; ok && i < order.size(); i++) {
    const Write& w = *order[i];
    sqlite3_bind_text(set_, 1, w.key.data(), static_cast<int>(w.key.size()), SQLITE_STATIC);
    sqlite3_bind_text(set_, 2, w.value.data(), static_cast<int>(w.value.size()), SQLITE_STATIC);
    ok = run(set_) == SQLITE_DONE;
  }
  if (ok) ok = run(commit_) == SQLITE_DONE;
  if (!ok) {
    *full = (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_FULL;
    *why = sqlite3_errmsg(db_);
    // A failed statement or COMMIT may leave the transaction open, or SQLite
    // may have rolled it back already; either way none of it is stored.
    if (!sqlite3_get_autocommit(db_)) run(rollback_);
  }
  return ok;
}

// The open group's kept and erased answers, and with prune the stale ones
// dropped, in a transaction of their own: an answer never costs a record
// its room, and answers that cannot be stored are dropped (the next run
// asks again), which is no vault failure.
void SqliteVault::commit_answers_locked(bool prune) {
  if (answers_.empty() && !prune) return;
  bool ok = run(begin_) == SQLITE_DONE;
  for (size_t i = 0; ok && i < answers_.size(); i++) {
    const AnswerOp& op = answers_[i];
    if (op.erase) {
      sqlite3_bind_text(answer_del_, 1, op.url.data(), static_cast<int>(op.url.size()), SQLITE_STATIC);
      ok = run(answer_del_) == SQLITE_DONE;
    } else {
      sqlite3_bind_text(answer_set_, 1, op.url.data(), static_cast<int>(op.url.size()), SQLITE_STATIC);
      sqlite3_bind_int64(answer_set_, 2, op.answer.status);
      sqlite3_bind_blob(answer_set_, 3, op.answer.body.data(), static_cast<int>(op.answer.body.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(answer_set_, 4, op.answer.stored_at);
      if (op.answer.max_age >= 0)
        sqlite3_bind_int64(answer_set_, 5, op.answer.max_age);
      else
        sqlite3_bind_null(answer_set_, 5);
      ok = run(answer_set_) == SQLITE_DONE;
    }
  }
  if (ok && prune) {
    sqlite3_bind_int64(answer_prune_, 1, prune_ttl_);
    sqlite3_bind_int64(answer_prune_, 2, static_cast<long long>(time(nullptr)));
    sqlite3_bind_int64(answer_prune_, 3, kMaxServerAge);
    ok = run(answer_prune_) == SQLITE_DONE;
  }
  if (ok) ok = run(commit_) == SQLITE_DONE;
  if (!ok && !sqlite3_get_autocommit(db_)) run(rollback_);
  if (!ok) answers_dropped_ += static_cast<long long>(answers_.size());
}

// Empties the answer cache, in its own transaction; true when it held any.
bool SqliteVault::drop_answers_locked() {
  bool ok = run(begin_) == SQLITE_DONE && run(answer_clear_) == SQLITE_DONE;
  bool any = ok && sqlite3_changes(db_) > 0;
  if (ok) ok = run(commit_) == SQLITE_DONE;
  if (!ok && !sqlite3_get_autocommit(db_)) run(rollback_);
  return ok && any;
}

bool SqliteVault::commit_locked(bool final_flush) {
  if (!db_) return group_.empty() && answers_.empty();
  bool prune = final_flush && prune_ttl_ > 0;
  if (group_.empty() && answers_.empty() && !prune) return true;
  if (group_lost_) {
    // Nothing is written after a lost group: it would only be lost too.
    clear_group_locked();
    return false;
  }
  end_read_locked();
  bool full = false;
  std::string why;
  bool ok = commit_records_locked(&full, &why);
  // The records come first: when they do not fit, the kept answers go to
  // make room (their pages are reused), and the records are tried again.
  if (!ok && full && drop_answers_locked()) ok = commit_records_locked(&full, &why);
  if (!ok) {
    lose_group_locked(why);
  } else {
    commit_answers_locked(prune);
  }
  clear_group_locked();
  return ok;
}

void SqliteVault::clear_group_locked() {
  group_.clear();
  group_index_.clear();
  answers_.clear();
  answer_index_.clear();
}

bool SqliteVault::flush() {
  std::lock_guard<std::mutex> g(mu_);
  end_read_locked();
  return commit_locked(true) && !group_lost_;
}

void SqliteVault::flush_if_due() {
  std::lock_guard<std::mutex> g(mu_);
  if (group_due_locked()) commit_locked(false);
  end_read_locked();
}

bool SqliteVault::prune_records(const std::string& prefix,
                                const std::function<bool(const std::string&, const std::string&)>& stale,
                                bool dry_run, std::vector<std::string>* picked, std::string* why) {
  picked->clear();
  if (!flush()) {
    *why = "the last records could not be stored";
    return false;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) {
    *why = "no vault";
    return false;
  }
  end_read_locked();
  if (run(begin_) != SQLITE_DONE) {
    *why = sqlite3_errmsg(db_);
    return false;
  }
  // Keys sort bytewise, so every key with the prefix follows it directly.
  sqlite3_stmt* rows = nullptr;
  bool ok = sqlite3_prepare_v2(db_, "SELECT key, value FROM kv WHERE key >= ?1 ORDER BY key", -1, &rows,
                               nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  if (ok) sqlite3_bind_text(rows, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_STATIC);
  while (ok && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
    const char* k = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
    size_t len = static_cast<size_t>(sqlite3_column_bytes(rows, 0));
    if (!k || len < prefix.size() || memcmp(k, prefix.data(), prefix.size()) != 0) break;
    if (!hash_key_of(prefix, k, len)) continue;
    std::string key(k, len);
    const char* v = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
    std::string value(v ? v : "", v ? static_cast<size_t>(sqlite3_column_bytes(rows, 1)) : 0);
    if (stale(key, value)) picked->push_back(std::move(key));
  }
  ok = ok && (rc == SQLITE_ROW || rc == SQLITE_DONE);
  sqlite3_finalize(rows);
  sqlite3_stmt* del = nullptr;
  if (ok && !dry_run) ok = sqlite3_prepare_v2(db_, "DELETE FROM kv WHERE key = ?1", -1, &del, nullptr) == SQLITE_OK;
  for (size_t i = 0; ok && !dry_run && i < picked->size(); i++) {
    sqlite3_bind_text(del, 1, (*picked)[i].data(), static_cast<int>((*picked)[i].size()), SQLITE_STATIC);
    ok = run(del) == SQLITE_DONE;
  }
  sqlite3_finalize(del);
  if (ok) ok = run(dry_run ? rollback_ : commit_) == SQLITE_DONE;
  if (!ok) {
    *why = sqlite3_errmsg(db_);
    if (!sqlite3_get_autocommit(db_)) run(rollback_);
    picked->clear();
    return false;
  }
  return true;
}

bool SqliteVault::failed() const {
  std::lock_guard<std::mutex> g(mu_);
  return failed_;
}

std::string SqliteVault::failure() const {
  std::lock_guard<std::mutex> g(mu_);
  return failure_;
}

std::vector<std::string> SqliteVault::not_stored() const {
  std::lock_guard<std::mutex> g(mu_);
  return not_stored_;
}

// ---- The vault record ------------------------------------------------------

int32_t SqliteVault::get(const char* key, char** out_value) {
  std::lock_guard<std::mutex> g(mu_);
  *out_value = nullptr;
  if (!db_ || !key) return -1;
  auto hit = group_index_.find(key);
  if (hit != group_index_.end()) {
    const std::string& v = group_[hit->second].value;
    *out_value = ku_strndup(v.data(), v.size());
    return *out_value ? 0 : -1;
  }
  begin_read_locked();
  sqlite3_bind_text(get_, 1, key, -1, SQLITE_STATIC);
  int rc = sqlite3_step(get_);
  int32_t result;
  if (rc == SQLITE_ROW) {
    const unsigned char* v = sqlite3_column_text(get_, 0);
    int n = sqlite3_column_bytes(get_, 0);
    *out_value = v ? ku_strndup(reinterpret_cast<const char*>(v), static_cast<size_t>(n)) : nullptr;
    result = v && !*out_value ? -1 : 0;
  } else if (rc == SQLITE_DONE) {
    result = 1;
  } else {
    note_failure_locked("vault read");
    result = -1;
  }
  sqlite3_reset(get_);
  sqlite3_clear_bindings(get_);
  return result;
}

int32_t SqliteVault::set(const char* key, const char* value) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_ || !key) return -1;
  if (group_due_locked()) commit_locked(false);
  // After a lost group the scan is being stopped; this write is refused, so
  // the library reports the file as not stored.
  if (group_lost_) return -1;
  note_group_start_locked();
  auto hit = group_index_.find(key);
  if (hit != group_index_.end()) {
    group_[hit->second].value = value ? value : "";
  } else {
    group_index_.emplace(key, group_.size());
    group_.push_back({key, value ? value : ""});
  }
  return 0;
}

int32_t SqliteVault::search(const char* prefix, char*** out_keys, size_t* out_count) {
  std::lock_guard<std::mutex> g(mu_);
  *out_keys = nullptr;
  *out_count = 0;
  if (!db_ || !prefix) return -1;
  size_t plen = strlen(prefix);
  std::vector<std::string> found;
  begin_read_locked();
  // Keys sort bytewise, so every key with the prefix follows it directly.
  sqlite3_bind_text(search_, 1, prefix, -1, SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(search_)) == SQLITE_ROW) {
    const unsigned char* k = sqlite3_column_text(search_, 0);
    size_t len = static_cast<size_t>(sqlite3_column_bytes(search_, 0));
    if (!k || len < plen || memcmp(k, prefix, plen) != 0) break;
    found.emplace_back(reinterpret_cast<const char*>(k), len);
  }
  bool failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
  sqlite3_reset(search_);
  sqlite3_clear_bindings(search_);
  if (failed) {
    note_failure_locked("vault search");
    return -1;
  }
  size_t stored = found.size();
  for (const Write& w : group_)
    if (w.key.compare(0, plen, prefix) == 0) found.push_back(w.key);
  if (found.size() > stored) {
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
  }
  if (found.empty()) return 0;
  char** keys = static_cast<char**>(calloc(found.size(), sizeof *keys));
  if (!keys) return -1;
  for (size_t i = 0; i < found.size(); i++) {
    if (!(keys[i] = ku_strndup(found[i].data(), found[i].size()))) {
      for (size_t k = 0; k < i; k++) free(keys[k]);
      free(keys);
      return -1;
    }
  }
  *out_keys = keys;
  *out_count = found.size();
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

// ---- Kept answers ----------------------------------------------------------

bool SqliteVault::find_answer(const std::string& url, CachedAnswer* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return false;
  auto hit = answer_index_.find(url);
  if (hit != answer_index_.end()) {
    if (answers_[hit->second].erase) return false;
    *out = answers_[hit->second].answer;
    return true;
  }
  begin_read_locked();
  sqlite3_bind_text(answer_get_, 1, url.data(), static_cast<int>(url.size()), SQLITE_STATIC);
  bool found = false;
  int rc = sqlite3_step(answer_get_);
  if (rc == SQLITE_ROW) {
    out->status = static_cast<long>(sqlite3_column_int64(answer_get_, 0));
    const void* body = sqlite3_column_blob(answer_get_, 1);
    out->body.assign(body ? static_cast<const char*>(body) : "",
                     static_cast<size_t>(sqlite3_column_bytes(answer_get_, 1)));
    out->stored_at = sqlite3_column_int64(answer_get_, 2);
    out->max_age = sqlite3_column_type(answer_get_, 3) == SQLITE_NULL ? -1 : sqlite3_column_int64(answer_get_, 3);
    found = true;
  }
  // A failed read of the cache is no vault failure: the answer is fetched.
  sqlite3_reset(answer_get_);
  sqlite3_clear_bindings(answer_get_);
  return found;
}

void SqliteVault::keep_answer(const std::string& url, const CachedAnswer& a) { note_answer(url, false, a); }

void SqliteVault::forget_answer(const std::string& url) { note_answer(url, true, CachedAnswer{}); }

// Records an answer to keep or to erase at the next commit; a later note for
// the same URL replaces the earlier one.
void SqliteVault::note_answer(const std::string& url, bool erase, const CachedAnswer& a) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_ || group_lost_) return;
  note_group_start_locked();
  auto hit = answer_index_.find(url);
  if (hit != answer_index_.end()) {
    answers_[hit->second].erase = erase;
    answers_[hit->second].answer = a;
  } else {
    answer_index_.emplace(url, answers_.size());
    answers_.push_back({url, erase, a});
  }
}

}  // namespace kscan
