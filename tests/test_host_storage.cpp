// Host storages: a kumcat_storage record registered with kumcat_set_storage
// and scanned page by page, held to every page rule; what a scan leaves out,
// by reason, through kumcat_left_out and the result document.
#include <stddef.h>

#include <atomic>
#include <thread>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "kuffa_int.h"
#include "test_host_storage.h"
#include "test_scan_fixture.h"

namespace {

using namespace scantest;
using hoststore::Entry;
using hoststore::TreeHost;
using hoststore::file;
using hoststore::folder;

class HostStorage : public ScanTest {
 protected:
  TreeHost host;

  void SetUp() override {
    ScanTest::SetUp();
    configure();
  }
  // Everything a scan of the host storage "host" needs.
  void configure() {
    fake_services();
    kumcat_storage rec = host.record();
    ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", &rec)) << kumcat_last_error();
    ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("host", R"({"root":"x"})"));
  }
  // A freshly reset library, configured again.
  void restart() {
    ScanTest::SetUp();
    configure();
  }
  std::vector<std::string> keys() {
    std::vector<std::string> k;
    for (auto& r : results()) k.push_back(r.key);
    return k;
  }
  static std::vector<int64_t> left_out() {
    std::vector<int64_t> n;
    for (int32_t r = KUMCAT_LEFT_OUT_ALL; r <= KUMCAT_LEFT_OUT_EMPTY; ++r) n.push_back(kumcat_left_out(r));
    return n;
  }
  // The "leftOut" member of the result document.
  static std::string doc_left_out() {
    std::string doc = kumcat_result_json();
    size_t at = doc.find("\"leftOut\":");
    if (at == std::string::npos) return "<none>";
    return doc.substr(at, doc.find('}', at) - at + 1);
  }
};

// ---- Pages and cursors -------------------------------------------------------

class HostPages : public HostStorage, public ::testing::WithParamInterface<int> {};

// Whatever the page size, the scan sees every entry once, in order: each
// folder is asked for ceil(n / cap) pages, the first with a NULL cursor and
// each later one with the cursor the page before handed back.
TEST_P(HostPages, EveryPageSizeGivesTheSameScan) {
  const int cap = GetParam();
  const size_t big = 65540;  // two pages even at the largest size
  std::vector<Entry> notes;
  for (size_t i = 0; i < big; ++i) notes.push_back(file("n" + std::to_string(i) + ".txt"));
  host.folders["/"] = {file("a.mkv", 10), folder("Movies"), file("b.mkv", 20), folder("Notes"), folder("Empty")};
  host.folders["/Movies"] = {file("c.mkv", 30), file("d.mkv", 40), file("e.mkv", 50)};
  host.folders["/Notes"] = notes;
  host.folders["/Empty"] = {};
  ASSERT_EQ(0, kuffa_set_page_size(cap));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();

  EXPECT_EQ((std::vector<std::string>{"a.mkv_10", "b.mkv_20", "Movies/c.mkv_30", "Movies/d.mkv_40", "Movies/e.mkv_50"}),
            keys());
  EXPECT_EQ((int64_t)(5 + 3 + big), stats().walked);
  EXPECT_EQ(1, host.opens);
  EXPECT_EQ(1, host.closes);
  EXPECT_EQ(R"({"root":"x"})", host.opened_with);
  EXPECT_EQ((size_t)cap, host.max_cap);
  auto pages = [cap](size_t n) { return n == 0 ? 1 : (n + cap - 1) / cap; };
  EXPECT_EQ((int)(pages(5) + pages(3) + pages(big) + pages(0)), host.lists);
  // The cursors each folder was given, in order.
  std::map<std::string, std::vector<std::string>> given;
  for (auto& c : host.cursors) given[c.substr(0, c.find(' '))].push_back(c.substr(c.find(' ') + 1));
  for (auto& kv : given) {
    const size_t n = host.folders[kv.first].size();
    ASSERT_EQ(pages(n), kv.second.size()) << kv.first;
    EXPECT_EQ("NULL", kv.second[0]);
    for (size_t p = 1; p < kv.second.size(); ++p) EXPECT_EQ(std::to_string(p * cap), kv.second[p]) << kv.first;
  }
  EXPECT_EQ(0, kumcat_left_out(KUMCAT_LEFT_OUT_ALL));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostPages, ::testing::Values(1, 2, 256, 65536));

