// The backend "fake": tree loading, generation, paging, lookups, faults,
// capabilities and call counters, through the layer and called directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kuffa_int.h"
#ifdef KUMCAT_FAULT_INJECTION
#include "ku_alloc.h"
#endif

namespace {

// The smallest tree with both kinds of node: folder "a" under an unnamed root, holding one file
// that sets each optional member. No node gives a "path", so paths come from the names. Tests that
// only need something to list, stat or locate share it.
const char kTree[] =
    "{\"name\":\"\",\"children\":[{\"name\":\"a\",\"children\":[{\"name\":\"m.mkv\",\"size\":5,"
    "\"mtime_ms\":1000,\"title\":\"M\",\"year\":2001,\"id\":\"x1\"}]}]}";

// Copies the names the layer holds now. After kuffa_list_next that is the pages fetched so far
// together, not just the latest one.
std::vector<std::string> names() {
  std::vector<std::string> v;
  for (int i = 0; i < kuffa_count(); i++) v.push_back(kuffa_item_name(kuffa_item_at(i)));
  return v;
}

// One page straight from the backend, bypassing the layer's checks.
struct Direct {
  // Outcome of the backend's list call. The names are filled only when it is 0, while "more" and
  // "next" are taken from the page either way.
  int code = 0;
  std::vector<std::string> names;
  int more = 0;
  std::string next;  // "(null)" when none
};
// Needs "fake" to be registered, since the looked-up entry is used at once, but not open: one test
// calls it after kuffa_close to see the refusal. The layer's own listing and its cursor stay
// untouched, so direct pages can be mixed with kuffa_list_next.
Direct direct_list(const char* path, const char* cursor, size_t cap, const int32_t* cancel = nullptr) {
  static const int32_t kNoCancel = 0;
  // One slot more than cap keeps items.data() non-null when cap is 0, so a refusal of such a page
  // is about its capacity and not about a null array.
  std::vector<kuffa_item> items(cap + 1);
  for (kuffa_item& it : items) {
    it = kuffa_item{};
    // Each item declares its own size, as the page does below; zeroing alone would leave
    // struct_size at 0.
    it.struct_size = KUFFA_ITEM_V1_SIZE;
  }
  kuffa_page p{};
  p.struct_size = KUFFA_PAGE_V1_SIZE;
  p.cursor = cursor;
  p.items = items.data();
  p.cap = cap;
  // The flag pointer is non-null in each call; without a caller's flag it points at a constant 0,
  // meaning not cancelled.
  p.cancel = cancel ? cancel : &kNoCancel;
  const kuffa_backend* b = kuffa__find("fake");
  Direct d;
  d.code = b->list(b->ctx, path, &p);
  // Copies the names out, because the items die with this call. The code is tested first, so the
  // count of a failed page is never used.
  for (size_t i = 0; d.code == 0 && i < p.count; i++) d.names.push_back(items[i].name);
  d.more = p.more;
  d.next = p.next_cursor ? p.next_cursor : "(null)";
  return d;
}

// Gives each test an empty registry, no faults, zeroed counters and the four low capability bits.
// The loaded tree is not cleared here and outlives a reset, so each test loads the tree it needs.
class Fake : public testing::Test {
 protected:
  void SetUp() override {
    // The reset alone is not enough: faults and counters survive it, which is why both fake
    // setters follow.
    kuffa_reset();
    ASSERT_EQ(kuffa_fake_set_fault(0, 0), KUFFA_OK);
    ASSERT_EQ(kuffa_fake_set_caps(0x0f), KUFFA_OK);
  }
  void TearDown() override {
    // The same three steps as in SetUp, so an armed fault or a reduced capability set does not
    // reach whichever test runs next in this process.
    kuffa_reset();
    kuffa_fake_set_fault(0, 0);
    kuffa_fake_set_caps(0x0f);
  }
  // Loads before opening, because an open without a tree loads the default empty one. A failed
  // ASSERT here returns from this helper only; the calling test carries on and reports its own
  // failures.
  static void open_tree(const char* tree, const char* cfg = nullptr) {
    ASSERT_EQ(kuffa_fake_load_tree(tree), KUFFA_OK) << kuffa_last_error();
    ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
    ASSERT_EQ(kuffa_open("fake", cfg), KUFFA_OK) << kuffa_last_error();
  }
};

TEST_F(Fake, ServesTheTreeWithDerivedPaths) {
  open_tree(kTree);
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  ASSERT_EQ(kuffa_count(), 1);
  const kuffa_item* a = kuffa_item_at(0);
  EXPECT_STREQ(kuffa_item_name(a), "a");
  EXPECT_STREQ(kuffa_item_path(a), "/a");
  EXPECT_EQ(kuffa_item_is_folder(a), 1);
  EXPECT_EQ(kuffa_item_size(a), -1);
  ASSERT_EQ(kuffa_list("/a"), KUFFA_OK);
  ASSERT_EQ(kuffa_count(), 1);
  // Fetched again after the second list: index 0 now stands for an entry of "/a".
  const kuffa_item* m = kuffa_item_at(0);
  EXPECT_STREQ(kuffa_item_path(m), "/a/m.mkv");
  EXPECT_EQ(kuffa_item_is_folder(m), 0);
  EXPECT_EQ(kuffa_item_size(m), 5);
  EXPECT_EQ(kuffa_item_mtime_ms(m), 1000);
  EXPECT_STREQ(kuffa_item_title(m), "M");
  EXPECT_EQ(kuffa_item_year(m), 2001);
  EXPECT_STREQ(kuffa_item_backend_id(m), "x1");
  // Items carry no locator even with all four default capabilities on; it is asked for by path
  // through kuffa_locator.
  EXPECT_EQ(kuffa_item_has(m, F_LOCATOR), 0);
  ASSERT_EQ(kuffa_get("/", nullptr), KUFFA_OK) << "the root passes stat mode with its empty name";
  EXPECT_EQ(kuffa_item_is_folder(kuffa_got()), 1);
  EXPECT_EQ(kuffa_list("/a/m.mkv"), KUFFA_ERR_INVALID_ARG) << "a file is no folder";
  EXPECT_EQ(kuffa_list("/b"), KUFFA_ERR_NOT_FOUND);
  EXPECT_STREQ(kuffa_last_error(), "list '/b': not_found");
}

// The root's "path" replaces the empty prefix, so "a" becomes "/srv/a" and its file
// "/srv/a/m.mkv". Nothing is left at "/", which is then simply not found.
TEST_F(Fake, RootPathPrefixesEveryDerivedPath) {
  open_tree("{\"name\":\"\",\"path\":\"/srv\",\"children\":[{\"name\":\"a\",\"children\":[{\"name\":\"m.mkv\","
            "\"size\":5}]}]}");
  // The trailing '/' is dropped before the lookup, so "/srv/" finds the root stored as "/srv".
  ASSERT_EQ(kuffa_list("/srv/"), KUFFA_OK);
  ASSERT_EQ(kuffa_count(), 1);
  EXPECT_STREQ(kuffa_item_path(kuffa_item_at(0)), "/srv/a");
  ASSERT_EQ(kuffa_get("/srv/a/m.mkv", nullptr), KUFFA_OK);
  EXPECT_EQ(kuffa_item_size(kuffa_got()), 5);
  EXPECT_EQ(kuffa_list("/"), KUFFA_ERR_NOT_FOUND);
}

// Shows how the members of a node decide its kind and fields. "folder" overrules the presence of
// children in both directions, and the root's name "r" appears in no path: its child is "/plain",
// not "/r/plain".
TEST_F(Fake, NodeKeys) {
  open_tree(
      "{\"name\":\"r\",\"children\":["
      "{\"name\":\"promoted\",\"folder\":true},"
      "{\"name\":\"demoted\",\"folder\":0,\"children\":[{\"name\":\"k\"}]},"
      "{\"name\":\"plain\",\"folder\":false,\"size\":\"9\",\"mtime_ms\":-4,\"title\":7,\"year\":\"x\",\"id\":1,"
      "\"path\":3},"
      "{\"name\":\"first\",\"name\":\"second\",\"size\":0}]}");
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  // The last node gives "name" twice and the first value wins.
  ASSERT_EQ(names(), (std::vector<std::string>{"promoted", "demoted", "plain", "first"}));
  EXPECT_EQ(kuffa_item_is_folder(kuffa_item_at(0)), 1);
  EXPECT_EQ(kuffa_item_is_folder(kuffa_item_at(1)), 0);
  const kuffa_item* plain = kuffa_item_at(2);
  // The negative "mtime_ms" has the right type, yet it sets no field either.
  EXPECT_EQ(kuffa_item_fields(plain), 0u) << "values of the wrong type are ignored";
  EXPECT_STREQ(kuffa_item_path(plain), "/plain");
  // 0 is a real size and stays apart from -1, which stands for an unknown one.
  EXPECT_EQ(kuffa_item_size(kuffa_item_at(3)), 0);
  EXPECT_EQ(kuffa_list("/demoted"), KUFFA_ERR_INVALID_ARG) << "folder 0 made it a file";
  EXPECT_EQ(kuffa_get("/demoted/k", nullptr), KUFFA_OK) << "its child is still indexed";
}

// Each case checks the code, the exact message and what the failed load leaves behind, which
// depends on whether the text could be parsed.
TEST_F(Fake, LoadErrors) {
  struct Case {
    // The large numbers are picked to look harmless when cut to 32 bits: 4294967301 would become a
    // count of 5, 4294969296 the year 2000 and 4294967297 a folder flag of 1. 9223372036854775808
    // is one above the largest signed 64-bit value.
    const char* json;
    // 9 belongs to the NULL text alone; each other case gives 8, whether parsing or a later check
    // refused it.
    int code;
    const char* msg;
  } cases[] = {
      {nullptr, 9, "fake tree: NULL"},
      {"nope", 8, "fake tree: not JSON"},
      {"[]", 8, "fake tree: node is not an object"},
      {"{\"name\":\"\",\"children\":[3]}", 8, "fake tree: node is not an object"},
      {"{}", 8, "fake tree: node without string name"},
      {"{\"name\":null}", 8, "fake tree: node without string name"},
      {"{\"name\":\"\",\"children\":[{\"name\":\"a\",\"children\":{}}]}", 8, "fake tree: children is not an array"},
      {"{\"name\":\"\",\"generate\":{}}", 8, "fake generate: not an array"},
      {"{\"name\":\"\",\"generate\":[3]}", 8, "fake generate: need path + count"},
      {"{\"name\":\"\",\"generate\":[{\"path\":\"/g\"}]}", 8, "fake generate: need path + count"},
      {"{\"name\":\"\",\"generate\":[{\"path\":1,\"count\":1}]}", 8, "fake generate: need path + count"},
      {"{\"name\":\"\",\"generate\":[{\"path\":\"/g\",\"count\":1.0}]}", 8, "fake generate: need path + count"},
      {"{\"name\":\"\",\"generate\":[{\"path\":\"/g\",\"count\":1000001}]}", 8, "fake generate: count 0..1000000"},
      {"{\"name\":\"\",\"generate\":[{\"path\":\"/g\",\"count\":-1}]}", 8, "fake generate: count 0..1000000"},
      {"{\"name\":\"\",\"generate\":[{\"path\":\"/g\",\"count\":4294967301}]}", 8,
       "fake generate: count 0..1000000"},
      {"{\"name\":\"\",\"generate\":[{\"path\":\"/x/y//\",\"count\":1}]}", 8,
       "fake generate: parent of '/x/y' missing"},
      {"{\"name\":\"\",\"children\":[{\"name\":\"f\"}],\"generate\":[{\"path\":\"/f\",\"count\":1}]}", 8,
       "fake generate: not a folder"},
      {"{\"name\":\"\",\"generate\":[{\"path\":\"/ok\",\"count\":1},{\"path\":\"/z/q\",\"count\":1}]}", 8,
       "fake generate: parent of '/z/q' missing"},
      // A text cut at a NUL, or a number by its low bits, would stand for
      // another entry: refused, naming the node.
      {R"({"name":"","children":[{"name":"a\u0000b.mkv","size":1}]})", 8,
       R"(fake tree: "name" holds a NUL byte at /a)"},
      {R"({"name":"","children":[{"name":"d","children":[{"name":"m","id":"x\u0000y"}]}]})", 8,
       R"(fake tree: "id" holds a NUL byte at /d/m)"},
      {R"({"name":"","children":[{"name":"t","title":"T\u0000"}]})", 8, R"(fake tree: "title" holds a NUL byte at /t)"},
      {R"({"name":"","children":[{"name":"p","path":"/p\u0000q"}]})", 8, R"(fake tree: "path" holds a NUL byte at /p)"},
      {R"({"name":"","children":[{"name":"w","year":4294969296}]})", 8, R"(fake tree: "year" is out of range at /w)"},
      {R"({"name":"","children":[{"name":"w","year":-2147483649}]})", 8, R"(fake tree: "year" is out of range at /w)"},
      {R"({"name":"","children":[{"name":"d","folder":4294967297}]})", 8, R"(fake tree: "folder" is out of range at /d)"},
      {R"({"name":"","children":[{"name":"s","size":9223372036854775808}]})", 8,
       R"(fake tree: "size" is out of range at /s)"},
      {R"({"name":"","children":[{"name":"m","mtime_ms":18446744073709551615}]})", 8,
       R"(fake tree: "mtime_ms" is out of range at /m)"},
      {R"({"name":"","generate":[{"path":"/g\u0000h","count":1}]})", 8, R"(fake generate: "path" holds a NUL byte)"},
      {R"({"name":"","generate":[{"path":"/g","count":1,"size":9223372036854775808}]})", 8,
       R"(fake generate: "size" is out of range)"},
      {R"({"name":"","generate":[{"path":"/g","count":1,"folders":18446744073709551615}]})", 8,
       R"(fake generate: "folders" is out of range)"},
      // A folder is listed under its parent's path and its name: a "path"
      // that says otherwise could never be listed.
      {R"({"name":"","children":[{"name":"a","path":"/elsewhere","children":[]}]})", 8,
       R"(fake tree: folder at /a has a "path" the walk cannot list)"},
      {R"({"name":"","children":[{"name":"a","path":"/a/","folder":true}]})", 8,
       R"(fake tree: folder at /a has a "path" the walk cannot list)"},
      {R"({"name":"","children":[{"name":"a","children":[{"name":"b","path":"/b","folder":1}]}]})", 8,
       R"(fake tree: folder at /a/b has a "path" the walk cannot list)"},
  };
  for (const Case& c : cases) {
    // A good tree is loaded before each bad one, so the lookup of "/a" below can tell a kept tree
    // from a dropped one.
    ASSERT_EQ(kuffa_fake_load_tree(kTree), KUFFA_OK);
    EXPECT_EQ(kuffa_fake_load_tree(c.json), c.code) << (c.json ? c.json : "NULL");
    EXPECT_STREQ(kuffa_last_error(), c.msg) << (c.json ? c.json : "NULL");
    // The register and open calls have to come after the failed load: it is the open that puts the
    // default tree in place when none is left.
    ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
    ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
    // Unparsed text keeps the tree; a failure after parsing leaves none, so
    // the open loaded the default (empty) tree.
    int kept = c.code == 9 || std::string(c.msg) == "fake tree: not JSON";
    EXPECT_EQ(kuffa_list("/a"), kept ? KUFFA_OK : KUFFA_ERR_NOT_FOUND) << (c.json ? c.json : "NULL");
    ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
    // One entry is "a" from the kept tree; zero is the empty default tree.
    EXPECT_EQ(kuffa_count(), kept ? 1 : 0);
  }
}

TEST_F(Fake, DepthLimitIs64BelowTheRoot) {
  // Builds a single line of nested nodes. The first loop opens one child per level and the second
  // closes them, so depth 2 gives a root holding n1 holding n2. The root itself is not counted in
  // the depth.
  auto chain = [](int depth) {
    std::string s = "{\"name\":\"\"";
    for (int i = 1; i <= depth; i++) s += ",\"children\":[{\"name\":\"n" + std::to_string(i) + "\"";
    for (int i = 1; i <= depth; i++) s += "}]";
    return s + "}";
  };
  ASSERT_EQ(kuffa_fake_load_tree(chain(64).c_str()), KUFFA_OK);
  ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  std::string deepest;
  for (int i = 1; i <= 64; i++) deepest += "/n" + std::to_string(i);
  // Looks up "/n1/n2/.../n64", proving the last allowed level was indexed and not just accepted.
  EXPECT_EQ(kuffa_get(deepest.c_str(), nullptr), KUFFA_OK);
  EXPECT_EQ(kuffa_fake_load_tree(chain(65).c_str()), KUFFA_ERR_BAD_CONFIG);
  EXPECT_STREQ(kuffa_last_error(), "fake tree deeper than 64");
  // The backend is still open from the earlier load, so the answer is "not found" and not "not
  // open". No new open happens here, hence no default tree steps in.
  EXPECT_EQ(kuffa_list("/"), KUFFA_ERR_NOT_FOUND) << "no tree after a failed load";
}

// Entries run in order and append to what the folder already holds. "count" includes the folders:
// 3 with one folder gives d000000 and then two files, and a single index runs across both kinds. A
// missing last folder is created, even for a count of 0.
TEST_F(Fake, GenerateFillsAndCreatesFolders) {
  open_tree(
      "{\"name\":\"\",\"children\":[{\"name\":\"a\",\"children\":[{\"name\":\"old\"}]}],\"generate\":["
      "{\"path\":\"/a/new\",\"count\":3,\"folders\":1},"
      "{\"path\":\"/a//\",\"count\":5,\"folders\":2,\"size\":7},"
      "{\"path\":\"/\",\"count\":1,\"size\":-3},"
      "{\"path\":\"top\",\"count\":0}]}");
  ASSERT_EQ(kuffa_list("/a/new"), KUFFA_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"d000000", "f000001.bin", "f000002.bin"}));
  EXPECT_STREQ(kuffa_item_path(kuffa_item_at(1)), "/a/new/f000001.bin");
  EXPECT_EQ(kuffa_item_is_folder(kuffa_item_at(0)), 1);
  EXPECT_EQ(kuffa_item_size(kuffa_item_at(1)), -1);
  ASSERT_EQ(kuffa_list("/a"), KUFFA_OK);
  // "old" comes from the tree, "new" was created by the first entry, and the second entry then
  // added its five. Its path "/a//" was cut to "/a" before the lookup.
  EXPECT_EQ(names(), (std::vector<std::string>{"old", "new", "d000000", "d000001", "f000002.bin", "f000003.bin",
                                               "f000004.bin"}));
  EXPECT_EQ(kuffa_item_size(kuffa_item_at(4)), 7);
  EXPECT_EQ(kuffa_item_size(kuffa_item_at(2)), -1) << "generated folders carry no size";
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "f000000.bin", "top"}));
  EXPECT_STREQ(kuffa_item_path(kuffa_item_at(1)), "/f000000.bin");
  // The entry asked for size -3; a negative size is treated as unknown and does not reach the
  // item.
  EXPECT_EQ(kuffa_item_size(kuffa_item_at(1)), -1);
  EXPECT_STREQ(kuffa_item_path(kuffa_item_at(2)), "top") << "no '/': created under the root as given";
  EXPECT_EQ(kuffa_item_is_folder(kuffa_item_at(2)), 1);
}

