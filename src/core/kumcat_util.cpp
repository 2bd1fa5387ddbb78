// Result-code texts, last error, warnings, log relay, the growable buffer, the
// shared texts and stores handed to readers, and the per-file results table.
#include <stdio.h>
#include <string.h>

#include <new>

#include "ku_state.h"

namespace {

const char* const k_code_text[] = {
    "OK",
    "transport failure",
    "HTTP error",
    "matcher unavailable (500-class) \xE2\x80\x94 scan halted, NOT unmatched",
    "no IMDb match for this name",
    "vault backend failure",
    "folder walk exceeded max depth",
    "cycle detected in folder graph",
    "scan cancelled",
    "writes are not armed (call kumcat_arm_writes(1))",
    "no IO backend installed",
    "no storage backend installed",
    "no metadata vault installed",
    "invalid argument",
    "out of memory",
};

// Longest prefix of the first len bytes of s that does not end inside a
// multi-byte character: when the last character that begins before len is
// not whole within them (or is no well-formed character), the prefix stops
// before it. The bytes at len and after may be read up to a zero byte.
size_t utf8_safe_len(const char* s, size_t len) {
  size_t p = len;
  int back = 0;
  while (p > 0 && back < 3 && (static_cast<unsigned char>(s[p - 1]) & 0xC0) == 0x80) {
    --p;
    ++back;
  }
  if (p == 0) return len;
  const unsigned char* lead = reinterpret_cast<const unsigned char*>(s) + (p - 1);
  if (*lead < 0xC0) return len;  // ASCII or a stray continuation byte: no cut needed
  const size_t whole = ku_utf8_char_len(lead);
  return whole == 0 || (p - 1) + whole > len ? p - 1 : len;
}

// Formats into buf (size bytes); a longer text is cut at the last complete
// UTF-8 character that fits.
void format_cut(char* buf, size_t size, const char* fmt, va_list ap) {
  int n = vsnprintf(buf, size, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
    return;
  }
  if (static_cast<size_t>(n) >= size) ku_utf8_trim(buf, size - 1);
}


kumcat_counters s_last_counters;
int64_t s_left_out[KU_LEFT_OUT_N];

ku_store* store_new() {
  void* mem = ku_calloc(1, sizeof(ku_store));
  if (!mem) return nullptr;
  ku_store* st = new (mem) ku_store();
  st->refs.store(1, std::memory_order_relaxed);
  st->kind = KU_SHARED_STORE;
  return st;
}

void store_free(ku_store* st) {
  if (st->blocks) {
    while (st->blocks) {
      char* next;
      memcpy(&next, st->blocks, sizeof next);
      ku_free(st->blocks);
      st->blocks = next;
    }
  } else {
    for (int32_t i = 0; i < st->items.n; ++i) ku_free(st->items.at(i));
  }
  ku_free(st->key_slots);
  st->items.free_chunks();
  st->marks.free_chunks();
  st->~ku_store();
  ku_free(st);
}

// A text of one reference with room for n bytes and a NUL.
ku_text* text_alloc(size_t n) {
  if (n > SIZE_MAX - sizeof(ku_text) - 1) return nullptr;
  void* mem = ku_malloc(sizeof(ku_text) + n + 1);
  if (!mem) return nullptr;
  ku_text* t = new (mem) ku_text();
  t->refs.store(1, std::memory_order_relaxed);
  t->kind = KU_SHARED_TEXT;
  t->room = n;
  return t;
}

char* text_chars(ku_text* t) { return reinterpret_cast<char*>(t + 1); }

// The slots of the calling thread; released when the thread exits.
struct held_table {
  ku_shared* slot[KU_SLOT_COUNT] = {};
  void release_all() {
    for (ku_shared*& p : slot) {
      ku_unref(p);
      p = nullptr;
    }
  }
  ~held_table() { release_all(); }
};
thread_local held_table t_held;

}  // namespace

// ---- Shared texts and stores ----------------------------------------------