// A page may hold no entry and still say more follow; the entries' own
// members (size, title and year, id) reach the scan as they were given.
TEST_F(HostStorage, EmptyPagesAndEveryEntryMemberAreTaken) {
  Entry titled = file("whatever.bin", 5);
  titled.fields |= KUMCAT_ENTRY_TITLE | KUMCAT_ENTRY_YEAR;
  titled.has_title = true;
  titled.title = "Heat";
  titled.year = 1995;
  Entry by_id = file("x.mkv", 7);
  by_id.fields |= KUMCAT_ENTRY_ID;
  by_id.has_id = true;
  by_id.id = "store-id-7";
  Entry unsized = file("u.mkv");
  unsized.fields = 0;
  Entry odd_folder = folder("F");
  odd_folder.is_folder = 7;  // any non-zero value is a folder
  host.folders["/"] = {titled, by_id, unsized, odd_folder};
  host.folders["/F"] = {file("in.mkv", 3)};
  int calls = 0;
  host.on_list = [&](const char*, kumcat_storage_page*) { ++calls; };
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  EXPECT_EQ((std::vector<std::string>{"whatever.bin_5", "store-id-7", "u.mkv_-1", "F/in.mkv_3"}), keys());
  EXPECT_EQ(2, calls);
}

TEST_F(HostStorage, APageOfNoEntriesWithMoreIsFollowed) {
  host.folders["/"] = {file("a.mkv", 1), file("b.mkv", 2)};
  kumcat_storage rec = host.record();
  static TreeHost* self;
  self = &host;
  rec.list = [](void* ctx, const char* path, kumcat_storage_page* page) -> int32_t {
    // The first call answers an empty page that says more follow.
    if (page->cursor == nullptr) {
      self->next = "0";
      page->more = 1;
      page->next_cursor = self->next.c_str();
      return KUMCAT_STORAGE_OK;
    }
    return TreeHost::list(ctx, path, page);
  };
  ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", &rec));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1", "b.mkv_2"}), keys());
}

// ---- Entries the storage layer rejects ---------------------------------------

// Each rejected entry is one warning naming its folder and the entry, with
// bytes that are not UTF-8 or are controls shown as \xNN, and one count;
// the valid entries around them are scanned. A reader during the scan sees
// the count so far.
TEST_F(HostStorage, RejectedEntriesAreWarnedNamedAndCounted) {
  Entry none = file("");
  none.null_name = true;
  Entry neg = file("neg.mkv", -5);
  Entry year = file("year.mkv");
  year.fields |= KUMCAT_ENTRY_YEAR;
  year.year = 1700;
  Entry title = file("title.mkv");
  title.fields |= KUMCAT_ENTRY_TITLE;  // and no title text
  const std::string long_bad(300, '\xFE');
  host.folders["/"] = {file("a/b.mkv"), file("good.mkv", 9), none, file(""), file("."), file(".."), folder("S")};
  host.folders["/S"] = {file("\xFF\x01\\x.mkv"), neg, year, title, file(long_bad), file("ok.mkv", 4)};
  int64_t seen_in_s = -1;
  host.on_list = [&](const char* path, kumcat_storage_page*) {
    if (std::string(path) == "/S" && seen_in_s < 0) seen_in_s = kumcat_left_out(KUMCAT_LEFT_OUT_REJECTED);
  };
  ASSERT_EQ(0, kuffa_set_page_size(2));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();

  std::string shown_long;
  for (int i = 0; i < 59; ++i) shown_long += "\\xFE";  // as much as the warning keeps
  EXPECT_EQ((std::vector<std::string>{
                "rejected entry \"a/b.mkv\" in /: name contains '/'",
                "rejected entry (no name) in /: name is NULL",
                "rejected entry \"\" in /: empty name",
                "rejected entry \".\" in /: name is '.' or '..' (cycle)",
                "rejected entry \"..\" in /: name is '.' or '..' (cycle)",
                "rejected entry \"\\xFF\\x01\\\\x.mkv\" in /S: name is not valid UTF-8",
                "rejected entry \"neg.mkv\" in /S: F_SIZE with negative size",
                "rejected entry \"year.mkv\" in /S: F_YEAR outside 1800..9999",
                "rejected entry \"title.mkv\" in /S: F_TITLE with NULL title",
                "rejected entry \"" + shown_long + "\"... in /S: name is not valid UTF-8",
            }),
            warnings());
  EXPECT_EQ((std::vector<std::string>{"good.mkv_9", "S/ok.mkv_4"}), keys());
  EXPECT_EQ((std::vector<int64_t>{10, 10, 0, 0, 0, 0, 0}), left_out());
  EXPECT_EQ(5, seen_in_s);
  EXPECT_EQ(R"("leftOut":{"rejected":10,"unreadable":0,"cycle":0,"pathTooLong":0,"depth":0,"empty":0})",
            doc_left_out());
  // The document stays valid JSON (and UTF-8) with such names in it.
  EXPECT_NE('\0', kumcat_result_json()[0]);
}