// The number of entries in a page is the smaller of the caller's capacity and the "page_size"
// given at open.
TEST_F(Fake, PageLimitFromTheOpenConfiguration) {
  ASSERT_EQ(kuffa_fake_load_tree("{\"name\":\"\",\"generate\":[{\"path\":\"/five\",\"count\":5}]}"), KUFFA_OK);
  ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
  ASSERT_EQ(kuffa_open("fake", "{\"page_size\":2}"), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/five"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 2);
  // The cursor is the decimal index of the next entry. With a limit of 2 and five entries the
  // pages start at 0, 2 and 4, although the capacity would hold 256.
  EXPECT_EQ(direct_list("/five", nullptr, 256).next, "2");
  EXPECT_EQ(direct_list("/five", "2", 256).next, "4");
  Direct last = direct_list("/five", "4", 256);
  EXPECT_EQ(last.names, (std::vector<std::string>{"f000004.bin"}));
  EXPECT_EQ(last.more, 0);
  EXPECT_EQ(last.next, "(null)");
  // 1 means another page remains, 0 that the listing is complete. The counts add up as 2 + 2 + 1.
  EXPECT_EQ(kuffa_list_next(), 1);
  EXPECT_EQ(kuffa_list_next(), 0);
  EXPECT_EQ(kuffa_count(), 5);

  // When present, "page_size" has to be a positive integer; 2.0 and null are refused and do not
  // fall back to no limit.
  for (const char* cfg : {"{\"page_size\":0}", "{\"page_size\":\"2\"}", "{\"page_size\":-1}", "{\"page_size\":2.0}",
                          "{\"page_size\":null}"}) {
    EXPECT_EQ(kuffa_open("fake", cfg), KUFFA_ERR_BAD_CONFIG) << cfg;
    EXPECT_STREQ(kuffa_last_error(), "open 'fake': bad_config") << cfg;
  }
  // A limit above the layer's page size leaves the page size in charge; each
  // open starts without the earlier limit.
  ASSERT_EQ(kuffa_open("fake", "{\"page_size\":100}"), KUFFA_OK);
  ASSERT_EQ(kuffa_set_page_size(3), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/five"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 3);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_set_page_size(5), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/five"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 5) << "a folder of exactly cap children is one page";
  // The end is recognised on the full page itself, so no extra empty page is needed to learn that
  // nothing follows.
  EXPECT_EQ(kuffa_more(), 0);
}

// A missing or empty cursor means the start, leading zeros are accepted, and anything but digits
// is refused. Index 5 of five entries is a valid, empty end; 6 is out of range.
TEST_F(Fake, Cursors) {
  open_tree("{\"name\":\"\",\"generate\":[{\"path\":\"/five\",\"count\":5}]}");
  struct Case {
    const char* cursor;
    int code;
    size_t n;
  } cases[] = {
      {nullptr, 0, 2},   {"", 0, 2},    {"0", 0, 2},    {"00003", 0, 2}, {"4", 0, 1},
      {"5", 0, 0},       {"6", 9, 0},   {"1x", 9, 0},   {"-1", 9, 0},    {" 1", 9, 0},
      {"18446744073709551615", 9, 0},   {"18446744073709551616", 9, 0},
  };
  for (const Case& c : cases) {
    // With a capacity of 2, cursor "00003" yields entries 3 and 4, and "4" only the last one. The
    // two 20-digit cases are 2^64-1 and 2^64; the latter would wrap to 0 and silently restart the
    // listing if the overflow went unnoticed.
    Direct d = direct_list("/five", c.cursor, 2);
    EXPECT_EQ(d.code, c.code) << (c.cursor ? c.cursor : "NULL");
    EXPECT_EQ(d.names.size(), c.n) << (c.cursor ? c.cursor : "NULL");
  }
  Direct end = direct_list("/five", "5", 2);
  EXPECT_EQ(end.more, 0);
  EXPECT_EQ(end.next, "(null)");
  EXPECT_EQ(direct_list("/five", "3", 2).names, (std::vector<std::string>{"f000003.bin", "f000004.bin"}));
  EXPECT_EQ(direct_list("/five", nullptr, 0).code, KUFFA_ERR_INVALID_ARG) << "cap 0";
  EXPECT_EQ(direct_list(nullptr, nullptr, 2).code, KUFFA_ERR_INVALID_ARG);
  const kuffa_backend* b = kuffa__find("fake");
  // A null page is refused by the backend itself, since this call does not pass through the layer.
  EXPECT_EQ(b->list(b->ctx, "/five", nullptr), KUFFA_ERR_INVALID_ARG);
}

TEST_F(Fake, CancelAtFiresOnceInsideAPage) {
  open_tree("{\"name\":\"\",\"generate\":[{\"path\":\"/g\",\"count\":5},{\"path\":\"/s\",\"count\":3}]}");
  // For this op the value is an entry index within the page, not an error code. "/s" has indexes 0
  // to 2, so the fault stays armed until "/g" reaches index 3.
  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_CANCEL_AT, 3), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/s"), KUFFA_OK) << "a page of 3 never reaches entry 3";
  EXPECT_EQ(kuffa_list("/g"), KUFFA_ERR_CANCELLED);
  EXPECT_STREQ(kuffa_last_error(), "cancelled (backend)");
  ASSERT_EQ(kuffa_list("/g"), KUFFA_OK) << "the fault reset itself";
  EXPECT_EQ(kuffa_count(), 5);
  // Firing counts no call: the op is a trigger, not a function of the backend.
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_CANCEL_AT), 0);

  // A flag raised before the backend starts stops the page at once.
  int32_t raised = 1;
  EXPECT_EQ(direct_list("/g", nullptr, 10, &raised).code, KUFFA_ERR_CANCELLED);
}