void ku_ref(ku_shared* p) {
  if (p) p->refs.fetch_add(1, std::memory_order_relaxed);
}

void ku_unref(ku_shared* p) {
  if (!p || p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (p->kind == KU_SHARED_STORE) {
    store_free(static_cast<ku_store*>(p));
  } else {
    ku_text* t = static_cast<ku_text*>(p);
    t->~ku_text();
    ku_free(t);
  }
}

ku_text* ku_text_new(const char* s, size_t n, size_t room) {
  ku_text* t = text_alloc(room > n ? room : n);
  if (!t) return nullptr;
  if (n) memcpy(text_chars(t), s, n);
  text_chars(t)[n] = '\0';
  return t;
}

bool ku_text_rewrite_locked(ku_text* t, const char* s, size_t n) {
  // A reader takes its reference under the lock and drops it when it is done
  // with the text (acquire: its reads of the old value come before this
  // write).
  if (!t || t->room < n || t->refs.load(std::memory_order_acquire) != 1) return false;
  if (n) memcpy(text_chars(t), s, n);
  text_chars(t)[n] = '\0';
  return true;
}

ku_shared* ku_hold_locked(ku_slot slot, ku_shared* obj) {
  ku_shared*& cur = t_held.slot[slot];
  if (cur == obj) return nullptr;  // already held: its reference stays
  ku_ref(obj);
  ku_shared* old = cur;
  cur = obj;
  return old;
}

void ku_release_held(void) { t_held.release_all(); }

const char* ku_errstr(int32_t code) {
  if (code <= 0 && code >= -14) return k_code_text[-code];
  return "unknown error";
}

size_t ku_utf8_trim(char* buf, size_t len) {
  size_t keep = utf8_safe_len(buf, len);
  buf[keep] = '\0';
  return keep;
}

int ku_utf8_prec(const char* s, int max) {
  if (!s || max <= 0) return 0;
  size_t len = strnlen(s, static_cast<size_t>(max) + 1);
  if (len <= static_cast<size_t>(max)) return static_cast<int>(len);
  return static_cast<int>(utf8_safe_len(s, static_cast<size_t>(max)));
}

namespace {

KU_COLD void set_error_v(const char* fmt, va_list ap) {
  char buf[1024];
  format_cut(buf, sizeof buf, fmt, ap);
  ku_text* copy = ku_text_new(buf, strlen(buf));
  ku_text* old;
  {
    ku_guard g;
    old = kumcat_state.last_error;
    kumcat_state.last_error = copy;
  }
  ku_unref(old);
}

}  // namespace

void ku_set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
}

int32_t ku_fail(int32_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
  return code;
}

int32_t ku_check_armed(int32_t armed, const char* tail) {
  if (armed) return KUMCAT_OK;
  return ku_fail(KUMCAT_ERR_NOT_ARMED, "%s%s", ku_errstr(KUMCAT_ERR_NOT_ARMED), tail ? tail : "");
}

void ku_add_warning(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  format_cut(buf, sizeof buf, fmt, ap);
  va_end(ap);
  char* copy = ku_strdup(buf);
  if (!copy) return;
  {
    ku_guard g;
    ku_store*& w = kumcat_state.warnings;
    if (!w) w = store_new();
    if (w && w->items.reserve_next()) {
      w->items.push(copy);
      return;
    }
  }
  ku_free(copy);  // dropped: no room for it
}

