// Backend registry, open/close, the code-mapping rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kuffa_int.h"
#ifdef KUMCAT_FAULT_INJECTION
#include "ku_alloc.h"
#endif

namespace {

// A recording backend; each registered copy gets its own Rec as ctx.
struct Rec {
  // The counters show which callbacks the layer really ran; tests compare them after refusals to
  // prove that the backend was not reached.
  int opens = 0, closes = 0, lists = 0, locators = 0, stats = 0;
  const char* config = nullptr;  // pointer open() received
  // A copy of the text taken during open(), with "(null)" standing for a null pointer so that it
  // cannot be mistaken for an empty string.
  std::string config_text;
  int open_ret = 0;
  int own_code = -1;  // >= 0: kuffa__fail(own_code, own_msg) before returning
  const char* own_msg = "";
  size_t page_cap = 0;  // cap seen by the last list()
};

std::vector<std::string> g_events;

int rec_open(void* ctx, const char* cfg) {
  Rec* r = static_cast<Rec*>(ctx);
  r->opens++;
  r->config = cfg;
  r->config_text = cfg ? cfg : "(null)";
  // Sets a message under a code that may differ from open_ret; BackendCodesAreMapped uses the
  // mismatch. The "%s" keeps percent signs in own_msg from being read as a format.
  if (r->own_code >= 0) kuffa__fail(r->own_code, "%s", r->own_msg);
  return r->open_ret;
}
int rec_list(void* ctx, const char*, kuffa_page* p) {
  Rec* r = static_cast<Rec*>(ctx);
  r->lists++;
  // Leaves the page empty and reports success, so a listing works as a probe for which backend is
  // open; cap shows the page size in force.
  r->page_cap = p->cap;
  return 0;
}
int rec_stat(void* ctx, const char*, kuffa_item*) {
  static_cast<Rec*>(ctx)->stats++;
  return KUFFA_ERR_NOT_FOUND;
}
int rec_locator(void* ctx, const char*, char*, size_t) {
  static_cast<Rec*>(ctx)->locators++;
  return KUFFA_ERR_NOT_FOUND;
}
void rec_close(void* ctx) {
  Rec* r = static_cast<Rec*>(ctx);
  r->closes++;
  g_events.push_back("close");
}

// Fills in each callback whatever caps says, stat included, so tests can spoil a valid record by
// editing it. The id is only pointed to, so its text must live until kuffa_register has returned.
kuffa_backend make(const char* id, Rec* r, uint32_t caps = 0) {
  kuffa_backend b{};
  b.struct_size = KUFFA_BACKEND_V1_SIZE;
  b.id = id;
  b.capabilities = caps;
  b.ctx = r;
  b.open = rec_open;
  b.list = rec_list;
  b.stat = rec_stat;
  b.locator = rec_locator;
  b.close = rec_close;
  return b;
}

class Registry : public testing::Test {
 protected:
  void SetUp() override {
    kuffa_reset();
    g_events.clear();
  }
  // Runs while a_ and b_ still exist: the reset may call rec_close, which writes to the Rec behind
  // ctx.
  void TearDown() override { kuffa_reset(); }
  Rec a_, b_;
};

TEST_F(Registry, IdsMustMatchThePattern) {
  struct Case {
    std::string id;
    int ok;
  } cases[] = {{"a", 1},
               {"0", 1},
               {"fake", 1},
               {"a-b-9", 1},
               {"abcdefghijklmnopqrstuvwxyz-01234", 1},  // 32 characters
               {"abcdefghijklmnopqrstuvwxyz-012345", 0},  // 33
               {"", 0},
               {"-a", 0},
               {"A", 0},
               {"a_b", 0},
               {"a b", 0},
               {"\xC3\xA9", 0}};
  for (const Case& c : cases) {
    // Each id meets an empty registry, so ok doubles as the expected count, 1 after success and 0
    // after a refusal.
    kuffa_reset();
    kuffa_backend b = make(c.id.c_str(), &a_);
    int r = kuffa_register(&b);
    EXPECT_EQ(r, c.ok ? KUFFA_OK : KUFFA_ERR_INVALID_ARG) << c.id;
    if (!c.ok) {
      EXPECT_STREQ(kuffa_last_error(), "register: id must match [a-z0-9][a-z0-9-]{0,31}") << c.id;
    }
    EXPECT_EQ(kuffa_backend_count(), c.ok);
  }
  kuffa_backend b = make(nullptr, &a_);
  EXPECT_EQ(kuffa_register(&b), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "register: id must match [a-z0-9][a-z0-9-]{0,31}");
}

TEST_F(Registry, ChecksRunInOrderWithTheirMessages) {
  // These strings own the text that the table points to through c_str(), so they must outlive the
  // loop.
  const std::string v1 = std::to_string(KUFFA_BACKEND_V1_SIZE);
  const std::string short_msg =
      "register: struct_size " + std::to_string(KUFFA_BACKEND_V1_SIZE - 1) + " < v1 size " + v1;
  const std::string zero_msg = "register: struct_size 0 < v1 size " + v1;
  struct Case {
    const char* what;
    // Each row edits a valid record; rows that break two rules show the order of the checks: size,
    // id, required functions, capability bits. The bits are held against 0x1f and the message
    // names only those outside it, so 0x21 leaves 0x20 and 0x80000003 leaves 0x80000000.
    void (*edit)(kuffa_backend*);
    int code;
    const char* msg;
  } cases[] = {
      {"short record", [](kuffa_backend* b) { b->struct_size = KUFFA_BACKEND_V1_SIZE - 1; }, 9, short_msg.c_str()},
      {"short record beats bad id", [](kuffa_backend* b) { b->struct_size = 0; b->id = "A"; }, 9, zero_msg.c_str()},
      {"bad id beats missing open", [](kuffa_backend* b) { b->id = "A"; b->open = nullptr; }, 9,
       "register: id must match [a-z0-9][a-z0-9-]{0,31}"},
      {"no open", [](kuffa_backend* b) { b->open = nullptr; }, 9, "register 'x': open/list/locator/close required"},
      {"no list", [](kuffa_backend* b) { b->list = nullptr; }, 9, "register 'x': open/list/locator/close required"},
      {"no locator", [](kuffa_backend* b) { b->locator = nullptr; }, 9,
       "register 'x': open/list/locator/close required"},
      {"no close", [](kuffa_backend* b) { b->close = nullptr; }, 9, "register 'x': open/list/locator/close required"},
      {"missing function beats bad caps", [](kuffa_backend* b) { b->close = nullptr; b->capabilities = 0xff; }, 9,
       "register 'x': open/list/locator/close required"},
      {"unknown caps", [](kuffa_backend* b) { b->capabilities = 0x21; }, 9,
       "register 'x': unknown capability bits 0x20"},
      {"high caps", [](kuffa_backend* b) { b->capabilities = 0x80000003u; }, 9,
       "register 'x': unknown capability bits 0x80000000"},
      {"CAP_STAT without stat", [](kuffa_backend* b) { b->capabilities = CAP_STAT; b->stat = nullptr; }, 9,
       "register 'x': CAP_STAT without stat()"},
      {"all defined caps", [](kuffa_backend* b) { b->capabilities = 0x1f; }, 0, ""},
  };
  for (const Case& c : cases) {
    kuffa_reset();
    kuffa_backend b = make("x", &a_);
    c.edit(&b);
    EXPECT_EQ(kuffa_register(&b), c.code) << c.what;
    EXPECT_STREQ(kuffa_last_error(), c.msg) << c.what;
    EXPECT_EQ(kuffa_backend_count(), c.code == 0 ? 1 : 0) << c.what;
  }
  EXPECT_EQ(kuffa_register(nullptr), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "register: NULL backend");
}

TEST_F(Registry, EntryIsAnOwnV1CopyOfTheRecord) {
  struct Longer {
    kuffa_backend b;
    char tail[128];
  } rec{};
  char id[] = "big";
  rec.b = make(id, &a_, 0x1f);
  // On 64-bit targets 72 bytes of backend and 128 of tail make these 200; the entry keeps only the
  // v1 part and stores the v1 size in place of this one.
  rec.b.struct_size = 200;
  ASSERT_EQ(kuffa_register(&rec.b), KUFFA_OK);
  id[0] = 'X';  // the caller's texts need not outlive the call
  rec.b.ctx = nullptr;
  const kuffa_backend* e = kuffa__find("big");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->struct_size, KUFFA_BACKEND_V1_SIZE);
  EXPECT_STREQ(e->id, "big");
  EXPECT_EQ(e->ctx, &a_);
  EXPECT_EQ(e->capabilities, 0x1fu);
  EXPECT_EQ(e->open, &rec_open);
  EXPECT_EQ(e->stat, &rec_stat);
  EXPECT_EQ(kuffa_backend_count(), 1);
  EXPECT_STREQ(kuffa_backend_id(0), "big");
  EXPECT_EQ(kuffa_backend_caps(0), 0x1f);
  EXPECT_EQ(kuffa__find(nullptr), nullptr);
  EXPECT_EQ(kuffa__find("bi"), nullptr);
}