// A fault's value is the code the operation returns, and it stays in force until it is set back to
// 0. Calls answered by a fault are counted like any others.
TEST_F(Fake, FaultsAndCounters) {
  ASSERT_EQ(kuffa_fake_load_tree("{\"name\":\"\",\"generate\":[{\"path\":\"/big\",\"count\":10}]}"), KUFFA_OK);
  ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_OPEN, 3), KUFFA_OK);
  EXPECT_EQ(kuffa_open("fake", nullptr), KUFFA_ERR_NOT_FOUND);
  EXPECT_STREQ(kuffa_last_error(), "open 'fake': not_found");
  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_OPEN, 0), KUFFA_OK);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  // The refused open and the good one.
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_OPEN), 2);

  ASSERT_EQ(kuffa_set_page_size(4), KUFFA_OK);
  // Only requests that carry a cursor are affected, so the first page still succeeds.
  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_LIST_NEXT, 5), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/big"), KUFFA_OK);
  // Errors come back negated because 0 and 1 already mean "complete" and "more".
  EXPECT_EQ(kuffa_list_next(), -KUFFA_ERR_TRANSPORT);
  EXPECT_STREQ(kuffa_last_error(), "list '/big': transport");
  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_LIST_NEXT, 0), KUFFA_OK);
  EXPECT_EQ(kuffa_list_next(), 1) << "the failed page is asked again";
  EXPECT_EQ(kuffa_list_next(), 0);
  EXPECT_EQ(kuffa_count(), 10);
  // Ten entries in pages of 4 take the first page, the failed request, its retry and the last
  // page. The three that continue a listing are counted under both ops.
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_LIST), 4);
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_LIST_NEXT), 3);

  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_LIST, 10), KUFFA_OK);
  EXPECT_EQ(kuffa_list("/big"), KUFFA_ERR_OOM);
  EXPECT_STREQ(kuffa_last_error(), "list '/big': oom");

  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_STAT, 42), KUFFA_OK);
  // The layer does not pass on a code outside its own set: 42 becomes a transport error, and the
  // message keeps the raw number.
  EXPECT_EQ(kuffa_get("/big", nullptr), KUFFA_ERR_TRANSPORT);
  EXPECT_STREQ(kuffa_last_error(), "backend stat returned out-of-taxonomy code 42");
  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_LOCATOR, -2), KUFFA_OK);
  EXPECT_EQ(kuffa_locator("/big/f000000.bin"), nullptr);
  EXPECT_STREQ(kuffa_last_error(), "backend locator returned out-of-taxonomy code -2");
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_STAT), 1);
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_LOCATOR), 1);

  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_CANCEL_AT), 0);
  // Ops run from 1 to 6. Outside that range the counter answers -1, which cannot be mistaken for
  // "never called".
  EXPECT_EQ(kuffa_fake_calls(0), -1);
  EXPECT_EQ(kuffa_fake_calls(7), -1);
  EXPECT_EQ(kuffa_fake_set_fault(7, 1), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "unknown fault op 7");
  EXPECT_EQ(kuffa_fake_set_fault(-1, 1), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "unknown fault op -1");

  // Op 0 clears all faults and all counters at once. The stat fault of 42 was still set, so the
  // last lookup would fail without it.
  ASSERT_EQ(kuffa_fake_set_fault(0, 0), KUFFA_OK);
  for (int op = 1; op <= 6; op++) EXPECT_EQ(kuffa_fake_calls(op), 0) << op;
  ASSERT_EQ(kuffa_get("/big", nullptr), KUFFA_OK) << "faults cleared too";
}

