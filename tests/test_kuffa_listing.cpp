// Paged listing: the page contract, rejected entries, owned copies and
// cancellation before, during and after a page.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kuffa_int.h"
#ifdef KUMCAT_FAULT_INJECTION
#include "ku_alloc.h"
#endif

namespace {

// ---- A scripted backend ----------------------------------------------------
using ListFn = std::function<int(const char* path, kuffa_page* page)>;
// s_list is a plain function and cannot carry a test's state, so the script sits in this global.
// When it is empty, a page comes back with no entries and no more to fetch, which is an empty
// folder.
ListFn g_list;
int g_calls;
std::vector<std::string> g_cursors;  // cursor of every call, "(null)" for none
// Adding at the end of a deque does not move the strings already in it, so pointers from c_str()
// stay good. A vector could move them when it grows, and short texts stored inside the string
// object would move along.
std::deque<std::string> g_texts;     // keeps texts handed to the layer alive

// The pointer holds until SetUp clears g_texts for the next test.
const char* keep(const std::string& s) { return g_texts.emplace_back(s).c_str(); }

int s_open(void*, const char*) { return 0; }
// The call and its cursor are recorded before the script runs, so a page that fails or breaks the
// contract is counted too. The cursor is copied, since the layer's pointer need not outlast the
// call.
int s_list(void*, const char* path, kuffa_page* p) {
  g_calls++;
  g_cursors.push_back(p->cursor ? p->cursor : "(null)");
  return g_list ? g_list(path, p) : 0;
}
int s_locator(void*, const char*, char*, size_t) { return KUFFA_ERR_NOT_FOUND; }
void s_close(void*) {}

// The entry's other fields keep what the layer put there. The page's count is not touched: the
// script must set it, or the entry is not part of the page.
void set_entry(kuffa_page* p, size_t i, const std::string& name, const std::string& path, int folder = 0) {
  p->items[i].name = keep(name);
  p->items[i].path = keep(path);
  p->items[i].is_folder = folder;
}

// Serves the files e0..e(n-1) of any folder, at most cap per page; the cursor
// is the decimal offset of the next page.
ListFn serve(size_t n) {
  // n is captured by value because the returned function outlives this call.
  return [n](const char* path, kuffa_page* p) {
    // With serve(7) and a cap of 3 the offsets are 0, 3 and 6. The first page has no cursor and
    // starts at 0.
    size_t off = p->cursor ? std::stoul(p->cursor) : 0;
    while (off < n && p->count < p->cap) {
      set_entry(p, p->count, "e" + std::to_string(off), std::string(path) + "/e" + std::to_string(off));
      p->count++;
      off++;
    }
    // off now points behind the last entry served. In the example it is 3, then 6, then 7, so the
    // third page holds one entry and clears more. A folder that ends exactly at a full page needs
    // no extra empty page.
    p->more = off < n;
    if (p->more) p->next_cursor = keep(std::to_string(off));
    return 0;
  };
}

// Reads the held entries back through the public accessors in index order, so comparing with seq()
// checks count, order and content together.
std::vector<std::string> names() {
  std::vector<std::string> v;
  for (int i = 0; i < kuffa_count(); i++) v.push_back(kuffa_item_name(kuffa_item_at(i)));
  return v;
}

// The range is half open: seq(0, 3) gives e0, e1 and e2.
std::vector<std::string> seq(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; i++) v.push_back("e" + std::to_string(i));
  return v;
}

// The layer keeps its state between calls rather than in a handle, so each test starts and ends
// with a reset, then works with one registered and open backend named "script".
class Listing : public testing::Test {
 protected:
  void SetUp() override {
    kuffa_reset();
    g_list = nullptr;
    g_calls = 0;
    g_cursors.clear();
    g_texts.clear();
    // This struct is gone when SetUp returns, while the tests go on using the backend. What they
    // need from it must have been taken over by the registration.
    kuffa_backend b{};
    b.struct_size = KUFFA_BACKEND_V1_SIZE;
    b.id = "script";
    b.open = s_open;
    b.list = s_list;
    b.locator = s_locator;
    b.close = s_close;
    ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
    ASSERT_EQ(kuffa_open("script", nullptr), KUFFA_OK);
  }
  void TearDown() override {
    kuffa_reset();
    // Scripts often capture locals of the test body by reference, and those are gone by now.
    // Dropping the script keeps a later call from reaching them.
    g_list = nullptr;
  }
};