// The v1 size is the record's own size on this platform: 72 bytes on 64-bit
// targets, 36 on 32-bit ARM. A record of exactly that size registers, one byte
// less is refused, and a longer one is cut to it.
TEST_F(Registry, V1SizeIsThePlatformsOwnRecordSize) {
  EXPECT_EQ(KUFFA_BACKEND_V1_SIZE, sizeof(kuffa_backend));
#if UINTPTR_MAX > 0xFFFFFFFFu
  EXPECT_EQ(KUFFA_BACKEND_V1_SIZE, 72u);
#elif defined(__arm__)
  EXPECT_EQ(KUFFA_BACKEND_V1_SIZE, 36u);
#endif
  kuffa_backend b = make("exact", &a_);
  b.struct_size = (uint32_t)sizeof(kuffa_backend);
  EXPECT_EQ(kuffa_register(&b), KUFFA_OK);
  b = make("short", &a_);
  b.struct_size = (uint32_t)sizeof(kuffa_backend) - 1;
  EXPECT_EQ(kuffa_register(&b), KUFFA_ERR_INVALID_ARG);
  EXPECT_EQ(kuffa_backend_count(), 1);
}

// The last free entry taken from a longer record: only the v1 part is
// copied, so nothing after the table (its count, the open backend) changes.
TEST_F(Registry, LongerRecordInTheLastEntryStaysInsideTheTable) {
  std::vector<std::string> ids;
  for (int i = 0; i < 63; i++) ids.push_back("b" + std::to_string(i));
  for (const std::string& id : ids) {
    kuffa_backend b = make(id.c_str(), &b_);
    ASSERT_EQ(kuffa_register(&b), KUFFA_OK) << id;
  }
  // Opening b0 gives the state behind the table something to lose: 63 entries are in, and the next
  // one takes the last index, 63.
  ASSERT_EQ(kuffa_open("b0", nullptr), KUFFA_OK);
  struct Longer {
    kuffa_backend b;
    unsigned char tail[128];
  } rec;
  // The 0x5A bytes stay in tail, since rec.b is assigned afterwards; copying struct_size bytes
  // would carry them past the last entry.
  memset(&rec, 0x5A, sizeof rec);
  rec.b = make("last", &a_, CAP_STAT);
  rec.b.struct_size = (uint32_t)sizeof rec;
  ASSERT_EQ(kuffa_register(&rec.b), KUFFA_OK);
  EXPECT_EQ(kuffa_backend_count(), 64);
  EXPECT_STREQ(kuffa_backend_id(63), "last");
  EXPECT_EQ(kuffa__find("last")->struct_size, KUFFA_BACKEND_V1_SIZE);
  EXPECT_EQ(kuffa__find("last")->close, &rec_close);
  EXPECT_EQ(kuffa_list("/"), KUFFA_OK) << "b0 is still the open backend";
  EXPECT_EQ(b_.lists, 1);
  EXPECT_EQ(a_.lists, 0);
}