// The simulated tree's entries go through the same rules.
TEST_F(HostStorage, TheSimulatedTreesRejectedEntriesAreCountedToo) {
  tree(R"({"name":"","children":[{"name":"a/b.mkv","size":1},{"name":"D","children":[
         {"name":"x.mkv","size":-3,"raw_size":1},{"name":"y.mkv","size":2}]}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", nullptr));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"rejected entry \"a/b.mkv\" in /: name contains '/'",
                                      "rejected entry \"x.mkv\" in /D: F_SIZE with negative size"}),
            warnings());
  EXPECT_EQ(2, kumcat_left_out(KUMCAT_LEFT_OUT_REJECTED));
  EXPECT_EQ((std::vector<std::string>{"D/y.mkv_2"}), keys());
}

// ---- Unreadable folders --------------------------------------------------------

// A folder the storage cannot read is skipped with a warning and counted;
// one that becomes unreadable on a later page keeps what its earlier pages
// gave. The scan completes.
TEST_F(HostStorage, AnUnreadableFolderIsSkippedAndTheScanGoesOn) {
  host.folders["/"] = {folder("Locked"), folder("Half"), folder("Open"), file("top.mkv", 1)};
  host.folders["/Locked"] = {file("hidden.mkv", 1)};
  host.folders["/Half"] = {file("h1.mkv", 1), folder("Sub"), file("h3.mkv", 1)};
  host.folders["/Half/Sub"] = {file("s.mkv", 1)};
  host.folders["/Open"] = {file("o.mkv", 1)};
  host.unreadable = {"/Locked"};
  host.unreadable_at["/Half"] = 1;
  ASSERT_EQ(0, kuffa_set_page_size(2));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  EXPECT_EQ((std::vector<std::string>{"top.mkv_1", "Half/h1.mkv_1", "Half/Sub/s.mkv_1", "Open/o.mkv_1"}), keys());
  EXPECT_EQ((std::vector<std::string>{"unreadable folder skipped: /Locked", "unreadable folder skipped: /Half"}),
            warnings());
  EXPECT_EQ((std::vector<int64_t>{2, 0, 2, 0, 0, 0, 0}), left_out());
  EXPECT_EQ(KUMCAT_OK, kumcat_last_code());

  // An unreadable root leaves nothing to scan, and says so.
  host.unreadable = {"/"};
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(0, kumcat_result_count());
  EXPECT_EQ(1, kumcat_left_out(KUMCAT_LEFT_OUT_UNREADABLE));
}

// ---- Storages that break the page rules ----------------------------------------

struct BreachCase {
  const char* name;
  hoststore::Breach breach;
  int32_t list_rc;
  const char* layer_text;  // what the storage layer recorded
};

class HostBreach : public HostStorage, public ::testing::WithParamInterface<BreachCase> {};