void ku_log(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  format_cut(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ku_lock();
  kumcat_log_fn cb = kumcat_state.logger;
  void* ud = kumcat_state.logger_ud;
  ku_unlock();
  if (cb) cb(buf, ud);
}

// ---- Growable buffer ----------------------------------------------------

int32_t ku_buf_add(kubuf* b, const char* s, size_t n) {
  if (!b) return -1;
  if (!s || n == 0) {
    if (!b->p) {
      b->p = static_cast<char*>(ku_malloc(8));
      if (!b->p) {
        b->cap = 0;
        return -1;
      }
      b->cap = 8;
    }
    b->p[0] = '\0';
    b->n = 0;
    return 0;
  }
  if (n > SIZE_MAX - b->n - 1) return -1;
  size_t need = n + b->n + 1;
  if (need > b->cap) {
    size_t ncap = b->cap ? b->cap : 256;
    while (ncap < need) {
      if (ncap > SIZE_MAX / 2) {
        ncap = need;
        break;
      }
      ncap *= 2;
    }
    char* grown = static_cast<char*>(ku_realloc(b->p, ncap));
    if (!grown) return -1;
    b->p = grown;
    b->cap = ncap;
  }
  memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = '\0';
  return 0;
}

int32_t ku_buf_adds(kubuf* b, const char* s) { return ku_buf_add(b, s, s ? strlen(s) : 0); }

void ku_buf_free(kubuf* b) {
  if (!b) return;
  ku_free(b->p);
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
}

// ---- JSON reading -------------------------------------------------------

yyjson_doc* ku_json_reader::read(const char* text, size_t len, bool* oom) {
  *oom = false;
  yyjson_doc_free(doc_);
  doc_ = nullptr;
  if (!text) return nullptr;
  yyjson_alc pool;
  const yyjson_alc* alc = ku_json_alc();
  // Builds that count allocations read through the shim, so that every
  // failure path of a read is reached.
  if (!alc) {
    const size_t need = yyjson_read_max_memory_usage(len, 0);
    if (need != 0 && need <= sizeof pool_ && yyjson_alc_pool_init(&pool, pool_, sizeof pool_)) alc = &pool;
  }
  yyjson_read_err err;
  memset(&err, 0, sizeof err);
  doc_ = yyjson_read_opts(const_cast<char*>(text), len, 0, alc, &err);
  if (!doc_ && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) *oom = true;
  return doc_;
}

// ---- Results table ------------------------------------------------------

int32_t ku_result_add(const kumcat_result_rec* r) {
  if (!r) return -1;
  const char* key = r->key ? r->key : "";
  const char* path = r->path ? r->path : "";
  const char* imdb = r->imdb_id ? r->imdb_id : "";
  return ku_result_add_n(key, strlen(key), path, strlen(path), imdb, strlen(imdb), r->outcome, r->season,
                         r->episode, r->kind);
}

namespace {

// Results are carved from blocks of this size (a larger result gets a block
// of its own).
constexpr size_t kResultBlock = 65536;

// Room for n bytes (a multiple of 4) in the store's newest block, or a new
// block; null out of memory. Lock held.
char* carve_locked(ku_store* st, size_t n) {
  const size_t start = sizeof(char*);  // the link to the block before
  if (!st->blocks || st->block_size - st->block_used < n) {
    const size_t size = n > kResultBlock - start ? start + n : kResultBlock;
    char* b = static_cast<char*>(ku_malloc(size));
    if (!b) return nullptr;
    memcpy(b, &st->blocks, sizeof st->blocks);
    st->blocks = b;
    st->block_used = start;
    st->block_size = size;
    st->last_imdb = nullptr;  // ids are shared within a block only
  }
  char* p = st->blocks + st->block_used;
  st->block_used += n;
  return p;
}

// ---- The results by item key ----

// The slot bits above the index bits hold the high bits of the key's hash,
// so most probes that meet another key end without reading its result.
struct key_slot_bits {
  unsigned shift;  // bits of the index + 1
  uint32_t mask;
  explicit key_slot_bits(size_t cap)
      : shift(static_cast<unsigned>(__builtin_ctzll(static_cast<unsigned long long>(cap)))),
        mask(shift >= 32 ? UINT32_MAX : (uint32_t{1} << shift) - 1) {}
  uint32_t tag(uint32_t hash) const { return shift >= 32 ? 0 : hash >> shift; }
  uint32_t slot(uint32_t hash, uint32_t id1) const { return shift >= 32 ? id1 : (tag(hash) << shift) | id1; }
};

uint32_t key_hash_of(const ku_result_hdr* r) {
  const char* k = ku_result_key(r);
  return ku_result_key_hash(k, strlen(k));
}

void key_place(uint32_t* slots, size_t cap, uint32_t hash, uint32_t id1) {
  const key_slot_bits b(cap);
  size_t i = hash & (cap - 1);
  while (slots[i]) i = (i + 1) & (cap - 1);
  slots[i] = b.slot(hash, id1);
}

// Room in the key index for one more result (lock held): the first call
// makes it (1024 slots or more, placing every result already stored), later
// ones double it when it would be more than half full, placing every result
// again. false out of memory, with the index as it was.
bool key_room_locked(ku_store* st) {
  const size_t n = static_cast<size_t>(st->items.n);
  if (st->key_cap && (n + 1) <= st->key_cap / 2) return true;
  size_t cap = st->key_cap ? st->key_cap * 2 : 1024;
  while (cap / 2 < n + 1 && cap <= SIZE_MAX / (2 * sizeof(uint32_t))) cap *= 2;
  if (cap / 2 < n + 1 || cap > SIZE_MAX / sizeof(uint32_t)) return false;
  uint32_t* slots = static_cast<uint32_t*>(ku_calloc(cap, sizeof(uint32_t)));
  if (!slots) return false;
  for (size_t i = 0; i < n; ++i)
    key_place(slots, cap, key_hash_of(ku_result_entry(st, static_cast<int32_t>(i))), static_cast<uint32_t>(i + 1));
  ku_free(st->key_slots);
  st->key_slots = slots;
  st->key_cap = cap;
  return true;
}

// The earliest result with the key, or null; lock held.
const ku_result_hdr* key_find_locked(const ku_store* st, const char* key, size_t len, uint32_t hash) {
  if (!st || !st->key_cap) return nullptr;
  const key_slot_bits b(st->key_cap);
  for (size_t i = hash & (st->key_cap - 1);; i = (i + 1) & (st->key_cap - 1)) {
    const uint32_t slot = st->key_slots[i];
    if (!slot) return nullptr;
    if ((b.shift >= 32 ? 0 : slot >> b.shift) != b.tag(hash)) continue;
    const ku_result_hdr* r = ku_result_entry(st, static_cast<int32_t>((slot & b.mask) - 1));
    const char* k = ku_result_key(r);
    if (memcmp(k, key, len) == 0 && k[len] == '\0') return r;
  }
}

}  // namespace

uint32_t ku_result_key_hash(const char* key, size_t len) {
  // Eight bytes a step, each folded in with one multiply.
  const uint64_t m = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x6A09E667F3BCC909ull ^ (len * m);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    memcpy(&w, key + i, 8);
    h = (h ^ w) * m;
    h ^= h >> 29;
  }
  if (i < len) {
    uint64_t w = 0;
    memcpy(&w, key + i, len - i);
    h = (h ^ w) * m;
    h ^= h >> 29;
  }
  h *= m;
  return static_cast<uint32_t>(h >> 32);
}