// Capabilities decide which fields the items carry and which functions are registered. Each
// successful change registers the backend again, so each is followed by a new open.
TEST_F(Fake, CapabilitiesShapeItemsAndStat) {
  open_tree(kTree);
  EXPECT_EQ(kuffa_fake_set_caps(32), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "unknown capability bits");
  ASSERT_EQ(kuffa_fake_set_caps(0x01), KUFFA_OK);
  EXPECT_EQ(kuffa_list("/a"), KUFFA_ERR_NOT_OPEN) << "re-registering closed the open backend";
  EXPECT_EQ(kuffa_backend_caps(0), 0x01);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/a"), KUFFA_OK);
  EXPECT_EQ(kuffa_item_fields(kuffa_item_at(0)), F_SIZE | F_MTIME) << "no title, year or id";
  EXPECT_EQ(kuffa_get("/a/m.mkv", nullptr), KUFFA_ERR_UNSUPPORTED);
  // The layer refused the lookup by itself; the backend was not called.
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_STAT), 0);

  ASSERT_EQ(kuffa_fake_set_caps(CAP_STAT | CAP_IDS), KUFFA_OK);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_get("/a/m.mkv", nullptr), KUFFA_OK);
  EXPECT_EQ(kuffa_item_fields(kuffa_got()), F_SIZE | F_MTIME | F_ID);
  EXPECT_STREQ(kuffa_item_backend_id(kuffa_got()), "x1");
  EXPECT_STREQ(kuffa_item_title(kuffa_got()), "");

  // The backend itself refuses stat too once CAP_STAT is gone.
  kuffa_stat_fn st = kuffa__find("fake")->stat;
  ASSERT_NE(st, nullptr);
  // 0x0d is the default 0x0f without the stat bit. The function pointer was saved above because
  // the new entry no longer offers one.
  ASSERT_EQ(kuffa_fake_set_caps(0x0d), KUFFA_OK);
  EXPECT_EQ(kuffa__find("fake")->stat, nullptr);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  kuffa_item out{};
  out.struct_size = KUFFA_ITEM_V1_SIZE;
  int64_t before = kuffa_fake_calls(FAKE_OP_STAT);
  EXPECT_EQ(st(nullptr, "/a/m.mkv", &out), KUFFA_ERR_UNSUPPORTED);
  // The counter goes up before the capability check refuses, so even a refused call shows.
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_STAT), before + 1);
}