TEST_F(Registry, StatWithoutCapStatIsDropped) {
  kuffa_backend b = make("nostat", &a_, 0);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  // make() supplied rec_stat, but without CAP_STAT the entry stores null, and kuffa_get answers
  // unsupported without running the callback.
  EXPECT_EQ(kuffa__find("nostat")->stat, nullptr);
  ASSERT_EQ(kuffa_open("nostat", nullptr), KUFFA_OK);
  EXPECT_EQ(kuffa_get("/x", nullptr), KUFFA_ERR_UNSUPPORTED);
  EXPECT_STREQ(kuffa_last_error(), "backend 'nostat' cannot stat");
  EXPECT_EQ(a_.stats, 0);
}

TEST_F(Registry, SuccessClearsTheLastError) {
  kuffa__fail(KUFFA_ERR_ACCESS, "earlier");
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  EXPECT_STREQ(kuffa_last_error(), "");
  EXPECT_EQ(kuffa_last_code(), 0);
}

TEST_F(Registry, DuplicatesAndAFullTableAreRefused) {
  kuffa_backend first = make("a", &a_, CAP_STAT);
  ASSERT_EQ(kuffa_register(&first), KUFFA_OK);
  kuffa_backend dup = make("a", &b_, 0);
  EXPECT_EQ(kuffa_register(&dup), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "register: id 'a' already registered");
  EXPECT_EQ(kuffa__find("a")->ctx, &a_);
  EXPECT_EQ(kuffa_backend_caps(0), CAP_STAT);

  std::vector<std::string> ids;
  // "a" plus b1 to b63 makes 64, so "extra" would be the 65th entry.
  for (int i = 1; i < 64; i++) ids.push_back("b" + std::to_string(i));
  for (const std::string& id : ids) {
    kuffa_backend b = make(id.c_str(), &b_);
    ASSERT_EQ(kuffa_register(&b), KUFFA_OK) << id;
  }
  EXPECT_EQ(kuffa_backend_count(), 64);
  kuffa_backend extra = make("extra", &b_);
  EXPECT_EQ(kuffa_register(&extra), KUFFA_ERR_OOM);
  EXPECT_STREQ(kuffa_last_error(), "register: registry full (64)");
  // The duplicate test comes first, also in a full table.
  EXPECT_EQ(kuffa_register(&dup), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_last_error(), "register: id 'a' already registered");
  EXPECT_EQ(kuffa_backend_count(), 64);
  EXPECT_STREQ(kuffa_backend_id(63), "b63");
}