int ku_result_key_taken(const char* key, size_t len, bool risky, uint32_t* hash, bool* hashed, char* name,
                        size_t cap) {
  ku_guard g;
  ku_store*& st = kumcat_state.results;
  if (!st || !st->key_cap) {
    if (!risky) return 0;  // no index yet, and none needed for this key
    if (!st) st = store_new();
    if (!st || !key_room_locked(st)) return -1;
  }
  if (!*hashed) *hash = ku_result_key_hash(key, len);
  *hashed = true;
  const ku_result_hdr* r = key_find_locked(st, key, len, *hash);
  if (!r) return 0;
  const char* path = ku_result_path(r);
  const int keep = ku_utf8_prec(path, static_cast<int>(cap - 1));
  memcpy(name, path, static_cast<size_t>(keep));
  name[keep] = '\0';
  return 1;
}

int32_t ku_result_add_n(const char* key, size_t key_len, const char* path, size_t path_len, const char* imdb,
                        size_t imdb_len, int32_t outcome, int32_t season, int32_t episode, int32_t kind,
                        const uint32_t* key_hash) {
  // The header and the texts are one entry, carved under the lock from the
  // store's blocks and never changed once counted. An id the newest result
  // has too is not stored again: the entry points back at that one.
  const size_t lens[3] = {key_len + 1, path_len + 1, imdb_len + 1};
  if (key_len >= UINT32_MAX / 4 || path_len >= UINT32_MAX / 4 || imdb_len >= UINT32_MAX / 4) return -1;
  if (outcome < 0 || outcome > KUMCAT_OUTCOME_ERROR || kind < KUMCAT_KIND_UNKNOWN || kind > KUMCAT_KIND_SERIES)
    return -1;
  ku_result_hdr hdr;
  hdr.outcome = static_cast<int16_t>(outcome);
  hdr.kind = static_cast<int16_t>(kind);
  hdr.season = season;
  hdr.episode = episode;
  hdr.path_off = static_cast<uint32_t>(lens[0]);
  ku_guard g;
  ku_store*& st = kumcat_state.results;
  if (!st) st = store_new();
  const bool unmatched = outcome == KUMCAT_OUTCOME_UNMATCHED;
  // The index by key exists once a key that another entry of the scan could
  // share has been looked up (ku_result_key_taken); from then on it holds
  // every result.
  const bool indexed = st && st->key_cap;
  if (!st || !st->items.reserve_next() || (unmatched && !st->marks.reserve_next()) || (indexed && !key_room_locked(st)))
    return -1;
  const size_t head = sizeof(ku_result_hdr) + lens[0] + lens[1];
  const size_t whole = (head + lens[2] + 3) & ~static_cast<size_t>(3);
  const size_t shared = (head + 3) & ~static_cast<size_t>(3);
  // Shared only when the entry fits the newest block, which holds that id.
  const bool same_id = st->last_imdb && st->last_imdb_len == imdb_len &&
                       st->block_size - st->block_used >= shared && memcmp(st->last_imdb, imdb, imdb_len) == 0;
  char* block = carve_locked(st, same_id ? shared : whole);
  if (!block) return -1;
  char* k = block + sizeof hdr;
  if (same_id) {
    hdr.imdb_off = static_cast<int32_t>(st->last_imdb - k);  // both in the newest block
  } else {
    hdr.imdb_off = static_cast<int32_t>(lens[0] + lens[1]);
    ku_copy_short(k + hdr.imdb_off, imdb, imdb_len);
    k[hdr.imdb_off + imdb_len] = '\0';
    st->last_imdb = k + hdr.imdb_off;
    st->last_imdb_len = imdb_len;
  }
  new (block) ku_result_hdr(hdr);
  ku_copy_short(k, key, key_len);
  k[key_len] = '\0';
  ku_copy_short(k + hdr.path_off, path, path_len);
  k[hdr.path_off + path_len] = '\0';
  if (unmatched) st->marks.push(st->items.n);
  if (indexed)
    key_place(st->key_slots, st->key_cap, key_hash ? *key_hash : ku_result_key_hash(key, key_len),
              static_cast<uint32_t>(st->items.n) + 1);
  st->items.push(block);
  return 0;
}

void ku_results_clear(void) {
  ku_store* old;
  {
    ku_guard g;
    old = kumcat_state.results;
    kumcat_state.results = nullptr;
  }
  ku_unref(old);
}

void ku_last_counters_copy(kumcat_counters* out) {
  if (out) *out = s_last_counters;
}

void ku_last_counters_store(const kumcat_counters* in) {
  if (in) s_last_counters = *in;
}

void ku_left_out_clear(void) {
  ku_guard g;
  memset(s_left_out, 0, sizeof s_left_out);
}

void ku_left_out_add(int32_t reason) {
  if (reason < 1 || reason >= KU_LEFT_OUT_N) return;
  ku_guard g;
  s_left_out[reason]++;
}

void ku_left_out_copy(int64_t out[KU_LEFT_OUT_N]) { memcpy(out, s_left_out, sizeof s_left_out); }