TEST_F(Fake, Locator) {
  open_tree(kTree);
  const char* l = kuffa_locator("/a/m.mkv");
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(l, "fake:///a/m.mkv");
  ASSERT_NE(kuffa_locator("/a/m.mkv//"), nullptr);
  EXPECT_STREQ(kuffa_locator("/a/m.mkv//"), "fake:///a/m.mkv") << "the stored path, not the one asked";
  EXPECT_EQ(kuffa_locator("/a"), nullptr);
  EXPECT_EQ(kuffa_last_code(), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "locator '/a': invalid_arg");
  EXPECT_EQ(kuffa_locator("/zz"), nullptr);
  EXPECT_EQ(kuffa_last_code(), KUFFA_ERR_NOT_FOUND);

  const kuffa_backend* b = kuffa__find("fake");
  char buf[16];
  EXPECT_EQ(b->locator(b->ctx, "/a/m.mkv", buf, 15), KUFFA_ERR_INVALID_ARG) << "needs path length + 8";
  EXPECT_EQ(b->locator(b->ctx, "/a/m.mkv", buf, 16), KUFFA_OK);
  EXPECT_STREQ(buf, "fake:///a/m.mkv");
  EXPECT_EQ(b->locator(b->ctx, nullptr, buf, 16), KUFFA_ERR_INVALID_ARG);
  kuffa_close();
  // Closing leaves the entry registered and its functions callable; locator, list and stat each
  // answer that nothing is open.
  EXPECT_EQ(b->locator(b->ctx, "/a/m.mkv", buf, 16), KUFFA_ERR_NOT_OPEN);
  EXPECT_EQ(direct_list("/", nullptr, 4).code, KUFFA_ERR_NOT_OPEN);
  kuffa_item it{};
  EXPECT_EQ(b->stat(b->ctx, "/", &it), KUFFA_ERR_NOT_OPEN);
}

