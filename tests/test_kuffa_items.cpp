// Storage items: validation, accessors, codes and the last-error channel
// (the UTF-8 test and the text copies are the shared toolkit's, tested in
// test_toolkit.cpp).
#include <gtest/gtest.h>

#include <string>

#include "kuffa_int.h"

namespace {

// The baseline passes validation as it stands, so a case that edits one field shows the effect of
// that field alone. The -1 in size and mtime_ms does no harm here because fields is zero and
// neither value is claimed. The texts are literals, so the item owns nothing that needs freeing.
kuffa_item fresh() {
  kuffa_item it{};
  it.struct_size = KUFFA_ITEM_V1_SIZE;
  it.size = -1;
  it.mtime_ms = -1;
  it.name = "m.mkv";
  it.path = "/a/m.mkv";
  return it;
}

// The reason validation gives, or "" when the item passes.
std::string reason(const kuffa_item* it, const char* listed, int stat_mode) {
  // The sentinel tells a reason that was written from one that was not. A pass must leave it
  // alone, and a refusal that forgot to write its reason would return "untouched" and fail the
  // comparison with the expected text.
  const char* why = "untouched";
  if (kuffa__validate(it, listed, stat_mode, &why)) {
    EXPECT_STREQ(why, "untouched") << "a passing item must not write the reason";
    return "";
  }
  return why;
}

// The cases cover both what is refused and what is let through just beside it: ".." fails while
// ".mkv" passes, and year 1799 fails while 1800 passes. Values whose field bit is clear are not
// judged, so a broken title without F_TITLE is accepted.
TEST(KuffaValidate, EachStepGivesItsReasonInOrder) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, which is what lets them convert to this plain function pointer.
    void (*edit)(kuffa_item*);
    // NULL means there is no listed folder to compare with, so path "/a" passes. Otherwise
    // trailing slashes do not count: "/a//" equals "/a", and "//" equals "", both standing for the
    // root.
    const char* listed;
    // In stat mode an empty name and a path equal to the listed one are accepted. The cases with a
    // NULL name, the name ".." or an empty path show that those stay refused.
    int stat_mode;
    // The text depends on the order of the steps. The last case breaks name, path and is_folder at
    // once and expects the complaint about the name.
    const char* reason;  // "" = valid
  } cases[] = {
      {"plain file", [](kuffa_item*) {}, "/a", 0, ""},
      {"name NULL", [](kuffa_item* i) { i->name = nullptr; }, nullptr, 0, "name is NULL"},
      {"name NULL (stat)", [](kuffa_item* i) { i->name = nullptr; }, nullptr, 1, "name is NULL"},
      {"empty name listed", [](kuffa_item* i) { i->name = ""; }, nullptr, 0, "empty name"},
      {"empty name in stat mode", [](kuffa_item* i) { i->name = ""; }, nullptr, 1, ""},
      {"dot", [](kuffa_item* i) { i->name = "."; }, nullptr, 0, "name is '.' or '..' (cycle)"},
      {"dotdot (stat)", [](kuffa_item* i) { i->name = ".."; }, nullptr, 1, "name is '.' or '..' (cycle)"},
      {"dot-prefixed name", [](kuffa_item* i) { i->name = ".mkv"; }, nullptr, 0, ""},
      {"slash", [](kuffa_item* i) { i->name = "a/b"; }, nullptr, 0, "name contains '/'"},
      {"backslash and control", [](kuffa_item* i) { i->name = "a\\b\x01"; }, nullptr, 0, ""},
      {"bad utf-8 name", [](kuffa_item* i) { i->name = "\xC3\x28"; }, nullptr, 0, "name is not valid UTF-8"},
      {"NULL path", [](kuffa_item* i) { i->path = nullptr; }, nullptr, 0, "path is empty"},
      {"empty path", [](kuffa_item* i) { i->path = ""; }, nullptr, 1, "path is empty"},
      {"bad utf-8 path", [](kuffa_item* i) { i->path = "/a/\xFF"; }, nullptr, 0, "path is not valid UTF-8"},
      {"relative path", [](kuffa_item* i) { i->path = "elsewhere"; }, "/a", 0, ""},
      {"self-loop", [](kuffa_item* i) { i->path = "/a"; }, "/a/", 0, "path equals the listed folder (self-loop)"},
      {"self-loop, slashes", [](kuffa_item* i) { i->path = "/a//"; }, "/a", 0,
       "path equals the listed folder (self-loop)"},
      {"root self-loop", [](kuffa_item* i) { i->path = "//"; }, "", 0, "path equals the listed folder (self-loop)"},
      {"child of listed", [](kuffa_item* i) { i->path = "/a/b"; }, "/a/", 0, ""},
      {"no listed path", [](kuffa_item* i) { i->path = "/a"; }, nullptr, 0, ""},
      {"self path in stat mode", [](kuffa_item* i) { i->path = "/a"; }, "/a", 1, ""},
      {"is_folder 2", [](kuffa_item* i) { i->is_folder = 2; }, nullptr, 0, "is_folder not 0/1"},
      {"is_folder -1", [](kuffa_item* i) { i->is_folder = -1; }, nullptr, 0, "is_folder not 0/1"},
      {"folder", [](kuffa_item* i) { i->is_folder = 1; }, nullptr, 0, ""},
      {"negative size with bit", [](kuffa_item* i) { i->fields = F_SIZE; i->size = -5; }, nullptr, 0,
       "F_SIZE with negative size"},
      {"negative size without bit", [](kuffa_item* i) { i->size = -5; }, nullptr, 0, ""},
      {"negative mtime", [](kuffa_item* i) { i->fields = F_MTIME; i->mtime_ms = -1; }, nullptr, 0,
       "F_MTIME with negative mtime"},
      {"year 1800", [](kuffa_item* i) { i->fields = F_YEAR; i->year = 1800; }, nullptr, 0, ""},
      {"year 9999", [](kuffa_item* i) { i->fields = F_YEAR; i->year = 9999; }, nullptr, 0, ""},
      {"year 1799", [](kuffa_item* i) { i->fields = F_YEAR; i->year = 1799; }, nullptr, 0, "F_YEAR outside 1800..9999"},
      {"year 10000", [](kuffa_item* i) { i->fields = F_YEAR; i->year = 10000; }, nullptr, 0,
       "F_YEAR outside 1800..9999"},
      {"year 0 without bit", [](kuffa_item* i) { i->year = 0; }, nullptr, 0, ""},
      {"title NULL", [](kuffa_item* i) { i->fields = F_TITLE; }, nullptr, 0, "F_TITLE with NULL title"},
      {"title bad", [](kuffa_item* i) { i->fields = F_TITLE; i->title = "\xED\xA0\x80"; }, nullptr, 0,
       "title is not valid UTF-8"},
      {"title bad, no bit", [](kuffa_item* i) { i->title = "\xFF"; }, nullptr, 0, ""},
      {"id NULL", [](kuffa_item* i) { i->fields = F_ID; }, nullptr, 0, "F_ID with NULL id"},
      {"id bad", [](kuffa_item* i) { i->fields = F_ID; i->backend_id = "\xC0\xAF"; }, nullptr, 0,
       "id is not valid UTF-8"},
      {"locator NULL", [](kuffa_item* i) { i->fields = F_LOCATOR; }, nullptr, 0, "F_LOCATOR with NULL locator"},
      {"locator bad", [](kuffa_item* i) { i->fields = F_LOCATOR; i->locator = "\xF4\x90\x80\x80"; }, nullptr, 0,
       "locator is not valid UTF-8"},
      {"undefined bits", [](kuffa_item* i) { i->fields = 0x40 | 0x80000000u; }, nullptr, 0, ""},
      {"first failing step wins", [](kuffa_item* i) { i->name = "a/b"; i->path = ""; i->is_folder = 7; }, nullptr, 0,
       "name contains '/'"},
  };
  for (const Case& c : cases) {
    // A new item for each case keeps one edit from leaking into the next.
    kuffa_item it = fresh();
    c.edit(&it);
    EXPECT_EQ(reason(&it, c.listed, c.stat_mode), c.reason) << c.what;
  }
  EXPECT_EQ(reason(nullptr, nullptr, 0), "null item");
  // The reason pointer is optional: a refusal with nowhere to write must still return 0.
  EXPECT_EQ(kuffa__validate(nullptr, nullptr, 0, nullptr), 0);
}

