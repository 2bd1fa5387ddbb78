// Path join, stat (kuffa_get) and locator lookups.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "kuffa_int.h"

namespace {

// Checks how the lookup calls join paths, hold a stat result and return locator text. The join
// tests need no backend. The Lookup tests register plain C callbacks that forward to g_stat and
// g_loc, so a test changes the backend's answer by assigning a new function, even while the
// backend is open. kuffa_get keeps its result for kuffa_got and can also fill a caller's record.
// Errors go through one shared channel, so the order of calls matters when a test reads the last
// message.
TEST(KuffaJoin, JoinsOneSegment) {
  struct Case {
    const char* parent;
    const char* name;
    const char* joined;
  } cases[] = {
      {"/", "a", "/a"},       {"", "a", "/a"},        {"/x//", "a", "/x/a"},
      {"x", "a", "x/a"},      {"///", "a", "/a"},     {"/a//b", "c", "/a//b/c"},
      {"/x", "a\\b", "/x/a\\b"}, {"/x", ".mkv", "/x/.mkv"}, {"/\xC3\xA9", "\xE2\x82\xAC", "/\xC3\xA9/\xE2\x82\xAC"},
  };
  // Trailing slashes of the parent are dropped before one '/' is put in, so "/x//" and "a" give
  // "/x/a" and "///" gives "/a". Inner double slashes stay, and "x" gets no leading slash.
  for (const Case& c : cases) {
    const char* r = kuffa_path_join(c.parent, c.name);
    ASSERT_NE(r, nullptr) << c.parent << " + " << c.name;
    EXPECT_STREQ(r, c.joined);
  }
}

TEST(KuffaJoin, RefusalsAndTheirMessages) {
  struct Case {
    const char* parent;
    const char* name;
    const char* msg;
  } cases[] = {
      {nullptr, "a", "join: NULL argument"},
      {"/", nullptr, "join: NULL argument"},
      {"/", "", "join: name must be one segment, not '.', '..' or empty"},
      {"/", ".", "join: name must be one segment, not '.', '..' or empty"},
      {"/", "..", "join: name must be one segment, not '.', '..' or empty"},
      {"/", "a/b", "join: name must be one segment, not '.', '..' or empty"},
      {"/", "\xC3\x28", "join: not valid UTF-8"},
      {"/\xFF", "a", "join: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Neighbouring rows expect the same text, so without this a call that set no message could
    // pass on the one left by the row before.
    kuffa__clear_error();
    EXPECT_EQ(kuffa_path_join(c.parent, c.name), nullptr);
    EXPECT_STREQ(kuffa_last_error(), c.msg);
    EXPECT_EQ(kuffa_last_code(), KUFFA_ERR_INVALID_ARG);
  }
}

TEST(KuffaJoin, LengthLimitIs4096) {
  // 4094 bytes plus '/' plus "a" make exactly 4096, not counting the NUL; "ab" makes 4097 and is
  // refused.
  std::string parent(4094, 'p');
  const char* r = kuffa_path_join(parent.c_str(), "a");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(strlen(r), 4096u);
  // EXPECT_EQ on char pointers compares addresses: the second join returns the same storage as the
  // first, so text kept from an earlier join has to be copied before the next one.
  EXPECT_EQ(kuffa_path_join((parent + "///").c_str(), "a"), r) << "trailing '/' do not count";
  EXPECT_EQ(kuffa_path_join(parent.c_str(), "ab"), nullptr);
  EXPECT_STREQ(kuffa_last_error(), "join: result longer than 4096");
}

TEST(KuffaJoin, SuccessLeavesTheLastErrorAlone) {
  EXPECT_EQ(kuffa_path_join("/", ".."), nullptr);
  ASSERT_NE(kuffa_path_join("/", "a"), nullptr);
  EXPECT_STREQ(kuffa_last_error(), "join: name must be one segment, not '.', '..' or empty");
  EXPECT_EQ(kuffa_last_code(), KUFFA_ERR_INVALID_ARG);
}

// ---- Lookups against a scripted backend -------------------------------------
std::function<int(const char*, kuffa_item*)> g_stat;
std::function<int(const char*, char*, size_t)> g_loc;
int g_stats, g_locs;

int s_open(void*, const char*) { return 0; }
// Every folder has one more page to come.
int s_list(void*, const char*, kuffa_page* p) {
  p->more = 1;
  p->next_cursor = "next";
  return 0;
}
// The backend record holds plain function pointers, which cannot carry a capture; going through
// g_stat lets a test swap the answer without registering again.
int s_stat(void*, const char* path, kuffa_item* out) {
  g_stats++;
  return g_stat(path, out);
}
int s_locator(void*, const char* path, char* out, size_t size) {
  g_locs++;
  return g_loc(path, out, size);
}
void s_close(void*) {}

class Lookup : public testing::Test {
 protected:
  void SetUp() override {
    kuffa_reset();
    g_stats = g_locs = 0;
    g_stat = [](const char* path, kuffa_item* out) {
      // The layer prepares the record before the call: the size and the unset markers are in
      // place, so a stat that fills only some fields leaves the others at known values.
      EXPECT_EQ(out->struct_size, KUFFA_ITEM_V1_SIZE);
      EXPECT_EQ(out->name, nullptr);
      EXPECT_EQ(out->size, -1);
      out->name = "m.mkv";
      // Hands back the incoming pointer rather than a copy, which is what gives the ownership
      // check in GetKeepsAnOwnedCopy its meaning.
      out->path = path;
      out->fields = F_SIZE | F_MTIME | F_TITLE;
      out->size = 5;
      out->mtime_ms = 6;
      out->title = "M";
      return 0;
    };
    g_loc = [](const char* path, char* out, size_t size) {
      EXPECT_EQ(size, (size_t)KUFFA_LOCATOR_MAX);
      EXPECT_EQ(out[0], '\0');
      snprintf(out, size, "loc:%s", path);
      return 0;
    };
    reg("s", CAP_STAT);
    ASSERT_EQ(kuffa_open("s", nullptr), KUFFA_OK);
  }
  void TearDown() override { kuffa_reset(); }
  // Sets stat even when caps lacks CAP_STAT, so the "nostat" backend shows that the capability bit
  // decides and not the pointer.
  static void reg(const char* id, uint32_t caps) {
    kuffa_backend b{};
    b.struct_size = KUFFA_BACKEND_V1_SIZE;
    b.id = id;
    b.capabilities = caps;
    b.open = s_open;
    b.list = s_list;
    b.stat = s_stat;
    b.locator = s_locator;
    b.close = s_close;
    ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  }
};

TEST_F(Lookup, GetKeepsAnOwnedCopy) {
  std::string path = "/a/m.mkv";
  kuffa__fail(KUFFA_ERR_ACCESS, "stale");
  ASSERT_EQ(kuffa_get(path.c_str(), nullptr), KUFFA_OK);
  EXPECT_STREQ(kuffa_last_error(), "");
  // Same length as the path, eight characters, so the string is overwritten in place and a
  // borrowed pointer would now read X's.
  path.assign("XXXXXXXX");
  const kuffa_item* got = kuffa_got();
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(kuffa_item_path(got), "/a/m.mkv");
  EXPECT_EQ(kuffa_item_size(got), 5);
  EXPECT_STREQ(kuffa_item_title(got), "M");
}

TEST_F(Lookup, GetFillsTheCallersRecordUpToItsSize) {
  kuffa_item full;
  memset(&full, 0xAB, sizeof full);
  // A struct_size of 0 counts as the full v1 record, and the call writes the real size back.
  full.struct_size = 0;
  ASSERT_EQ(kuffa_get("/a/m.mkv", &full), KUFFA_OK);
  EXPECT_EQ(full.struct_size, KUFFA_ITEM_V1_SIZE);
  EXPECT_EQ(full.title, kuffa_got()->title) << "texts point into the held result";
  EXPECT_EQ(full.mtime_ms, 6);

  struct Old {
    uint32_t struct_size;
    uint32_t fields;
    const char* name;
    const char* path;
  };
  // The first four fields: 24 bytes on 64-bit targets, 16 on 32-bit ones.
  const size_t old_size = offsetof(kuffa_item, is_folder);
  static_assert(sizeof(Old) == offsetof(kuffa_item, is_folder), "Old is the item's first four fields");
  union {
    kuffa_item item;
    unsigned char bytes[sizeof(kuffa_item)];
  } u;
  memset(&u, 0xCD, sizeof u);
  // Claims the short record, so only the first old_size bytes may be written and the 0xCD pattern
  // must survive behind them. The fields mask still arrives whole and names F_SIZE, F_MTIME and
  // F_TITLE, although their members are not delivered.
  u.item.struct_size = sizeof(Old);
  ASSERT_EQ(kuffa_get("/a/m.mkv", &u.item), KUFFA_OK);
  EXPECT_EQ(u.item.struct_size, old_size);
  EXPECT_EQ(u.item.fields, F_SIZE | F_MTIME | F_TITLE);
  EXPECT_STREQ(u.item.name, "m.mkv");
  EXPECT_STREQ(u.item.path, "/a/m.mkv");
  for (size_t i = old_size; i < sizeof u.bytes; i++) ASSERT_EQ(u.bytes[i], 0xCD) << "byte " << i << " written";

  // A record claiming more than the v1 size gets exactly the v1 size: the
  // bytes after the caller's item stay as they were.
  struct Guarded {
    kuffa_item item;
    unsigned char after[64];
  } g;
  // 0, one byte over and 500 all end up at the v1 size; copying by the claimed size would write
  // into after, already at one byte over.
  for (uint32_t claimed : {0u, KUFFA_ITEM_V1_SIZE + 1, 500u}) {
    memset(&g, 0xEE, sizeof g);
    g.item.struct_size = claimed;
    ASSERT_EQ(kuffa_get("/a/m.mkv", &g.item), KUFFA_OK) << claimed;
    EXPECT_EQ(g.item.struct_size, sizeof(kuffa_item)) << claimed;
    EXPECT_EQ(g.item.locator, nullptr) << claimed;
    for (size_t i = 0; i < sizeof g.after; i++) ASSERT_EQ(g.after[i], 0xEE) << "byte " << i << " after the item";
  }
}

TEST_F(Lookup, GetValidatesInStatMode) {
  g_stat = [](const char*, kuffa_item* out) {
    out->name = "";  // a root folder may have an empty name
    out->path = "/";
    out->is_folder = 1;
    return 0;
  };
  ASSERT_EQ(kuffa_get("/", nullptr), KUFFA_OK);
  g_stat = [](const char*, kuffa_item* out) {
    out->name = "x";
    out->path = "/x";
    out->fields = F_SIZE;
    // The root item above keeps its preset -1 without F_SIZE and passes; here the bit claims a
    // known size, so -2 is refused.
    out->size = -2;
    return 0;
  };
  EXPECT_EQ(kuffa_get("/x", nullptr), KUFFA_ERR_TRANSPORT);
  EXPECT_STREQ(kuffa_last_error(), "stat returned an invalid item: F_SIZE with negative size");
  EXPECT_EQ(kuffa_got(), nullptr) << "a failed get holds nothing, also after an earlier success";
}

TEST_F(Lookup, GetFailures) {
  g_stat = [](const char*, kuffa_item*) { return KUFFA_ERR_NOT_FOUND; };
  EXPECT_EQ(kuffa_get("/nope", nullptr), KUFFA_ERR_NOT_FOUND);
  EXPECT_STREQ(kuffa_last_error(), "stat '/nope': not_found");
  g_stat = [](const char*, kuffa_item*) { return 42; };
  EXPECT_EQ(kuffa_get("/x", nullptr), KUFFA_ERR_TRANSPORT);
  EXPECT_STREQ(kuffa_last_error(), "backend stat returned out-of-taxonomy code 42");
  // kuffa__fail returns the code it was given, so the backend sets its own message and fails in
  // one step; the layer keeps that text instead of building one from the path and the code.
  g_stat = [](const char*, kuffa_item*) { return kuffa__fail(KUFFA_ERR_ACCESS, "acl says no"); };
  EXPECT_EQ(kuffa_get("/x", nullptr), KUFFA_ERR_ACCESS);
  EXPECT_STREQ(kuffa_last_error(), "acl says no");
  EXPECT_EQ(kuffa_get(nullptr, nullptr), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "path is NULL");
  kuffa_close();
  EXPECT_EQ(kuffa_get("/x", nullptr), KUFFA_ERR_NOT_OPEN);
  EXPECT_STREQ(kuffa_last_error(), "no open backend");

  reg("nostat", 0);
  ASSERT_EQ(kuffa_open("nostat", nullptr), KUFFA_OK);
  int before = g_stats;
  EXPECT_EQ(kuffa_get("/x", nullptr), KUFFA_ERR_UNSUPPORTED);
  EXPECT_STREQ(kuffa_last_error(), "backend 'nostat' cannot stat");
  EXPECT_EQ(g_stats, before);
}

TEST_F(Lookup, CloseAndListingDropTheStatResult) {
  ASSERT_EQ(kuffa_get("/a", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  EXPECT_NE(kuffa_got(), nullptr) << "a listing does not touch the stat result";
  kuffa_close();
  EXPECT_EQ(kuffa_got(), nullptr);
}

TEST_F(Lookup, LocatorReturnsTheBackendsText) {
  kuffa__fail(KUFFA_ERR_ACCESS, "stale");
  const char* l = kuffa_locator("/a/m.mkv");
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l, "loc:/a/m.mkv");
  EXPECT_STREQ(kuffa_last_error(), "");
}

TEST_F(Lookup, LocatorRefusals) {
  struct Case {
    const char* what;
    std::function<int(const char*, char*, size_t)> fn;
    int code;
    const char* msg;
  } cases[] = {
      {"empty", [](const char*, char*, size_t) { return 0; }, 5, "backend returned an empty or non-UTF-8 locator"},
      {"not UTF-8",
       [](const char*, char* o, size_t) {
         strcpy(o, "x\xC0\xAF");
         return 0;
       },
       5, "backend returned an empty or non-UTF-8 locator"},
      {"not found", [](const char*, char*, size_t) { return 3; }, 3, "locator '/p': not_found"},
      {"failure keeps no text",
       [](const char*, char* o, size_t) {
         strcpy(o, "half");
         return 4;
       },
       4, "locator '/p': access"},
      {"out of taxonomy", [](const char*, char*, size_t) { return -9; }, 5,
       "backend locator returned out-of-taxonomy code -9"},
  };
  // A locator failure has no return code, only null, so the code is read from the channel. A
  // callback's 0 with empty or malformed text becomes 5, while 3 and 4 pass through and -9 becomes
  // 5.
  for (const Case& c : cases) {
    g_loc = c.fn;
    kuffa__clear_error();
    EXPECT_EQ(kuffa_locator("/p"), nullptr) << c.what;
    EXPECT_EQ(kuffa_last_code(), c.code) << c.what;
    EXPECT_STREQ(kuffa_last_error(), c.msg) << c.what;
  }
  EXPECT_EQ(kuffa_locator(nullptr), nullptr);
  EXPECT_STREQ(kuffa_last_error(), "path is NULL");
  kuffa_close();
  EXPECT_EQ(kuffa_locator("/p"), nullptr);
  EXPECT_STREQ(kuffa_last_error(), "no open backend");
}

TEST_F(Lookup, LocatorBufferIsTerminatedByTheLayer) {
  g_loc = [](const char*, char* o, size_t size) {
    memset(o, 'z', size);  // no NUL at all
    return 0;
  };
  const char* l = kuffa_locator("/p");
  ASSERT_NE(l, nullptr);
  // The layer overwrites the last byte of the buffer with NUL, so a filled buffer is cut to one
  // character less.
  EXPECT_EQ(strlen(l), (size_t)KUFFA_LOCATOR_MAX - 1);
  g_loc = [](const char*, char* o, size_t size) {
    memset(o, 'z', size);
    o[size - 2] = '\xC3';  // the forced NUL cuts this character in half
    return 0;
  };
  EXPECT_EQ(kuffa_locator("/p"), nullptr);
  EXPECT_STREQ(kuffa_last_error(), "backend returned an empty or non-UTF-8 locator");
}

TEST_F(Lookup, LocatorLeavesTheCancelFlagAloneAndGetClearsIt) {
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  kuffa_cancel();
  ASSERT_NE(kuffa_locator("/p"), nullptr);
  // Errors from kuffa_list_next come back negated, which keeps them apart from its positive
  // result. The cancel survives the locator call, and after kuffa_get clears it the same listing
  // goes on with its next page.
  EXPECT_EQ(kuffa_list_next(), -KUFFA_ERR_CANCELLED);
  ASSERT_EQ(kuffa_get("/p", nullptr), KUFFA_OK);
  EXPECT_EQ(kuffa_list_next(), 1);
}

}  // namespace