TEST_F(Registry, IndexQueriesOutOfRange) {
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  // With one entry the only valid index is 0. The probes are one below, one past, the table size
  // and the smallest int. The id query answers with an empty string rather than null, and the caps
  // query with -1, which no accepted mask can equal.
  for (int i : {-1, 1, 64, INT32_MIN}) {
    EXPECT_STREQ(kuffa_backend_id(i), "") << i;
    EXPECT_EQ(kuffa_backend_caps(i), -1) << i;
  }
}

TEST_F(Registry, OpenPassesTheCallersTextOrAnEmptyObject) {
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  ASSERT_EQ(kuffa_open("a", nullptr), KUFFA_OK);
  // A null configuration reaches the backend as an empty object, so rec_open does not see a null
  // pointer here.
  EXPECT_EQ(a_.config_text, "{}");
  const char* cfg = " {\"page_size\": 3} ";
  kuffa__fail(KUFFA_ERR_ACCESS, "earlier");
  ASSERT_EQ(kuffa_open("a", cfg), KUFFA_OK);
  // Compares addresses: the text is passed on as it is, with the spaces around the object, not as
  // a parsed or trimmed copy.
  EXPECT_EQ(a_.config, cfg);
  EXPECT_STREQ(kuffa_last_error(), "") << "a successful open clears the channel";
  EXPECT_EQ(a_.opens, 2);
  EXPECT_EQ(a_.closes, 1) << "the second open closed the first";
}