// The backend hands these entries out unchanged and the layer filters them. In the "neg" case
// "raw_size" is what lets the negative size through to the item.
TEST_F(Fake, BrokenNodesAreListedAndRejectedByTheLayer) {
  struct Case {
    const char* child;
    const char* reason;
  } cases[] = {
      {"{\"name\":\"a/b\"}", "name contains '/'"},
      {"{\"name\":\".\"}", "name is '.' or '..' (cycle)"},
      {"{\"name\":\"..\"}", "name is '.' or '..' (cycle)"},
      {"{\"name\":\"\"}", "empty name"},
      {"{\"name\":\"\xC3\x28\"}", "name is not valid UTF-8"},
      {"{\"name\":\"ok\",\"path\":\"/d/\xFF\"}", "path is not valid UTF-8"},
      {"{\"name\":\"two\",\"folder\":2}", "is_folder not 0/1"},
      {"{\"name\":\"neg\",\"size\":-4,\"raw_size\":true}", "F_SIZE with negative size"},
      {"{\"name\":\"old\",\"year\":1700}", "F_YEAR outside 1800..9999"},
      {"{\"name\":\"loop\",\"path\":\"/d\"}", "path equals the listed folder (self-loop)"},
      {"{\"name\":\"t\",\"title\":\"\xED\xA0\x80\"}", "title is not valid UTF-8"},
      {"{\"name\":\"i\",\"id\":\"\xF4\x90\x80\x80\"}", "id is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // "fine" stands before the broken node, so the test also shows that one bad entry costs
    // neither its siblings nor the listing.
    std::string tree = std::string("{\"name\":\"\",\"children\":[{\"name\":\"d\",\"children\":[{\"name\":\"fine\"},") +
                       c.child + "]}]}";
    ASSERT_EQ(kuffa_fake_load_tree(tree.c_str()), KUFFA_OK) << c.child;
    ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
    ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
    ASSERT_EQ(kuffa_list("/d"), KUFFA_OK) << c.child;
    EXPECT_EQ(names(), (std::vector<std::string>{"fine"})) << c.child;
    EXPECT_EQ(kuffa_rejected(), 1) << c.child;
    // A rejected entry is not an error: the code stays 0, and only the message and the rejected
    // count tell of it.
    EXPECT_EQ(kuffa_last_code(), 0) << c.child;
    EXPECT_EQ(kuffa_last_error(), std::string("rejected entry: ") + c.reason) << c.child;
  }
}

TEST_F(Fake, DuplicateAndUnfindablePaths) {
  open_tree(
      "{\"name\":\"\",\"children\":["
      "{\"name\":\"first\",\"path\":\"/dup\"},"
      "{\"name\":\"second\",\"path\":\"/dup\"},"
      "{\"name\":\"slashed\",\"path\":\"/x/\"}]}");
  // Lookups by path take the first node with that path, while listing keeps both.
  ASSERT_EQ(kuffa_get("/dup", nullptr), KUFFA_OK);
  EXPECT_STREQ(kuffa_item_name(kuffa_got()), "first");
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "second", "slashed"}));
  EXPECT_EQ(kuffa_get("/x/", nullptr), KUFFA_ERR_NOT_FOUND) << "a stored trailing '/' is found by no lookup";
}