// Each breach is a storage failure: the scan stops as a failed listing does,
// with a warning saying which rule, takes nothing of the bad page, and still
// closes the storage once.
TEST_P(HostBreach, StopsTheScanAndTakesNothingOfTheBadPage) {
  const BreachCase& c = GetParam();
  host.folders["/"] = {file("a.mkv", 1), file("b.mkv", 1), file("c.mkv", 1), file("d.mkv", 1)};
  host.breach = c.breach;
  host.bad_page = 1;
  host.list_rc = c.list_rc;
  ASSERT_EQ(0, kuffa_set_page_size(2));
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u1", "cfg1"));
  EXPECT_STREQ("no storage backend installed", kumcat_last_error());
  EXPECT_EQ(std::string(c.layer_text), kuffa_last_error());
  EXPECT_EQ((std::vector<std::string>{std::string("storage listing failed: ") + c.layer_text}), warnings());
  const std::vector<std::string> first_page = {"a.mkv_1", "b.mkv_1"};
  EXPECT_EQ(c.list_rc ? std::vector<std::string>() : first_page, keys());
  EXPECT_EQ(1, host.opens);
  EXPECT_EQ(1, host.closes);
  EXPECT_EQ(0, kumcat_left_out(KUMCAT_LEFT_OUT_ALL));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HostBreach,
    ::testing::Values(
        BreachCase{"Fails", hoststore::NONE, 5, "storage 'host' failed listing / (5)"},
        BreachCase{"FailsNegative", hoststore::NONE, -1, "storage 'host' failed listing / (-1)"},
        BreachCase{"WritesPastItsPage", hoststore::WRITE_PAST_NAME, 0, "storage 'host' wrote past its page of 2 entries"},
        BreachCase{"WritesALastGuardMember", hoststore::WRITE_PAST_SIZE, 0,
                   "storage 'host' wrote past its page of 2 entries"},
        BreachCase{"MoreEntriesThanItsPage", hoststore::OVER_COUNT, 0, "storage 'host' returned 3 entries for a page of 2"},
        BreachCase{"MoreWithoutCursor", hoststore::MORE_NO_CURSOR, 0, "storage 'host' set more without next_cursor"},
        BreachCase{"MoreWithEmptyCursor", hoststore::MORE_EMPTY_CURSOR, 0,
                   "storage 'host' set more without next_cursor"},
        BreachCase{"LoopsOnOneCursor", hoststore::SAME_CURSOR, 0,
                   "storage 'host' gave the same cursor as next_cursor"}),
    [](const ::testing::TestParamInfo<BreachCase>& i) { return std::string(i.param.name); });

// An open that fails fails the scan before anything is listed; no close.
TEST_F(HostStorage, AFailedOpenFailsTheScanWithoutAClose) {
  host.open_rc = 3;
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u1", "cfg1"));
  EXPECT_STREQ("kuffa_open(host) failed: storage 'host' open failed (3)", kumcat_last_error());
  EXPECT_EQ(0, host.lists);
  EXPECT_EQ(0, host.closes);
}

// ---- Cancel ------------------------------------------------------------------

// A cancel raised while the storage fills a page stops the scan whatever
// the page returns, and none of that page's entries is processed.
TEST_F(HostStorage, ACancelDuringAListingStopsTheScan) {
  for (bool storage_notices : {false, true}) {
    SCOPED_TRACE(storage_notices);
    host = TreeHost();
    restart();
    host.watch_cancel = storage_notices;
    host.folders["/"] = {file("a.mkv", 1), folder("D")};
    host.folders["/D"] = {file("b.mkv", 1), file("c.mkv", 1)};
    host.on_list = [&](const char* path, kumcat_storage_page* page) {
      if (std::string(path) != "/D") return;
      kumcat_cancel();
      // The flag the page points at is the one kumcat_cancel raised.
      EXPECT_NE(0, __atomic_load_n(page->cancel, __ATOMIC_RELAXED));
    };
    EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_scan("u1", "cfg1"));
    EXPECT_EQ((std::vector<std::string>{"a.mkv_1"}), keys());
    EXPECT_EQ(1, host.closes);
  }
}

// ---- Registration ------------------------------------------------------------

TEST_F(HostStorage, RegistrationRefusesWhatCannotServeAScan) {
  kumcat_storage ok = host.record();
  kumcat_storage small = ok;
  small.struct_size = offsetof(kumcat_storage, list);
  kumcat_storage no_list = ok;
  no_list.list = nullptr;
  kumcat_storage no_open = ok;
  no_open.open = nullptr;
  const std::string too_long(33, 'a');
  struct Case {
    const char* id;
    const kumcat_storage* rec;
    const char* text;
  } cases[] = {
      {nullptr, &ok, "null storage id"},
      {"", &ok, "null storage id"},
      {"fake", &ok, "storage id \"fake\" is the simulated tree's"},
      {"fake", nullptr, "storage id \"fake\" is the simulated tree's"},
      {"Host", &ok, "storage id must match [a-z0-9][a-z0-9-]{0,31}"},
      {"-h", &ok, "storage id must match [a-z0-9][a-z0-9-]{0,31}"},
      {"a_b", &ok, "storage id must match [a-z0-9][a-z0-9-]{0,31}"},
      {too_long.c_str(), &ok, "storage id must match [a-z0-9][a-z0-9-]{0,31}"},
      {"h2", &small, nullptr},
      {"h2", &no_list, "storage record needs open and list"},
      {"h2", &no_open, "storage record needs open and list"},
  };
  char small_text[80];
  snprintf(small_text, sizeof small_text, "storage struct_size %u < %u (open and list)",
           (unsigned)offsetof(kumcat_storage, list), (unsigned)(offsetof(kumcat_storage, list) + sizeof(void*)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "(null)");
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_storage(c.id, c.rec));
    EXPECT_STREQ(c.text ? c.text : small_text, kumcat_last_error());
  }
  // Nothing refused was registered; removing an id never registered is fine.
  EXPECT_EQ(2, kuffa_backend_count());  // "fake" and "host"
  EXPECT_EQ(KUMCAT_OK, kumcat_set_storage("never", nullptr));
  // A 32-character id of every allowed kind of character is taken.
  EXPECT_EQ(KUMCAT_OK, kumcat_set_storage("0abcdefghijklmnopqrstuvwxyz-0123", &ok));
}