TEST_F(Registry, ConfigMustBeAJsonObject) {
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  ASSERT_EQ(kuffa_open("a", "{}"), KUFFA_OK);
  // The rows are other JSON types, cut or empty text, text after the object, a string with a byte
  // that is not UTF-8, and a comment in front; each is refused before the backend sees it.
  for (const char* cfg : {"[]", "", "nope", "{", "3", "\"s\"", "null", "{} x", "{\"a\":\"\xFF\"}", "/*c*/{}"}) {
    EXPECT_EQ(kuffa_open("a", cfg), KUFFA_ERR_BAD_CONFIG) << cfg;
    EXPECT_STREQ(kuffa_last_error(), "config must be a JSON object") << cfg;
  }
  EXPECT_EQ(a_.opens, 1) << "open() is never called for a bad configuration";
  EXPECT_EQ(a_.closes, 1) << "the open backend was closed by the first failing open";
  // The old backend is closed even though the new configuration is refused, so a failing open does
  // not fall back to it.
  EXPECT_EQ(kuffa_list("/"), KUFFA_ERR_NOT_OPEN);
}

TEST_F(Registry, OpenOfAnUnknownIdClosesTheOpenOneFirst) {
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  ASSERT_EQ(kuffa_open("a", nullptr), KUFFA_OK);
  // The open backend is closed although the id is not found, so a mistyped id also costs the
  // session that was running.
  EXPECT_EQ(kuffa_open("zz", nullptr), KUFFA_ERR_NO_BACKEND);
  EXPECT_STREQ(kuffa_last_error(), "no backend 'zz'");
  EXPECT_EQ(a_.closes, 1);
  EXPECT_EQ(kuffa_open(nullptr, nullptr), KUFFA_ERR_NO_BACKEND);
  EXPECT_STREQ(kuffa_last_error(), "no backend '(null)'");
  EXPECT_EQ(a_.closes, 1) << "nothing was open any more";
}

TEST_F(Registry, BackendCodesAreMapped) {
  // Codes 3, 4 and 10 pass through, while -1, 11 and INT32_MIN become 5. The backend's own message
  // is kept when its code equals the returned one, as for 3 and 3; for 3 and 4 the layer builds
  // "open 'a': not_found" instead. With -1 and 5 the own code equals the mapped code but not the
  // returned one, and the text is replaced as well.
  struct Case {
    int ret;
    int own_code;
    const char* own_msg;
    int code;
    const char* msg;
  } cases[] = {
      {3, -1, "", 3, "open 'a': not_found"},
      {4, -1, "", 4, "open 'a': access"},
      {10, -1, "", 10, "open 'a': oom"},
      {-1, -1, "", 5, "backend open returned out-of-taxonomy code -1"},
      {11, -1, "", 5, "backend open returned out-of-taxonomy code 11"},
      {INT32_MIN, -1, "", 5, "backend open returned out-of-taxonomy code -2147483648"},
      {3, 3, "disk /x is gone", 3, "disk /x is gone"},
      {3, 4, "wrong code", 3, "open 'a': not_found"},
      {-1, 5, "backend text", 5, "backend open returned out-of-taxonomy code -1"},
  };
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  for (const Case& c : cases) {
    a_.open_ret = c.ret;
    a_.own_code = c.own_code;
    a_.own_msg = c.own_msg;
    EXPECT_EQ(kuffa_open("a", nullptr), c.code) << c.ret;
    EXPECT_STREQ(kuffa_last_error(), c.msg) << c.ret;
    EXPECT_EQ(kuffa_last_code(), c.code) << c.ret;
    EXPECT_EQ(kuffa_list("/"), KUFFA_ERR_NOT_OPEN) << "a failed open leaves nothing open";
  }
  EXPECT_EQ(a_.closes, 0) << "close() only follows a successful open()";
}

TEST_F(Registry, CloseRunsOncePerSuccessfulOpen) {
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  kuffa_close();
  // Nothing is open yet, so closing does nothing and rec_close is not run; the second close of the
  // pair below behaves the same way.
  EXPECT_EQ(a_.closes, 0);
  ASSERT_EQ(kuffa_open("a", nullptr), KUFFA_OK);
  kuffa__fail(KUFFA_ERR_ACCESS, "kept");
  kuffa_close();
  kuffa_close();
  EXPECT_EQ(a_.closes, 1);
  EXPECT_STREQ(kuffa_last_error(), "kept") << "close leaves the channel alone";
  ASSERT_EQ(kuffa_open("a", nullptr), KUFFA_OK);
  kuffa_reset();
  EXPECT_EQ(a_.closes, 2);
}