// Members at the edges of their range, and the folder paths the walk can
// list, load as given.
TEST_F(Fake, FolderPathsAndNumbersAtTheirLimits) {
  // The numbers are the last ones allowed, one step inside those refused in LoadErrors. A folder
  // may repeat its derived path; "moved.mkv" may point elsewhere because it is a file, which is
  // never listed by path.
  open_tree(R"({"name":"","path":"/srv","children":[
    {"name":"a","path":"/srv/a","children":[{"name":"b","path":"/srv/a/b","folder":true}]},
    {"name":"loop","path":"/srv","children":[]},
    {"name":"moved.mkv","path":"/elsewhere/moved.mkv"},
    {"name":"hi","year":2147483647,"folder":-2147483648,"size":9223372036854775807},
    {"name":"lo","year":-2147483648,"mtime_ms":9223372036854775807}]})");
  ASSERT_EQ(kuffa_list("/srv/a"), KUFFA_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
  ASSERT_EQ(kuffa_list("/srv"), KUFFA_OK);
  // The self-loop, the folder flag out of 0/1 and the years are the layer's
  // to reject; the backend serves them as given.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "moved.mkv"}));
  // "loop" for its path, "hi" for its folder flag and "lo" for its year.
  EXPECT_EQ(kuffa_rejected(), 3);
  const kuffa_backend* b = kuffa__find("fake");
  kuffa_item it{};
  it.struct_size = KUFFA_ITEM_V1_SIZE;
  // Asked directly, because the layer would reject these values before the test could see them.
  ASSERT_EQ(b->stat(b->ctx, "/srv/hi", &it), KUFFA_OK);
  EXPECT_EQ(it.year, 2147483647);
  EXPECT_EQ(it.is_folder, INT32_MIN);
  EXPECT_EQ(it.size, INT64_MAX);
  ASSERT_EQ(b->stat(b->ctx, "/srv/lo", &it), KUFFA_OK);
  EXPECT_EQ(it.year, INT32_MIN);
  EXPECT_EQ(it.mtime_ms, INT64_MAX);
}