// The library reads only what the host's struct_size covers: a record that
// ends before close never has it called; a longer, newer record is taken.
TEST_F(HostStorage, OnlyTheMembersTheRecordsSizeCoversAreRead) {
  host.folders["/"] = {file("a.mkv", 1)};
  kumcat_storage rec = host.record();
  // Sizes that end before close, or inside it: close is never read.
  for (size_t size : {offsetof(kumcat_storage, close), offsetof(kumcat_storage, close) + 1,
                      offsetof(kumcat_storage, close) + sizeof(void*) - 1}) {
    rec.struct_size = (uint32_t)size;
    ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", &rec));
    ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  }
  EXPECT_EQ(3, host.opens);
  EXPECT_EQ(0, host.closes);

  struct newer {
    kumcat_storage v1;
    void* later_member;
  } big;
  big.v1 = host.record();
  big.v1.struct_size = sizeof big;
  big.later_member = &big;
  ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", &big.v1));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(1, host.closes);
}

// Replacing takes the new record (the old one is no longer called);
// removing leaves no storage under the id.
TEST_F(HostStorage, ReplacedOrRemovedStoragesAreNoLongerCalled) {
  host.folders["/"] = {file("old.mkv", 1)};
  TreeHost other;
  other.folders["/"] = {file("new.mkv", 1)};
  kumcat_storage rec = other.record();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", &rec));
  rec.ctx = nullptr;  // the library kept its own copy
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<std::string>{"new.mkv_1"}), keys());
  EXPECT_EQ(0, host.lists);

  ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", nullptr));
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u1", "cfg1"));
  EXPECT_STREQ("kuffa_open(host) failed: no backend 'host'", kumcat_last_error());
  EXPECT_EQ(1, other.closes);
}

// While a scan runs, a storage can be neither removed, replaced nor added,
// from the scan's own callbacks or from another thread (which may read the
// left-out counts meanwhile); the scan goes on with the record it has.
TEST_F(HostStorage, RemovingOrReplacingDuringAScanIsRefused) {
  host.folders["/"] = {file("a.mkv", 1), folder("D")};
  host.folders["/D"] = {file("b.mkv", 1)};
  TreeHost other;
  kumcat_storage rec = other.record();
  std::vector<int32_t> codes;
  std::vector<std::string> texts;
  host.on_list = [&](const char*, kumcat_storage_page*) {
    codes.push_back(kumcat_set_storage("host", nullptr));
    texts.push_back(kumcat_last_error());
    codes.push_back(kumcat_set_storage("host", &rec));
    std::thread t([&] {
      codes.push_back(kumcat_set_storage("third", &rec));
      EXPECT_EQ(0, kumcat_left_out(KUMCAT_LEFT_OUT_ALL));  // scan-safe from any thread
    });
    t.join();
  };
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(std::vector<int32_t>(6, KUMCAT_ERR_INVALID_ARG), codes);
  EXPECT_EQ(std::vector<std::string>(2, "refused while a scan is running"), texts);
  EXPECT_EQ((std::vector<std::string>{"a.mkv_1", "D/b.mkv_1"}), keys());
  EXPECT_EQ(0, other.lists);
  EXPECT_EQ(2, kuffa_backend_count());
}

TEST_F(HostStorage, ShutdownRemovesEveryHostStorage) {
  TreeHost other;
  kumcat_storage rec = other.record();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("other", &rec));
  EXPECT_EQ(3, kuffa_backend_count());
  kumcat_shutdown();
  EXPECT_EQ(0, kuffa_backend_count());
  fake_services();
  vault.install();
  ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://matcher.test"));
  ASSERT_EQ(KUMCAT_OK, kumcat_arm_writes(1));
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("host", nullptr));
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u1", "cfg1"));
  EXPECT_STREQ("kuffa_open(host) failed: no backend 'host'", kumcat_last_error());
  EXPECT_EQ(0, host.opens);
  // An id freed by the shutdown can be registered again.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_storage("host", &rec));
}