// Three states are checked in turn: no item, values without their bits, and values with their
// bits. The fallback for size and mtime is -1, since 0 could be a real value; the year falls back
// to 0 and texts to "".
TEST(KuffaItem, AccessorsHonourTheFieldBits) {
  EXPECT_STREQ(kuffa_item_name(nullptr), "");
  EXPECT_STREQ(kuffa_item_path(nullptr), "");
  EXPECT_EQ(kuffa_item_is_folder(nullptr), 0);
  EXPECT_EQ(kuffa_item_size(nullptr), -1);
  EXPECT_EQ(kuffa_item_mtime_ms(nullptr), -1);
  EXPECT_EQ(kuffa_item_has(nullptr, F_SIZE), 0);
  EXPECT_EQ(kuffa_item_fields(nullptr), 0u);
  EXPECT_STREQ(kuffa_item_title(nullptr), "");
  EXPECT_EQ(kuffa_item_year(nullptr), 0);
  EXPECT_STREQ(kuffa_item_backend_id(nullptr), "");
  EXPECT_STREQ(kuffa_item_locator(nullptr), "");

  // Zero initialisation leaves fields at 0 and name and path NULL. The values stored below must
  // therefore stay hidden, except is_folder, which has no field bit.
  kuffa_item it{};
  it.is_folder = 7;  // returned as stored
  it.size = 5;
  it.mtime_ms = 9;
  it.year = 1999;
  it.title = "T";
  it.backend_id = "id";
  it.locator = "loc";
  EXPECT_STREQ(kuffa_item_name(&it), "");
  EXPECT_STREQ(kuffa_item_path(&it), "");
  EXPECT_EQ(kuffa_item_is_folder(&it), 7);
  EXPECT_EQ(kuffa_item_size(&it), -1);
  EXPECT_EQ(kuffa_item_mtime_ms(&it), -1);
  EXPECT_EQ(kuffa_item_year(&it), 0);
  EXPECT_STREQ(kuffa_item_title(&it), "");
  EXPECT_STREQ(kuffa_item_backend_id(&it), "");
  EXPECT_STREQ(kuffa_item_locator(&it), "");

  // Nothing but the bits changes here, so the values that now appear were held back by the bits
  // alone.
  it.fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
  EXPECT_EQ(kuffa_item_size(&it), 5);
  EXPECT_EQ(kuffa_item_mtime_ms(&it), 9);
  EXPECT_EQ(kuffa_item_year(&it), 1999);
  EXPECT_STREQ(kuffa_item_title(&it), "T");
  EXPECT_STREQ(kuffa_item_backend_id(&it), "id");
  EXPECT_STREQ(kuffa_item_locator(&it), "loc");
  it.title = it.backend_id = it.locator = nullptr;  // bit set, text missing
  EXPECT_STREQ(kuffa_item_title(&it), "");
  EXPECT_STREQ(kuffa_item_backend_id(&it), "");
  EXPECT_STREQ(kuffa_item_locator(&it), "");
}