TEST_F(Fake, TreeOutlivesOpensResetsAndRegistrations) {
  ASSERT_EQ(kuffa_fake_load_tree(kTree), KUFFA_OK);
  ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
  ASSERT_EQ(kuffa_fake_register(), KUFFA_OK) << "registering again replaces the entry";
  EXPECT_EQ(kuffa_backend_count(), 1);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  // Armed before the reset and left in place, so that the last lookup can show that it survived.
  ASSERT_EQ(kuffa_fake_set_fault(FAKE_OP_LOCATOR, 4), KUFFA_OK);
  kuffa_reset();
  EXPECT_EQ(kuffa_backend_count(), 0);
  EXPECT_EQ(kuffa_open("fake", nullptr), KUFFA_ERR_NO_BACKEND);
  ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/a"), KUFFA_OK) << "opening neither reloads nor resets the tree";
  EXPECT_EQ(kuffa_count(), 1);
  // The open before the reset and the two after it. The attempt without a registered backend never
  // reached the fake, so it is not counted.
  EXPECT_EQ(kuffa_fake_calls(FAKE_OP_OPEN), 3) << "counters survive the reset";
  EXPECT_EQ(kuffa_locator("/a/m.mkv"), nullptr) << "so do faults";
}

TEST_F(Fake, InvalidUnicodeReachesTheItems) {
  // The 0xFF byte does not make the tree unparsable: the text loads, and the bad name is turned
  // down only when it is listed.
  open_tree("{\"name\":\"\",\"children\":[{\"name\":\"bad\xFF\"},{\"name\":\"good\"}]}");
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"good"}));
  EXPECT_STREQ(kuffa_last_error(), "rejected entry: name is not valid UTF-8");
}

#ifdef KUMCAT_FAULT_INJECTION
// Fails the first allocation, then the second and so on, until a load needs fewer than k and
// succeeds. This reaches each allocation without knowing how many there are.
TEST_F(Fake, OutOfMemoryAtEachAllocation) {
  const char* tree =
      "{\"name\":\"\",\"children\":[{\"name\":\"a\",\"title\":\"t\",\"id\":\"i\",\"children\":[{\"name\":\"b\"}]}],"
      "\"generate\":[{\"path\":\"/a/g\",\"count\":600,\"folders\":3}]}";
  for (long k = 1;; k++) {
    ku_alloc_fail_at(k);
    int r = kuffa_fake_load_tree(tree);
    // Read before the injector is switched off, and it is switched off before any check, so the
    // checks cannot run into the armed failure.
    long used = ku_alloc_count();
    ku_alloc_fail_at(0);
    // Fewer than k allocations means the failure was never reached, so this load has to be a
    // complete success.
    if (used < k) {
      ASSERT_EQ(r, KUFFA_OK);
      break;
    }
    ASSERT_EQ(r, KUFFA_ERR_OOM) << k;
    EXPECT_STREQ(kuffa_last_error(), "out of memory") << k;
  }
  ASSERT_EQ(kuffa_fake_register(), KUFFA_OK);
  ASSERT_EQ(kuffa_open("fake", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_list_all("/a/g"), KUFFA_OK);
  // The load that ended the loop left a whole tree: 3 folders and 597 files, fetched over all
  // pages.
  EXPECT_EQ(kuffa_count(), 600);
  // An open that must load the default tree reports lack of memory as such.
  ASSERT_EQ(kuffa_fake_load_tree("{\"name\":\"\",\"children\":[{}]}"), KUFFA_ERR_BAD_CONFIG);
  for (long k = 1;; k++) {
    ku_alloc_fail_at(k);
    int r = kuffa_open("fake", nullptr);
    long used = ku_alloc_count();
    ku_alloc_fail_at(0);
    if (used < k) {
      ASSERT_EQ(r, KUFFA_OK);
      break;
    }
    ASSERT_EQ(r, KUFFA_ERR_OOM) << k;
  }
}
#endif

}  // namespace
