// Setters: their checks in order, exact messages, and what they store.
#include <string>

#include "core/ku_state.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

using kutest::LibraryTest;

namespace {

// Each test calls the public kumcat_ setters, checks the returned code and the kumcat_last_error
// text, then compares kumcat_state with what was passed. Direct reads of the state happen under a
// ku_guard, and the tests call setters only outside a guard's scope, which is why some checks sit
// in their own braces. Keep that order when adding a test.
class Config : public LibraryTest {};

// One refused call and its expected outcome. The call is a plain function pointer, so a row's
// lambda cannot capture: its arguments must be literals or have static storage.
struct Refusal {
  const char* what;
  int32_t (*call)();
  int32_t code;
  // Compared whole, so a change of wording in the library has to be made here too.
  const char* message;
};

const std::string k255 = "https://" + std::string(247, 'h');
const std::string k256 = "https://" + std::string(248, 'h');
// The shortest refused lengths: the tests below accept a backend id of 63 and a walk root of 511.
const std::string id64(64, 'i');
const std::string cfg512(512, ' ');
const std::string root512(512, 'r');
const std::string secret256(256, 's');

TEST_F(Config, RefusalsCarryTheirMessages) {
  // Static so that a captureless lambda can name it. The null is at index 2, the position the
  // expected message reports.
  static const char* with_null[] = {"a", "b", nullptr, "d"};
  // The "http host" row also pins the cut of the echoed value: the message ends after its first 40
  // bytes, in the middle of "that".
  const Refusal rows[] = {
      {"null host", [] { return kumcat_set_matcher_host(nullptr); }, KUMCAT_ERR_INVALID_ARG, "null host"},
      {"http host",
       [] { return kumcat_set_matcher_host("http://example.test/a-very-long-path-that-goes-on-and-on"); },
       KUMCAT_ERR_INVALID_ARG,
       "matcher host must be https:// (no http, no host-only) \xE2\x80\x94 got "
       "http://example.test/a-very-long-path-tha"},
      {"upper-case scheme", [] { return kumcat_set_matcher_host("HTTPS://x"); }, KUMCAT_ERR_INVALID_ARG,
       "matcher host must be https:// (no http, no host-only) \xE2\x80\x94 got HTTPS://x"},
      {"host of 256", [] { return kumcat_set_matcher_host(k256.c_str()); }, KUMCAT_ERR_INVALID_ARG,
       "matcher host too long"},
      {"null secret", [] { return kumcat_set_queue_credential(nullptr); }, KUMCAT_ERR_INVALID_ARG,
       "null secret"},
      {"long secret", [] { return kumcat_set_queue_credential(secret256.c_str()); }, KUMCAT_ERR_INVALID_ARG,
       "queue credential too long"},
      {"null backend", [] { return kumcat_set_backend(nullptr, "{}"); }, KUMCAT_ERR_INVALID_ARG,
       "null backend id"},
      {"empty backend", [] { return kumcat_set_backend("", "{}"); }, KUMCAT_ERR_INVALID_ARG,
       "null backend id"},
      {"backend of 64", [] { return kumcat_set_backend(id64.c_str(), "{}"); }, KUMCAT_ERR_INVALID_ARG,
       "backend id too long"},
      {"config of 512", [] { return kumcat_set_backend("fake", cfg512.c_str()); }, KUMCAT_ERR_INVALID_ARG,
       "backend config too long (512 > 511)"},
      {"null vault", [] { return kumcat_set_vault(nullptr); }, KUMCAT_ERR_INVALID_ARG, "null vault"},
      {"depth 0", [] { return kumcat_set_max_depth(0); }, KUMCAT_ERR_INVALID_ARG,
       "max depth must be 1..4096 (got 0)"},
      {"depth 4097", [] { return kumcat_set_max_depth(4097); }, KUMCAT_ERR_INVALID_ARG,
       "max depth must be 1..4096 (got 4097)"},
      {"negative count", [] { return kumcat_set_include_paths(nullptr, -1); }, KUMCAT_ERR_INVALID_ARG,
       "count < 0"},
      {"null entry", [] { return kumcat_set_exclude_paths(with_null, 4); }, KUMCAT_ERR_INVALID_ARG,
       "NULL in list at 2"},
      {"null list", [] { return kumcat_set_video_extensions(nullptr, 2); }, KUMCAT_ERR_INVALID_ARG,
       "null list with count 2"},
      {"null root", [] { return kumcat_set_walk_root(nullptr); }, KUMCAT_ERR_INVALID_ARG, "null root"},
      {"long root", [] { return kumcat_set_walk_root(root512.c_str()); }, KUMCAT_ERR_INVALID_ARG,
       "walk root too long"},
      {"curl", [] { return kumcat_use_curl(); }, KUMCAT_ERR_NO_IO,
       "this build has no libcurl backend (KUMCAT_NO_CURL)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.code, r.call()) << r.what;
    // Read straight after the call, since the next refused row replaces the text.
    EXPECT_STREQ(r.message, kumcat_last_error()) << r.what;
  }
}

TEST_F(Config, AcceptedValuesAreStored) {
  EXPECT_EQ(KUMCAT_OK, kumcat_set_matcher_host(k255.c_str()));
  // A null config is accepted and stored as "{}", whereas a null id is refused.
  EXPECT_EQ(KUMCAT_OK, kumcat_set_backend(std::string(63, 'b').c_str(), nullptr));
  // Both ends of the 1..4096 range are accepted; the later call wins, so 4096 is what the state
  // holds.
  EXPECT_EQ(KUMCAT_OK, kumcat_set_max_depth(1));
  EXPECT_EQ(KUMCAT_OK, kumcat_set_max_depth(4096));
  // An empty credential is valid; only a null one is refused.
  EXPECT_EQ(KUMCAT_OK, kumcat_set_queue_credential(""));
  EXPECT_EQ(KUMCAT_OK, kumcat_set_walk_root(std::string(511, 'r').c_str()));
  // Flags are stored as 0 or 1: the 7, -1 and 2 passed here all read back as 1.
  EXPECT_EQ(KUMCAT_OK, kumcat_set_add_new_only(7));
  EXPECT_EQ(KUMCAT_OK, kumcat_set_correct_mode(-1));
  EXPECT_EQ(KUMCAT_OK, kumcat_arm_writes(2));
  ku_guard g;
  EXPECT_EQ(k255, kumcat_state.matcher_host);
  EXPECT_STREQ("{}", kumcat_state.backend_config);
  EXPECT_EQ(4096, kumcat_state.max_depth);
  EXPECT_EQ(1, kumcat_state.add_new_only);
  EXPECT_EQ(1, kumcat_state.correct_mode);
  EXPECT_EQ(1, kumcat_state.armed);
}

TEST_F(Config, RefusedListKeepsThePreviousOne) {
  const char* first[] = {"Movies", "/TV/"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_include_paths(first, 2));
  // The null comes after two good entries, so a setter that stored entries while still checking
  // them would lose the earlier list.
  const char* bad[] = {"x", "y", nullptr};
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_include_paths(bad, 3));
  {
    ku_guard g;
    ASSERT_EQ(2, kumcat_state.n_include);
    // The list is held in two forms: the text as passed, "/TV/", and a cleaned one without the
    // outer slashes, "TV", with its length 2.
    EXPECT_STREQ("/TV/", kumcat_state.include_paths[1]);
    ASSERT_EQ(2, kumcat_state.n_include_clean);
    EXPECT_STREQ("TV", kumcat_state.include_clean[1]);
    EXPECT_EQ(2u, kumcat_state.include_clean_len[1]);
  }
  // A null list is valid with count 0 and clears the setting; with count 2 it is refused.
  EXPECT_EQ(KUMCAT_OK, kumcat_set_include_paths(nullptr, 0));
  ku_guard g;
  EXPECT_EQ(0, kumcat_state.n_include);
  EXPECT_EQ(nullptr, kumcat_state.include_paths);
}

// The raw and cleaned lists can differ in length, so an index in one does not fit the other:
// "\Old\" is raw entry 2 but cleaned entry 0.
TEST_F(Config, RuleEntriesThatCleanToNothingAreDropped) {
  const char* rules[] = {"", "/", "\\Old\\"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_exclude_paths(rules, 3));
  ku_guard g;
  EXPECT_EQ(3, kumcat_state.n_exclude);
  ASSERT_EQ(1, kumcat_state.n_exclude_clean);
  EXPECT_STREQ("Old", kumcat_state.exclude_clean[0]);
}

TEST_F(Config, EmptyExtensionListBringsBackTheBuiltIns) {
  int32_t n = 0;
  const char* const* table = kumcat_default_video_extensions(&n);
  ASSERT_EQ(16, n);
  EXPECT_STREQ(".m4v", table[0]);
  EXPECT_STREQ(".rm", table[15]);
  // The count pointer is optional.
  EXPECT_NE(nullptr, kumcat_default_video_extensions(nullptr));
  const char* exts[] = {".XYZ", ".bin"};
  ASSERT_EQ(KUMCAT_OK, kumcat_set_video_extensions(exts, 2));
  {
    ku_guard g;
    EXPECT_STREQ(".XYZ", kumcat_state.video_exts[0]);  // stored exactly as passed
  }
  // The count decides, not the pointer: exts still holds two entries, yet the stored list becomes
  // empty.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_video_extensions(exts, 0));
  ku_guard g;
  EXPECT_EQ(0, kumcat_state.n_video_exts);
}

int32_t vget(void*, const char*, char**) { return 1; }
int32_t vset(void*, const char*, const char*) { return 0; }
int32_t vsearch(void*, const char*, char***, size_t*) { return 0; }

TEST_F(Config, VaultNeedsItsThreeFunctions) {
  kumcat_vault v = {0, nullptr, vget, vset, nullptr, nullptr};
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_set_vault(&v));
  EXPECT_STREQ("vault vtable incomplete (get/set/search_keys all required)", kumcat_last_error());
  // With this third function set the record is accepted, although other members are still null.
  v.search_keys = vsearch;
  v.struct_size = 12345;  // not examined
  EXPECT_EQ(KUMCAT_OK, kumcat_set_vault(&v));
  v.get = nullptr;  // the library holds its own copy
  ku_guard g;
  EXPECT_EQ(1, kumcat_state.have_vault);
  EXPECT_EQ(&vget, kumcat_state.vault.get);
}