TEST_F(Listing, PageSizeBounds) {
  size_t seen = 0;
  g_list = [&](const char*, kuffa_page* p) {
    seen = p->cap;
    return 0;
  };
  // 7 comes last so that the refusals below can be checked against a size that is neither a bound
  // nor one of the refused values.
  for (int n : {1, 65536, 7}) {
    EXPECT_EQ(kuffa_set_page_size(n), KUFFA_OK);
    ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
    EXPECT_EQ(seen, (size_t)n);
  }
  for (int n : {0, -1, 65537, INT32_MIN}) {
    EXPECT_EQ(kuffa_set_page_size(n), KUFFA_ERR_INVALID_ARG) << n;
    EXPECT_STREQ(kuffa_last_error(), "page size must be 1..65536");
  }
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  EXPECT_EQ(seen, 7u) << "a refused size keeps the old one";
}

// The page record and every entry of its buffer, guards included, carry the
// platform's own v1 sizes: 64 and 72 bytes on 64-bit targets, 32 and 56 on
// 32-bit ARM.
TEST_F(Listing, PageAndEntriesCarryThePlatformsV1Sizes) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  EXPECT_EQ(KUFFA_PAGE_V1_SIZE, 64u);
  EXPECT_EQ(KUFFA_ITEM_V1_SIZE, 72u);
#elif defined(__arm__)
  EXPECT_EQ(KUFFA_PAGE_V1_SIZE, 32u);
  EXPECT_EQ(KUFFA_ITEM_V1_SIZE, 56u);
#endif
  uint32_t page_size = 0;
  std::vector<uint32_t> entry_sizes;
  g_list = [&](const char* path, kuffa_page* p) {
    page_size = p->struct_size;
    // The buffer is 16 records longer than cap. These guards lie behind the writable entries and
    // carry a struct_size like the others; with a page size of 3, 19 records are read.
    for (size_t i = 0; i < p->cap + 16; i++) entry_sizes.push_back(p->items[i].struct_size);
    // Every field of the last writable entry is the backend's to fill.
    kuffa_item* last = &p->items[p->cap - 1];
    // The last writable entry is filled completely and before the others. If it were laid out
    // wrongly, its writes would touch the guards and the page would be refused.
    set_entry(p, p->cap - 1, "last", std::string(path) + "/last");
    last->fields = F_SIZE | F_MTIME | F_LOCATOR;
    // The largest 64-bit value shows that size goes through without being narrowed.
    last->size = INT64_MAX;
    last->mtime_ms = INT64_MAX;
    last->locator = "loc";
    for (size_t i = 0; i + 1 < p->cap; i++)
      set_entry(p, i, "e" + std::to_string(i), std::string(path) + "/e" + std::to_string(i));
    p->count = p->cap;
    return 0;
  };
  ASSERT_EQ(kuffa_set_page_size(3), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/d"), KUFFA_OK) << kuffa_last_error();
  EXPECT_EQ(page_size, sizeof(kuffa_page));
  EXPECT_EQ(entry_sizes, std::vector<uint32_t>(3 + 16, (uint32_t)sizeof(kuffa_item)));
  ASSERT_EQ(kuffa_count(), 3);
  EXPECT_STREQ(kuffa_item_locator(kuffa_item_at(2)), "loc");
  EXPECT_EQ(kuffa_item_size(kuffa_item_at(2)), INT64_MAX);
  EXPECT_EQ(kuffa_item_at(2)->struct_size, sizeof(kuffa_item));
}