TEST(KuffaItem, HasNeedsEveryBitOfANonEmptyMask) {
  kuffa_item it{};
  it.fields = F_TITLE;
  // An empty mask answers 0, although "all of no bits" would hold for any item. A caller that
  // computes a mask must not take 0 bits for a yes.
  EXPECT_EQ(kuffa_item_has(&it, 0), 0);
  EXPECT_EQ(kuffa_item_has(&it, F_TITLE), 1);
  // One bit out of two is not enough: the item has F_TITLE but lacks F_YEAR.
  EXPECT_EQ(kuffa_item_has(&it, F_TITLE | F_YEAR), 0);
  it.fields = F_TITLE | F_YEAR;
  EXPECT_EQ(kuffa_item_has(&it, F_TITLE | F_YEAR), 1);
  EXPECT_EQ(kuffa_item_fields(&it), F_TITLE | F_YEAR);
}

TEST(KuffaCodes, TextsByMagnitude) {
  // The index is the code, so the order of these texts is part of what is tested.
  const char* texts[] = {"ok",     "no_backend", "not_open",  "not_found",   "access", "transport",
                         "unsupported", "cancelled", "bad_config", "invalid_arg", "oom"};
  for (int c = 0; c <= 10; c++) {
    EXPECT_STREQ(kuffa_strerror(c), texts[c]);
    // The sign is ignored because kuffa_list_next reports failures as negated codes; 3 and -3 both
    // read "not_found".
    EXPECT_STREQ(kuffa_strerror(-c), texts[c]);
  }
  EXPECT_STREQ(kuffa_strerror(11), "unknown");
  EXPECT_STREQ(kuffa_strerror(-11), "unknown");
  // INT32_MIN has no positive counterpart in 32 bits, so negating it in that type would overflow.
  // It must still end as "unknown".
  EXPECT_STREQ(kuffa_strerror(INT32_MIN), "unknown");
  EXPECT_STREQ(kuffa_strerror(INT32_MAX), "unknown");
}

TEST(KuffaLastError, FailFormatsStoresAndReturnsTheCode) {
  // The code comes back as the result, so a function can fail with a single return statement.
  EXPECT_EQ(kuffa__fail(KUFFA_ERR_ACCESS, "denied %s %d", "x", 3), KUFFA_ERR_ACCESS);
  EXPECT_STREQ(kuffa_last_error(), "denied x 3");
  EXPECT_EQ(kuffa_last_code(), KUFFA_ERR_ACCESS);
  // A backend may wrap the current text in a new one.
  kuffa__fail(KUFFA_ERR_TRANSPORT, "outer: %s", kuffa_last_error());
  // The argument was the channel's own text. The new message has to be fully formatted before the
  // old one is overwritten, or the inner part would be lost or garbled.
  EXPECT_STREQ(kuffa_last_error(), "outer: denied x 3");
  // Any code is stored in full, also outside the taxonomy.
  kuffa__fail(-77, "odd");
  EXPECT_EQ(kuffa_last_code(), -77);
  kuffa__clear_error();
  EXPECT_STREQ(kuffa_last_error(), "");
  EXPECT_EQ(kuffa_last_code(), 0);
}

TEST(KuffaLastError, LongMessagesAreCutTo1023Bytes) {
  std::string big(5000, 'x');
  kuffa__fail(KUFFA_ERR_OOM, "%s", big.c_str());
  // The 5000 bytes are cut at the end, keeping the first 1023, and the code is stored whatever
  // happens to the text.
  EXPECT_EQ(std::string(kuffa_last_error()), std::string(1023, 'x'));
  EXPECT_EQ(kuffa_last_code(), KUFFA_ERR_OOM);
}

}  // namespace