int32_t io_get(void*, const char*, char**, long*, char**) { return 0; }
void io_free(void*, void*) {}

// Unlike the vault record, which is copied, the transport is kept as the caller's own pointer, so
// the record must outlive its use.
TEST_F(Config, TransportRecordIsHeldByReference) {
  talveros_io io = {nullptr, io_get, nullptr, io_free};
  kumcat_set_io(&io);
  {
    ku_guard g;
    EXPECT_EQ(0, kumcat_state.io_mode);
    EXPECT_EQ(&io, kumcat_state.io);
  }
  // A refused switch to curl leaves the installed transport in place.
  EXPECT_EQ(KUMCAT_ERR_NO_IO, kumcat_use_curl());
  {
    ku_guard g;
    EXPECT_EQ(&io, kumcat_state.io);
  }
  // Null uninstalls the transport. The mode stays 0 and does not return to the -1 seen after
  // kumcat_shutdown.
  kumcat_set_io(nullptr);
  ku_guard g;
  EXPECT_EQ(0, kumcat_state.io_mode);
  EXPECT_EQ(nullptr, kumcat_state.io);
}

TEST_F(Config, TransportWithoutReleaseFunctionIsRefused) {
  talveros_io good = {nullptr, io_get, nullptr, io_free};
  kumcat_set_io(&good);
  talveros_io bad = {nullptr, io_get, nullptr, nullptr};
  // The refusal shows in the last error and in the state, which still points at the earlier
  // record.
  kumcat_set_io(&bad);
  EXPECT_STREQ("io record has http_get but no free_buf (both are required)", kumcat_last_error());
  ku_guard g;
  EXPECT_EQ(&good, kumcat_state.io);
}

}  // namespace