TEST_F(Listing, EmptyFolder) {
  ASSERT_EQ(kuffa_list("/empty"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 0);
  EXPECT_EQ(kuffa_more(), 0);
  EXPECT_EQ(kuffa_rejected(), 0);
  // No further page is a normal end, reported as 0 and not as an error. The count of calls below
  // shows that the backend was not asked again.
  EXPECT_EQ(kuffa_list_next(), 0);
  EXPECT_EQ(g_calls, 1);
}

TEST_F(Listing, PagesAppendAndKeepIndexes) {
  g_list = serve(7);
  ASSERT_EQ(kuffa_set_page_size(3), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/d"), KUFFA_OK);
  EXPECT_EQ(names(), seq(0, 3));
  EXPECT_EQ(kuffa_more(), 1);
  // The result tells how to go on: 1 when a page was added and more remain, 0 at the end, a
  // negated code on failure. With seven files and pages of three, the totals are 3, 6 and 7.
  EXPECT_EQ(kuffa_list_next(), 1);
  EXPECT_EQ(names(), seq(0, 6));
  EXPECT_EQ(kuffa_list_next(), 0);
  EXPECT_EQ(names(), seq(0, 7));
  EXPECT_STREQ(kuffa_item_path(kuffa_item_at(6)), "/d/e6");
  EXPECT_EQ(kuffa_more(), 0);
  EXPECT_EQ(kuffa_list_next(), 0);
  EXPECT_EQ(g_calls, 3) << "nothing is fetched after the last page";
  // The cursor is handed back as the backend gave it, without being interpreted. The first call
  // has none.
  EXPECT_EQ(g_cursors, (std::vector<std::string>{"(null)", "3", "6"}));
  EXPECT_EQ(kuffa_item_at(-1), nullptr);
  // Seven entries have the indexes 0 to 6, so 7 is just past the end.
  EXPECT_EQ(kuffa_item_at(7), nullptr);
}

TEST_F(Listing, ListAllFetchesEveryPage) {
  g_list = serve(1000);
  ASSERT_EQ(kuffa_set_page_size(64), KUFFA_OK);
  ASSERT_EQ(kuffa_list_all("/big"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 1000);
  EXPECT_EQ(names(), seq(0, 1000));
  EXPECT_EQ(kuffa_more(), 0);
  // Fifteen full pages of 64 make 960 entries, and the sixteenth brings the last 40.
  EXPECT_EQ(g_calls, 16);
}

TEST_F(Listing, AFullPageWithMoreThenAnEmptyPageWithMore) {
  int call = 0;
  g_list = [&](const char*, kuffa_page* p) {
    call++;
    if (call == 1) {
      for (size_t i = 0; i < p->cap; i++) set_entry(p, i, "a" + std::to_string(i), "/d/a" + std::to_string(i));
      p->count = p->cap;
      p->more = 1;
      p->next_cursor = "c1";
    } else if (call == 2) {
      p->more = 1;  // nothing on this page, but more to come
      p->next_cursor = "c2";
    } else {
      set_entry(p, 0, "z", "/d/z");
      p->count = 1;
      p->next_cursor = "ignored";  // more is 0: the cursor means nothing
    }
    return 0;
  };
  ASSERT_EQ(kuffa_set_page_size(2), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/d"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 2);
  // The page added nothing, yet the result is 1. A caller has to loop on this result and not on
  // the growth of the count, or it would stop before "z".
  EXPECT_EQ(kuffa_list_next(), 1);
  EXPECT_EQ(kuffa_count(), 2);
  EXPECT_EQ(kuffa_list_next(), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"a0", "a1", "z"}));
  EXPECT_EQ(kuffa_list_next(), 0);
  // "ignored" is missing from the list, which shows that no fourth page was requested.
  EXPECT_EQ(g_cursors, (std::vector<std::string>{"(null)", "c1", "c2"}));
}

// Each breach of the page contract, on the first and on a further page.
TEST_F(Listing, ContractBreachesAddNothing) {
  struct Case {
    const char* what;
    ListFn misbehave;
    // Held as a positive number: kuffa_list returns it as it is, kuffa_list_next returns it
    // negated.
    int code;
    // A failure without text gets one made from the path and the code, and a backend's own text is
    // kept. A backend's cancellation is the exception: "stopped" gives way to "cancelled
    // (backend)".
    const char* msg;
  } cases[] = {
      {"writes record cap",
       [](const char*, kuffa_page* p) {
         set_entry(p, 0, "ok", "/d/ok");
         p->count = 1;
         // The write lands in the guard records, so it stays inside the buffer. The page also
         // holds a proper entry and a correct count, but one touched guard discards all of it.
         p->items[p->cap].name = "mine";
         return 0;
       },
       5, "backend wrote past cap 4"},
      {"writes the last guard",
       [](const char*, kuffa_page* p) {
         // Writing NULL is noticed as well, so a guard's name must start out as something other
         // than NULL.
         p->items[p->cap + 15].name = nullptr;
         return 0;
       },
       5, "backend wrote past cap 4"},
      {"count above cap",
       [](const char*, kuffa_page* p) {
         for (size_t i = 0; i < p->cap; i++) set_entry(p, i, "x" + std::to_string(i), "/d/x" + std::to_string(i));
         // The four entries are good and the guards untouched; the count of 5 alone is the breach.
         // The layer does not fall back to taking the first four.
         p->count = p->cap + 1;
         return 0;
       },
       5, "backend returned 5 entries for cap 4"},
      {"more without cursor",
       [](const char*, kuffa_page* p) {
         set_entry(p, 0, "ok", "/d/ok");
         p->count = 1;
         p->more = 1;
         return 0;
       },
       5, "backend set more without next_cursor"},
      {"more with empty cursor",
       [](const char*, kuffa_page* p) {
         // Anything other than 0 counts as more, and an empty cursor is refused like a missing
         // one, since neither could name a next page.
         p->more = 7;
         p->next_cursor = "";
         return 0;
       },
       5, "backend set more without next_cursor"},
      {"negative code",
       [](const char*, kuffa_page* p) {
         set_entry(p, 0, "ok", "/d/ok");
         p->count = 1;
         // The code is not read as 3 by dropping its sign. What lies outside the known codes is
         // reported as a transport failure, with the number in the text.
         return -3;
       },
       5, "backend list returned out-of-taxonomy code -3"},
      {"code 99", [](const char*, kuffa_page*) { return 99; }, 5, "backend list returned out-of-taxonomy code 99"},
      {"plain failure", [](const char*, kuffa_page*) { return KUFFA_ERR_ACCESS; }, 4, "list '/d': access"},
      {"failure with its own text",
       [](const char*, kuffa_page*) { return kuffa__fail(KUFFA_ERR_NOT_FOUND, "no such share"); }, 3,
       "no such share"},
      {"cancelled by the backend",
       [](const char*, kuffa_page*) { return kuffa__fail(KUFFA_ERR_CANCELLED, "stopped"); }, 7,
       "cancelled (backend)"},
      {"cancel raised during the page",
       [](const char*, kuffa_page* p) {
         set_entry(p, 0, "ok", "/d/ok");
         p->count = 1;
         // The backend reports success here, but the flag is looked at again after the page, and
         // its entry is dropped.
         kuffa_cancel();
         return 0;
       },
       7, "cancelled during page"},
  };
  // The expected messages contain this cap of 4.
  ASSERT_EQ(kuffa_set_page_size(4), KUFFA_OK);
  for (const Case& c : cases) {
    // First page.
    g_list = c.misbehave;
    EXPECT_EQ(kuffa_list("/d"), c.code) << c.what;
    EXPECT_STREQ(kuffa_last_error(), c.msg) << c.what;
    EXPECT_EQ(kuffa_last_code(), c.code) << c.what;
    EXPECT_EQ(kuffa_count(), 0) << c.what;
    EXPECT_EQ(kuffa_more(), 0) << c.what;
    // A listing that failed on its first page has nothing to continue, so this is 0 and not the
    // error again.
    EXPECT_EQ(kuffa_list_next(), 0) << c.what;

    // A further page: the first one stays, more and cursor are kept.
    int call = 0;
    g_calls = 0;
    g_cursors.clear();
    g_list = [&](const char* path, kuffa_page* p) {
      // The first call gives four of ten files and the cursor "4"; later calls misbehave.
      if (++call == 1) return serve(10)(path, p);
      return c.misbehave(path, p);
    };
    ASSERT_EQ(kuffa_list("/d"), KUFFA_OK) << c.what;
    EXPECT_EQ(kuffa_list_next(), -c.code) << c.what;
    EXPECT_STREQ(kuffa_last_error(), c.msg) << c.what;
    EXPECT_EQ(names(), seq(0, 4)) << c.what;
    EXPECT_EQ(kuffa_more(), 1) << c.what;
    // Cancellations are left out because a raised flag stays set: the next call would stop before
    // it reached the backend, and the cursors would differ.
    if (c.code != KUFFA_ERR_CANCELLED) {
      EXPECT_EQ(kuffa_list_next(), -c.code) << c.what;
      EXPECT_EQ(g_cursors, (std::vector<std::string>{"(null)", "4", "4"})) << "the same page is asked again";
    }
  }
}

TEST_F(Listing, FailureBeforeTheFirstPageLeavesTheListingCleared) {
  g_list = serve(3);
  ASSERT_EQ(kuffa_list("/d"), KUFFA_OK);
  // Even a call refused for its argument throws away the listing before it. The JSON below shows
  // that the backend and path are emptied too.
  EXPECT_EQ(kuffa_list(nullptr), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "path is NULL");
  EXPECT_EQ(kuffa_count(), 0);
  EXPECT_STREQ(kuffa_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}");

  // The slash and 4095 letters make 4096 bytes, the longest path accepted; one more byte is
  // refused.
  std::string p4096 = "/" + std::string(4095, 'a');
  ASSERT_EQ(kuffa_list(p4096.c_str()), KUFFA_OK);
  std::string p4097 = p4096 + "a";
  EXPECT_EQ(kuffa_list(p4097.c_str()), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "path too long");
  // The calls were for "/d" and for the longest path. The NULL and the overlong path were turned
  // down before the backend was asked.
  EXPECT_EQ(g_calls, 2);

  // A failed first page keeps the listing's path and backend, with no entries.
  g_list = [](const char*, kuffa_page*) { return KUFFA_ERR_NOT_FOUND; };
  EXPECT_EQ(kuffa_list("/gone"), KUFFA_ERR_NOT_FOUND);
  EXPECT_STREQ(kuffa_last_error(), "list '/gone': not_found");
  EXPECT_STREQ(kuffa_result_json(),
               "{\"backend\":\"script\",\"path\":\"/gone\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}");
}

TEST_F(Listing, NoOpenBackend) {
  kuffa_close();
  EXPECT_EQ(kuffa_list("/"), KUFFA_ERR_NOT_OPEN);
  EXPECT_STREQ(kuffa_last_error(), "no open backend");
  // Clearing the channel proves that the message checked next comes from kuffa_list_next and is
  // not left over from kuffa_list.
  kuffa__clear_error();
  EXPECT_EQ(kuffa_list_next(), -KUFFA_ERR_NOT_OPEN);
  EXPECT_STREQ(kuffa_last_error(), "no open backend");
  EXPECT_EQ(kuffa_list_all("/"), KUFFA_ERR_NOT_OPEN);
  EXPECT_EQ(g_calls, 0);
}

TEST_F(Listing, NextFetchesNothingWithoutAnActiveListing) {
  g_list = serve(10);
  ASSERT_EQ(kuffa_set_page_size(2), KUFFA_OK);
  EXPECT_EQ(kuffa_list_next(), 0);
  // Decoded items fill the result without a folder being listed, so there is no page to follow
  // them.
  ASSERT_EQ(kuffa_decode("[{\"name\":\"a\",\"path\":\"/a\"}]"), KUFFA_OK);
  EXPECT_EQ(kuffa_list_next(), 0);
  EXPECT_EQ(g_calls, 0);
}

TEST_F(Listing, RejectedEntriesAreCountedAndReported) {
  // Three of the eight entries pass and five are rejected. The folder is listed as "/a/", so "/a"
  // and "/a//" both count as the folder itself.
  g_list = [](const char*, kuffa_page* p) {
    set_entry(p, 0, "good", "/a/good");
    set_entry(p, 1, "a/b", "/a/a/b");
    set_entry(p, 2, "self", "/a");
    set_entry(p, 3, "self2", "/a//");
    set_entry(p, 4, "dup", "/a/dup");
    set_entry(p, 5, "dup", "/a/dup");
    set_entry(p, 6, "bad", "/a/bad", 3);
    p->items[7].path = "/a/nameless";  // name stays NULL
    p->count = 8;
    return 0;
  };
  kuffa__fail(KUFFA_ERR_ACCESS, "stale");
  ASSERT_EQ(kuffa_list("/a/"), KUFFA_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"good", "dup", "dup"})) << "duplicates are kept, in order";
  EXPECT_EQ(kuffa_rejected(), 5);
  // Rejections do not make the listing fail: the code stays 0 while the text holds the latest
  // reason. The stale error set before the call is gone from both.
  EXPECT_EQ(kuffa_last_code(), 0);
  EXPECT_STREQ(kuffa_last_error(), "rejected entry: name is NULL");
  // Each rejected entry is kept, in order, with its name and its reason.
  std::vector<std::string> kept;
  for (int i = 0; i < kuffa_rejected_count(); i++) {
    const char *name = nullptr, *why = nullptr;
    // The -1 would show up as "(cut)" below if the call did not write this value.
    int cut = -1;
    ASSERT_EQ(1, kuffa_rejected_entry(i, &name, &why, &cut));
    kept.push_back(std::string(name ? name : "(null)") + ": " + why + (cut ? " (cut)" : ""));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"a/b: name contains '/'",
                                            "self: path equals the listed folder (self-loop)",
                                            "self2: path equals the listed folder (self-loop)",
                                            "bad: is_folder not 0/1", "(null): name is NULL"}));
  // Five entries were rejected, so 5 is just past the end. The output pointers may be NULL in such
  // a call.
  EXPECT_EQ(0, kuffa_rejected_entry(5, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, kuffa_rejected_entry(-1, nullptr, nullptr, nullptr));

  g_list = [](const char*, kuffa_page* p) {
    set_entry(p, 0, "a/b", "/x/a/b");
    p->count = 1;
    return 0;
  };
  ASSERT_EQ(kuffa_list("/x"), KUFFA_OK);
  // A page whose entries are all rejected is still a success, so an empty result does not prove an
  // empty folder; kuffa_rejected tells the two apart.
  EXPECT_EQ(kuffa_count(), 0);
  EXPECT_EQ(kuffa_rejected(), 1);
  EXPECT_STREQ(kuffa_last_error(), "rejected entry: name contains '/'");

  g_list = serve(1);
  ASSERT_EQ(kuffa_list("/x"), KUFFA_OK);
  EXPECT_EQ(kuffa_rejected(), 0) << "a new listing starts its own count";
  EXPECT_STREQ(kuffa_last_error(), "") << "kuffa_list clears the channel";
}