TEST_F(Registry, UnregisteringKeepsTheOpenBackendAndClosesItself) {
  kuffa_backend ba = make("a", &a_), bb = make("b", &b_);
  ASSERT_EQ(kuffa_register(&ba), KUFFA_OK);
  ASSERT_EQ(kuffa_register(&bb), KUFFA_OK);
  ASSERT_EQ(kuffa_open("b", nullptr), KUFFA_OK);
  kuffa__fail(KUFFA_ERR_ACCESS, "kept");
  // Removing entry 0 moves "b" from index 1 to 0, so the record of which backend is open has to
  // follow it; a stale index would break the listing below.
  EXPECT_EQ(kuffa__unregister("a"), 0);
  EXPECT_STREQ(kuffa_last_error(), "kept");
  EXPECT_EQ(kuffa_backend_count(), 1);
  EXPECT_STREQ(kuffa_backend_id(0), "b");
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK) << "b stays open under its new index";
  EXPECT_EQ(b_.lists, 1);
  EXPECT_EQ(a_.lists, 0);
  // 1 means nothing was removed, for an absent id and for null alike, while 0 means the entry is
  // gone.
  EXPECT_EQ(kuffa__unregister("a"), 1);
  EXPECT_EQ(kuffa__unregister(nullptr), 1);
  EXPECT_EQ(kuffa__unregister("b"), 0);
  EXPECT_EQ(b_.closes, 1);
  EXPECT_EQ(kuffa_backend_count(), 0);
  EXPECT_EQ(kuffa_list("/"), KUFFA_ERR_NOT_OPEN);
}

TEST_F(Registry, ResetReturnsToTheLoadState) {
  kuffa_backend b = make("a", &a_);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  // Moves the page size away from its default of 256, so the listing after the reset can tell
  // whether it was put back.
  ASSERT_EQ(kuffa_set_page_size(3), KUFFA_OK);
  ASSERT_EQ(kuffa_open("a", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  EXPECT_EQ(a_.page_cap, 3u);
  kuffa__fail(KUFFA_ERR_ACCESS, "old");
  kuffa_reset();
  EXPECT_EQ(a_.closes, 1);
  EXPECT_STREQ(kuffa_last_error(), "");
  EXPECT_EQ(kuffa_backend_count(), 0);
  EXPECT_EQ(kuffa_open("a", nullptr), KUFFA_ERR_NO_BACKEND);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK) << "the id is free again";
  ASSERT_EQ(kuffa_open("a", nullptr), KUFFA_OK);
  ASSERT_EQ(kuffa_list("/"), KUFFA_OK);
  EXPECT_EQ(a_.page_cap, 256u) << "page size back to its default";
}

#ifdef KUMCAT_FAULT_INJECTION
TEST_F(Registry, OutOfMemoryNeverChangesTheRegistry) {
  kuffa_backend b = make("a", &a_);
  // Makes the next allocation fail; it is switched off again straight after the call under test,
  // so the later registration succeeds.
  ku_alloc_fail_at(1);
  EXPECT_EQ(kuffa_register(&b), KUFFA_ERR_OOM);
  ku_alloc_fail_at(0);
  EXPECT_STREQ(kuffa_last_error(), "out of memory");
  EXPECT_EQ(kuffa_backend_count(), 0);
  ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
  // Opening parses the configuration; a failed parse allocation is no bad config.
  ku_alloc_fail_at(1);
  // The configuration is a valid object, so bad config would be the wrong answer. The failure
  // comes before the backend's open() is called, hence no opens.
  EXPECT_EQ(kuffa_open("a", "{\"k\":[1,2,3]}"), KUFFA_ERR_OOM);
  ku_alloc_fail_at(0);
  EXPECT_STREQ(kuffa_last_error(), "out of memory");
  EXPECT_EQ(a_.opens, 0);
}
#endif

}  // namespace
