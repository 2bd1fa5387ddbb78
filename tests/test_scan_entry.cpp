// kumcat_scan's argument checks and its five preconditions, in order.
#include <string>

#include "core/ku_state.h"
#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

using kutest::LibraryTest;
using kutest::MapVault;
using kutest::ScriptedTransport;

namespace {

// The transport and vault are only members here; a test installs them when it wants that
// precondition met.
class ScanEntry : public LibraryTest {
 protected:
  ScriptedTransport io;
  MapVault vault;
};

TEST_F(ScanEntry, IdsAreCheckedFirst) {
  // Nothing is configured in this test, yet the ids are what gets reported, so they are checked
  // before the backend. Empty counts as null, and with both ids empty the user id is named.
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_scan("", ""));
  EXPECT_STREQ("null user id", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_scan(nullptr, "c"));
  EXPECT_STREQ("null user id", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_scan("u", nullptr));
  EXPECT_STREQ("null runtime config id", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, kumcat_scan("u", ""));
  EXPECT_STREQ("null runtime config id", kumcat_last_error());
}

TEST_F(ScanEntry, PreconditionsInOrder) {
  {
    ku_guard g;
    // A value other than OK, so the loop below can tell that a refused scan leaves the last code
    // alone.
    kumcat_state.last_code = KUMCAT_ERR_CANCELLED;  // as left by an earlier scan
  }
  struct Step {
    std::function<void()> fix;  // what the next row adds to the configuration
    int32_t code;
    const char* message;
  };
  // The fixes add up: each row keeps what earlier rows configured and meets one more precondition.
  // The first two rows return the same code, so only the message tells a missing backend from a
  // missing matcher host.
  const Step steps[] = {
      {[] {}, KUMCAT_ERR_NO_IO,
       "no io backend \xE2\x80\x94 call kumcat_use_curl/use_fake/set_io first"},
      {[&] { io.install(); }, KUMCAT_ERR_NO_IO,
       "no matcher host \xE2\x80\x94 call kumcat_set_matcher_host() (https only)"},
      {[] { kumcat_set_matcher_host("https://m.test"); }, KUMCAT_ERR_NO_STORAGE,
       "no storage backend \xE2\x80\x94 call kumcat_set_backend()"},
      {[] { kumcat_set_backend("fake", nullptr); }, KUMCAT_ERR_NO_VAULT,
       "no vault \xE2\x80\x94 call kumcat_set_vault()"},
      {[&] { vault.install(); }, KUMCAT_ERR_NOT_ARMED,
       "writes are not armed (call kumcat_arm_writes(1)) \xE2\x80\x94 scan refuses"},
  };
  for (const auto& s : steps) {
    s.fix();
    EXPECT_EQ(s.code, kumcat_scan("u1", "cfg"));
    EXPECT_STREQ(s.message, kumcat_last_error());
    EXPECT_EQ(KUMCAT_ERR_CANCELLED, kumcat_last_code());
  }
  // No refused scan reached the vault or sent a request.
  EXPECT_EQ(0, vault.gets + vault.sets + vault.searches);
  EXPECT_TRUE(io.urls.empty());
  ku_guard g;
  // Nor did one record its user, so a correction could not be written for a scan that never
  // started.
  EXPECT_EQ(nullptr, kumcat_state.scan_user_id);
}

TEST_F(ScanEntry, StorageMessageWinsOverVaultAndArming) {
  io.install();
  kumcat_set_matcher_host("https://m.test");
  // Vault and arming are missing too, but storage comes first in the order. Once it is set, the
  // vault is reported, still ahead of arming.
  EXPECT_EQ(KUMCAT_ERR_NO_STORAGE, kumcat_scan("u", "c"));
  kumcat_set_backend("fake", "{}");
  EXPECT_EQ(KUMCAT_ERR_NO_VAULT, kumcat_scan("u", "c"));
}

}  // namespace