TEST_F(Listing, HeldItemsAreOwnedNormalisedCopies) {
  // These are local strings and not literals, because the test overwrites them after the listing.
  std::string name = "movie.mkv", path = "/m/movie.mkv", title = "Movie";
  g_list = [&](const char*, kuffa_page* p) {
    kuffa_item* it = &p->items[0];
    EXPECT_EQ(it->struct_size, KUFFA_ITEM_V1_SIZE);
    EXPECT_EQ(it->size, -1);
    EXPECT_EQ(it->mtime_ms, -1);
    it->name = name.c_str();
    it->path = path.c_str();
    // 0x40 is a bit without a meaning to the layer. It does not cause a rejection but is masked
    // out of the held copy, which is checked below.
    it->fields = F_TITLE | F_SIZE | 0x40;
    it->title = title.c_str();
    it->size = 42;
    it->mtime_ms = 77;      // no F_MTIME: dropped
    it->year = 1999;        // no F_YEAR: dropped
    it->backend_id = "id";  // no F_ID: not copied
    it->struct_size = 12;   // what the backend writes here is not kept
    p->count = 1;
    return 0;
  };
  ASSERT_EQ(kuffa_list("/m"), KUFFA_OK);
  // Each new text is as long as the old one and so can take its place in the same memory. Had the
  // layer kept pointers instead of copies, the X letters would show.
  name.assign("XXXXXXXXX");
  path.assign("XXXXXXXXXXXX");
  title.assign("XXXXX");
  const kuffa_item* it = kuffa_item_at(0);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->struct_size, KUFFA_ITEM_V1_SIZE);
  EXPECT_EQ(it->fields, F_TITLE | F_SIZE);
  EXPECT_STREQ(it->name, "movie.mkv");
  EXPECT_STREQ(it->path, "/m/movie.mkv");
  EXPECT_STREQ(it->title, "Movie");
  EXPECT_EQ(it->size, 42);
  EXPECT_EQ(it->mtime_ms, -1);
  EXPECT_EQ(it->year, 0);
  // The stored pointer is NULL for a value that was not claimed. The accessor would turn it into
  // "", so the field is read directly.
  EXPECT_EQ(it->backend_id, nullptr);
  EXPECT_EQ(it->locator, nullptr);
}

