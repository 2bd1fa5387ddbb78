// A host storage for the tests: folders held in memory, listed page by page
// through the public kumcat_storage record with decimal-offset cursors, and
// told to misbehave in each of the ways a real storage might.
#ifndef KU_TEST_HOST_STORAGE_H
#define KU_TEST_HOST_STORAGE_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kumcat.h"

namespace hoststore {

struct Entry {
  std::string name;
  bool null_name = false;
  int32_t is_folder = 0;
  uint32_t fields = KUMCAT_ENTRY_SIZE;
  int64_t size = 1;
  int32_t year = 0;
  bool has_title = false;
  std::string title;
  bool has_id = false;
  std::string id;
};

inline Entry file(const std::string& name, int64_t size = 1) {
  Entry e;
  e.name = name;
  e.size = size;
  return e;
}
inline Entry folder(const std::string& name) {
  Entry e;
  e.name = name;
  e.is_folder = 1;
  e.fields = 0;
  return e;
}

// What a page does wrong, from the page given by bad_page (0 = the first).
enum Breach { NONE, WRITE_PAST_NAME, WRITE_PAST_SIZE, OVER_COUNT, MORE_NO_CURSOR, MORE_EMPTY_CURSOR, SAME_CURSOR };

struct TreeHost {
  std::map<std::string, std::vector<Entry>> folders;  // folder path -> entries
  std::set<std::string> unreadable;                  // at their first page
  std::map<std::string, int> unreadable_at;           // folder -> page index
  int32_t open_rc = 0;
  int32_t list_rc = 0;  // non-zero: every list fails with it
  bool watch_cancel = true;  // return early once the page's cancel flag is up
  Breach breach = NONE;
  int bad_page = 0;
  // Runs at the start of every list call (may change page->cap's view,
  // call back into the library, and so on).
  std::function<void(const char* path, kumcat_storage_page* page)> on_list;

  int opens = 0, closes = 0, lists = 0;
  size_t max_cap = 0;
  std::vector<std::string> cursors;  // "<path> <cursor or NULL>" per call
  std::string opened_with;
  std::string next;  // the cursor handed back, valid until the next call

  kumcat_storage record() {
    kumcat_storage s;
    memset(&s, 0, sizeof s);
    s.struct_size = KUMCAT_STORAGE_V1_SIZE;
    s.ctx = this;
    s.open = &TreeHost::open;
    s.list = &TreeHost::list;
    s.close = &TreeHost::close;
    return s;
  }

  static int32_t open(void* ctx, const char* cfg) {
    TreeHost* h = static_cast<TreeHost*>(ctx);
    h->opens++;
    h->opened_with = cfg ? cfg : "(null)";
    return h->open_rc;
  }
  static void close(void* ctx) { static_cast<TreeHost*>(ctx)->closes++; }

  static void fill(kumcat_storage_entry* d, const Entry& e) {
    d->name = e.null_name ? nullptr : e.name.c_str();
    d->is_folder = e.is_folder;
    d->fields = e.fields;
    d->size = e.size;
    d->year = e.year;
    d->title = e.has_title ? e.title.c_str() : nullptr;
    d->backend_id = e.has_id ? e.id.c_str() : nullptr;
  }

  static int32_t list(void* ctx, const char* path, kumcat_storage_page* page) {
    TreeHost* h = static_cast<TreeHost*>(ctx);
    h->lists++;
    h->cursors.push_back(std::string(path) + " " + (page->cursor ? page->cursor : "NULL"));
    if (page->cap > h->max_cap) h->max_cap = page->cap;
    if (h->on_list) h->on_list(path, page);
    if (h->list_rc) return h->list_rc;
    auto f = h->folders.find(path);
    if (f == h->folders.end()) return 77;
    const size_t off = page->cursor ? strtoull(page->cursor, nullptr, 10) : 0;
    const int page_no = page->cap ? (int)(off / page->cap) : 0;
    if (h->unreadable.count(path)) return KUMCAT_STORAGE_UNREADABLE;
    auto u = h->unreadable_at.find(path);
    if (u != h->unreadable_at.end() && u->second == page_no) return KUMCAT_STORAGE_UNREADABLE;
    const std::vector<Entry>& all = f->second;
    size_t n = 0;
    for (size_t i = off; i < all.size() && n < page->cap; ++i, ++n) {
      if (h->watch_cancel && page->cancel && __atomic_load_n(page->cancel, __ATOMIC_RELAXED)) return 9;
      fill(&page->entries[n], all[i]);
    }
    page->count = n;
    page->more = off + n < all.size();
    h->next = std::to_string(off + n);
    page->next_cursor = h->next.c_str();
    if (h->breach != NONE && page_no >= h->bad_page) h->misbehave(page);
    return KUMCAT_STORAGE_OK;
  }

  void misbehave(kumcat_storage_page* page) {
    switch (breach) {
      case WRITE_PAST_NAME:
        page->entries[page->cap].name = "extra.mkv";
        break;
      case WRITE_PAST_SIZE:
        page->entries[page->cap + 15].size = 3;
        break;
      case OVER_COUNT:
        page->count = page->cap + 1;
        break;
      case MORE_NO_CURSOR:
        page->more = 1;
        page->next_cursor = nullptr;
        break;
      case MORE_EMPTY_CURSOR:
        page->more = 1;
        page->next_cursor = "";
        break;
      case SAME_CURSOR:
        page->more = 1;
        next = page->cursor ? page->cursor : "0";
        page->next_cursor = next.c_str();
        break;
      case NONE:
        break;
    }
  }
};

}  // namespace hoststore

#endif