// A shutdown from another thread while the storage is listing cancels the
// scan, waits for it (the storage sees the cancel on its page and is closed
// once) and only then removes the storage.
TEST_F(HostStorage, AShutdownDuringAListingWaitsForTheScanAndItsClose) {
  host.folders["/"] = {file("a.mkv", 1)};
  std::atomic<bool> listing{false};
  host.on_list = [&](const char*, kumcat_storage_page* page) {
    listing = true;
    for (int spins = 0; spins < 2000000 && !__atomic_load_n(page->cancel, __ATOMIC_ACQUIRE); ++spins)
      std::this_thread::yield();
  };
  int32_t rc = 0;
  std::thread scan([&] { rc = kumcat_scan("u1", "cfg1"); });
  while (!listing) std::this_thread::yield();
  kumcat_shutdown();
  scan.join();
  EXPECT_EQ(KUMCAT_ERR_CANCELLED, rc);
  EXPECT_EQ(1, host.opens);
  EXPECT_EQ(1, host.closes);
  EXPECT_EQ(0, kuffa_backend_count());
}

// ---- What a scan leaves out, by reason ------------------------------------------

// Cycles, joins over the length limit and empty video files are counted by
// reason; ALL adds up what the scan could not see (not the empty files),
// the result document holds the same counts, and the next walk starts from
// zero.
TEST_F(HostStorage, LeftOutCountsEachReason) {
  const std::string seg(250, 's');
  host.folders["/"] = {folder("A"), folder("A"), folder("Deep"), file("empty.mkv", 0), file("empty.txt", 0),
                       file("skip.mkv", 0)};
  host.folders["/A"] = {};
  std::string p = "/Deep";
  host.folders[p] = {folder(seg)};
  for (int level = 0; level < 17; ++level) {
    p += "/" + seg;
    host.folders[p] = {folder(seg), file("x.mkv", 1)};
  }
  const char* skip[] = {"skip.mkv"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_exclude_paths(skip, 1));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  EXPECT_EQ((std::vector<int64_t>{2, 0, 0, 1, 1, 0, 1}), left_out());
  EXPECT_EQ(1, stats().errors);  // the cycle
  EXPECT_EQ(R"("leftOut":{"rejected":0,"unreadable":0,"cycle":1,"pathTooLong":1,"depth":0,"empty":1})",
            doc_left_out());
  EXPECT_EQ(16u, keys().size());  // the x.mkv of every level the walk could join

  // The depth cap that ends a walk counts the refused folder.
  host.folders["/"] = {folder("a")};
  host.folders["/a"] = {folder("b")};
  host.folders["/a/b"] = {folder("c")};
  host.folders["/a/b/c"] = {};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_max_depth(1));
  EXPECT_EQ(KUMCAT_ERR_DEPTH, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ((std::vector<int64_t>{1, 0, 0, 0, 0, 1, 0}), left_out());

  // Kept after the scan and through a shutdown, zeroed by the next walk.
  kumcat_shutdown();
  EXPECT_EQ(1, kumcat_left_out(KUMCAT_LEFT_OUT_DEPTH));
  restart();
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1")) << kumcat_last_error();
  EXPECT_EQ((std::vector<int64_t>{0, 0, 0, 0, 0, 0, 0}), left_out());
  EXPECT_EQ(0, kumcat_left_out(-1));
  EXPECT_EQ(0, kumcat_left_out(7));
}

// A simulated tree's folder whose joined path is too long is counted too.
TEST_F(HostStorage, ASimulatedTreesFolderPathTooLongIsCounted) {
  const std::string longname(4096, 'n');
  tree(R"({"name":"","children":[{"name":")" + longname + R"(","children":[{"name":"x.mkv","size":1}]},
    {"name":"ok","children":[{"name":"y.mkv","size":1}]}]})");
  ASSERT_EQ(KUMCAT_OK, kumcat_set_backend("fake", nullptr));
  ASSERT_EQ(KUMCAT_OK, kumcat_scan("u1", "cfg1"));
  EXPECT_EQ(1, kumcat_left_out(KUMCAT_LEFT_OUT_PATH_TOO_LONG));
  EXPECT_EQ(1, kumcat_left_out(KUMCAT_LEFT_OUT_ALL));
}

}  // namespace