TEST_F(Listing, CancelBeforeListHasNoEffect) {
  g_list = serve(5);
  ASSERT_EQ(kuffa_set_page_size(2), KUFFA_OK);
  // A new listing lowers the flag when it starts, so a cancel meant for earlier work cannot stop
  // it.
  kuffa_cancel();
  ASSERT_EQ(kuffa_list("/d"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 2);
}

TEST_F(Listing, CancelBetweenPagesStopsWithoutCallingTheBackend) {
  g_list = serve(5);
  ASSERT_EQ(kuffa_set_page_size(2), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/d"), KUFFA_OK);
  kuffa_cancel();
  // The flag is looked at before the backend is called. The two entries already held and the
  // cursor stay, so more is still 1.
  EXPECT_EQ(kuffa_list_next(), -KUFFA_ERR_CANCELLED);
  EXPECT_STREQ(kuffa_last_error(), "cancelled");
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(kuffa_more(), 1);
  EXPECT_EQ(kuffa_list_next(), -KUFFA_ERR_CANCELLED) << "kuffa_list_next leaves the flag set";
  EXPECT_EQ(kuffa_list_all("/d"), KUFFA_OK) << "a new listing clears the flag";
  EXPECT_EQ(kuffa_count(), 5);
}

TEST_F(Listing, CancelFromAnotherThreadReachesTheBackendsPage) {
  // The other thread waits for this before it cancels. A cancel that came before kuffa_list had
  // started would be wiped out by it, and the page would then wait in vain.
  std::atomic<int> in_page{0};
  g_list = [&](const char*, kuffa_page* p) -> int {
    in_page.store(1);
    // The time limit turns a cancel that never arrives into a failed check instead of a test that
    // hangs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Another thread raises the flag, so it is read atomically. Relaxed order is enough, because
    // no other data is passed along with it.
    while (__atomic_load_n(p->cancel, __ATOMIC_RELAXED) == 0) {
      if (std::chrono::steady_clock::now() > until) return 0;
      std::this_thread::yield();
    }
    return KUFFA_ERR_CANCELLED;
  };
  std::thread t([&] {
    while (in_page.load() == 0) std::this_thread::yield();
    kuffa_cancel();
  });
  int r = kuffa_list("/slow");
  t.join();
  EXPECT_EQ(r, KUFFA_ERR_CANCELLED);
  EXPECT_STREQ(kuffa_last_error(), "cancelled (backend)");
}

// A text whose first read raises the cancel flag. It lives alone on a page
// that is made unreadable; the read faults, and the fault handler raises the
// flag, makes the page readable and lets the read go on. So the cancel
// arrives at the very moment the layer first reads the text, whatever the
// machine, its load or its emulation.
class CancelOnFirstRead {
 public:
  explicit CancelOnFirstRead(const char* text) {
    // Protection works on whole memory pages, so the text gets a mapping of exactly one. Nothing
    // else lies there that could fault by accident.
    size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mem_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
    if (mem_) snprintf(mem_, size_, "%s", text);
  }
  // The old handler returns first, and the mapping goes last. A fault during the teardown then
  // does not reach a handler that uses an object half gone.
  ~CancelOnFirstRead() {
    if (armed_) sigaction(SIGSEGV, &s_previous, nullptr);
    s_trap = nullptr;
    if (mem_) munmap(mem_, size_);
  }
  // A copy would unmap the same memory a second time, and the handler knows just one object.
  CancelOnFirstRead(const CancelOnFirstRead&) = delete;
  CancelOnFirstRead& operator=(const CancelOnFirstRead&) = delete;

  // Makes the text unreadable; false when that cannot be done.
  bool arm() {
    if (!mem_) return false;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fault;
    // Without this flag the handler would not be given the fault address it needs to recognise its
    // own page.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // The object and the handler must both be in place before the page is closed, since the first
    // read may follow at once.
    s_trap = this;
    if (sigaction(SIGSEGV, &sa, &s_previous) != 0) return false;
    // Set before the protection is changed, so the destructor restores the old handler even when
    // that last step fails.
    armed_ = true;
    return mprotect(mem_, size_, PROT_NONE) == 0;
  }
  // Handing out the pointer reads nothing. Once armed, the first read through it is the one that
  // cancels.
  const char* text() const { return mem_; }
  int reads() const { return reads_; }

 private:
  // A signal handler is a plain function without an object, so it finds the armed one through
  // s_trap.
  static void on_fault(int, siginfo_t* info, void*) {
    CancelOnFirstRead* t = s_trap;
    char* at = static_cast<char*>(info->si_addr);
    if (t && at >= t->mem_ && at < t->mem_ + t->size_) {
      t->reads_ = t->reads_ + 1;
      kuffa_cancel();
      // The page must be open before the handler returns. The same read is repeated then and would
      // otherwise fault again without end. It also means that later reads pass unnoticed, so the
      // count stays at 1.
      mprotect(t->mem_, t->size_, PROT_READ | PROT_WRITE);
      return;  // the read is made again, and succeeds
    }
    // Not this page's fault: the handler before this one takes it.
    sigaction(SIGSEGV, &s_previous, nullptr);
  }

  // Both of these are shared by the whole class, so one object at a time may be armed.
  static CancelOnFirstRead* s_trap;
  static struct sigaction s_previous;
  char* mem_ = nullptr;
  size_t size_ = 0;
  bool armed_ = false;
  // Written in the signal handler and read by the test, which is what this type is for.
  volatile sig_atomic_t reads_ = 0;
};
CancelOnFirstRead* CancelOnFirstRead::s_trap = nullptr;
struct sigaction CancelOnFirstRead::s_previous;

// The cancel is raised while the layer copies the second page: the first read
// of the name of that page's fourth entry, when the copy validates it. The
// entries of the second page copied before the cancel is seen are dropped:
// exactly the first page (and its rejected count) remains.
TEST_F(Listing, CancelWhileCopyingKeepsOnlyTheEarlierPages) {
  const size_t kPage = 8, kTrapped = 3;
  ASSERT_EQ(kuffa_set_page_size((int)kPage), KUFFA_OK);
  CancelOnFirstRead trapped("t3");
  g_list = [&](const char*, kuffa_page* p) {
    // The first page has no cursor, so its presence marks the second page.
    const bool second = p->cursor != nullptr;
    for (size_t i = 0; i < kPage; i++) {
      const std::string name = (second ? "s" : "f") + std::to_string(i);
      // Odd entries are rejected, so the rejected count is checked too.
      p->items[i].name = i % 2 == 1 ? "bad/name" : keep(name);
      // This replaces a bad name with the valid text "t3". By the time it is read, the entries s0
      // and s2 have been accepted and one has been rejected, so both the list and the rejected
      // count have something to take back.
      if (second && i == kTrapped) p->items[i].name = trapped.text();
      p->items[i].path = keep("/p/" + name);
    }
    p->count = kPage;
    p->more = 1;
    p->next_cursor = second ? "2" : "1";
    return 0;
  };
  ASSERT_EQ(kuffa_list("/p"), KUFFA_OK);
  ASSERT_EQ(kuffa_count(), (int)kPage / 2);
  ASSERT_EQ(kuffa_rejected(), (int32_t)kPage / 2);

  // Armed after the first page, since kuffa_list would lower a flag raised earlier and the trap
  // works once.
  ASSERT_TRUE(trapped.arm());
  EXPECT_EQ(kuffa_list_next(), -KUFFA_ERR_CANCELLED);
  EXPECT_EQ(trapped.reads(), 1) << "the cancel came from the copy's read";
  EXPECT_STREQ(kuffa_last_error(), "cancelled during copy");
  EXPECT_EQ(names(), (std::vector<std::string>{"f0", "f2", "f4", "f6"}));
  EXPECT_EQ(kuffa_rejected(), (int32_t)kPage / 2);
  EXPECT_EQ(kuffa_rejected_count(), (int)kPage / 2);
  // The second page counts as not fetched, so it is still to come.
  EXPECT_EQ(kuffa_more(), 1);
}

// A backend tells a folder it cannot read from a failure by marking it
// before it returns KUFFA_ERR_ACCESS, and a backend that is library code
// marks its own lack of memory; a mark lasts until the next page fetch, and
// a plain failure (or a code without its mark) carries none.
TEST_F(Listing, UnreadableAndOutOfMemoryAreTheFailuresTheBackendMarks) {
  enum { NONE, UNREADABLE, OOM };
  struct Case {
    int mark;
    int rc;
    // Each answer needs the mark and its own code together. UNREADABLE with a transport failure or
    // with success gives 0, and so does an access failure without the mark.
    int unreadable, oom;
  } cases[] = {{UNREADABLE, KUFFA_ERR_ACCESS, 1, 0}, {NONE, KUFFA_ERR_ACCESS, 0, 0},
               {UNREADABLE, KUFFA_ERR_TRANSPORT, 0, 0}, {UNREADABLE, KUFFA_OK, 0, 0},
               {OOM, KUFFA_ERR_OOM, 0, 1}, {NONE, KUFFA_ERR_OOM, 0, 0}, {OOM, KUFFA_ERR_TRANSPORT, 0, 0}};
  for (const Case& c : cases) {
    // A static can be used by a lambda that captures nothing. It is assigned on the next line
    // because an initialiser would run for the first case alone.
    static Case cur;
    cur = c;
    g_list = [](const char*, kuffa_page*) {
      if (cur.mark == UNREADABLE) kuffa_mark_unreadable();
      if (cur.mark == OOM) kuffa_mark_out_of_memory();
      return cur.rc;
    };
    EXPECT_EQ(c.rc, kuffa_list("/a")) << c.mark << " " << c.rc;
    EXPECT_EQ(c.unreadable, kuffa_list_unreadable()) << c.mark << " " << c.rc;
    EXPECT_EQ(c.oom, kuffa_list_out_of_memory()) << c.mark << " " << c.rc;
  }
  // The last case above left a mark behind; a successful listing must report neither condition.
  g_list = serve(1);
  ASSERT_EQ(KUFFA_OK, kuffa_list("/a"));
  EXPECT_EQ(0, kuffa_list_unreadable());
  EXPECT_EQ(0, kuffa_list_out_of_memory());
}

#ifdef KUMCAT_FAULT_INJECTION
TEST_F(Listing, OutOfMemoryAtEachAllocation) {
  ASSERT_EQ(kuffa_set_page_size(4), KUFFA_OK);
  // Ten files in pages of four take three pages, so failures can strike on the first page, on a
  // later one and while entries are copied.
  g_list = serve(10);
  // Each round lets the k-th allocation fail. The loop has no fixed end: if a full run needed 12
  // allocations, rounds 1 to 12 would fail, and round 13 would count 12, complete the listing and
  // break.
  for (long k = 1;; k++) {
    ku_alloc_fail_at(k);
    int r = kuffa_list_all("/d");
    // Read before ku_alloc_fail_at is called again, so that it is the count of this run.
    long used = ku_alloc_count();
    // Injection is switched off before the checks, which call into the layer themselves.
    ku_alloc_fail_at(0);
    if (used < k) {
      ASSERT_EQ(r, KUFFA_OK);
      EXPECT_EQ(names(), seq(0, 10));
      break;
    }
    ASSERT_EQ(r, KUFFA_ERR_OOM) << k;
    EXPECT_EQ(1, kuffa_list_out_of_memory()) << k << ": the layer's own memory";
    std::string msg = kuffa_last_error();
    EXPECT_TRUE(msg == "out of memory" || msg == "out of memory (page of 4)" ||
                msg == "out of memory copying entries")
        << k << ": " << msg;
    // Whatever was taken is a prefix of the folder, each entry complete.
    std::vector<std::string> got = names();
    EXPECT_EQ(got, seq(0, (int)got.size())) << k;
  }
}
#endif

}  // namespace
