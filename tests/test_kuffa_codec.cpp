// Listing codec: rendering the current result and decoding a listing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kuffa_int.h"
#ifdef KUMCAT_FAULT_INJECTION
#include "ku_alloc.h"
#endif

namespace {

// Accepts whatever it is given, so opening the backend in SetUp cannot fail because of this
// callback.
int s_open(void*, const char*) { return 0; }
// Hands back the same three entries for whatever path is listed: one with every optional field,
// one bare folder and one that validation refuses. Tests may therefore list odd paths and still
// know the entries.
int s_list(void*, const char* path, kuffa_page* p) {
  kuffa_item* a = &p->items[0];
  a->name = "movie.mkv";
  a->path = "/m/movie.mkv";
  a->fields = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR;
  a->size = 1234;
  a->mtime_ms = 1700000000000;
  a->title = "Tit\"le \xC3\xA9";
  a->year = 1999;
  a->backend_id = "b-1";
  a->locator = "loc://1";
  // Only name, path and the folder flag are written here. The fields mask stays as the page
  // supplied it, and the expected text shows size and mtime_ms as -1 for this entry, so it relies
  // on the page arriving with no field bits set.
  kuffa_item* b = &p->items[1];
  b->name = "sub";
  b->path = "/m/sub";
  b->is_folder = 1;
  // The slash in the name gets this entry refused, so a page of three entries yields count 2 and
  // rejected 1.
  kuffa_item* bad = &p->items[2];
  bad->name = "x/y";
  bad->path = "/m/x/y";
  p->count = 3;
  (void)path;
  return 0;
}
// Serves single-entry lookups. The returned path is the caller's own pointer, not a copy, and
// "/missing" is the one path that fails.
int s_stat(void*, const char* path, kuffa_item* out) {
  if (strcmp(path, "/missing") == 0) return KUFFA_ERR_NOT_FOUND;
  out->name = "f";
  out->path = path;
  // F_SIZE with size 0 states a known empty size, which must render as 0. F_MTIME stays unset, so
  // the time renders as -1.
  out->fields = F_SIZE;
  out->size = 0;
  return 0;
}
int s_locator(void*, const char*, char*, size_t) { return KUFFA_ERR_NOT_FOUND; }
void s_close(void*) {}

// Exact text expected for the page from s_list. The quote in the title is escaped while the
// two-byte é passes through as raw UTF-8. For the folder, size and mtime_ms are still written, as
// -1, but title, year, id and locator are left out altogether.
const char kListed[] =
    "{\"backend\":\"s\",\"path\":\"/m\",\"count\":2,\"more\":false,\"rejected\":1,\"items\":["
    "{\"name\":\"movie.mkv\",\"path\":\"/m/movie.mkv\",\"folder\":false,\"size\":1234,"
    "\"mtime_ms\":1700000000000,\"title\":\"Tit\\\"le \xC3\xA9\",\"year\":1999,\"id\":\"b-1\","
    "\"locator\":\"loc://1\"},"
    "{\"name\":\"sub\",\"path\":\"/m/sub\",\"folder\":true,\"size\":-1,\"mtime_ms\":-1}]}";

// The clear listing, expected after open, after close and after a failed decode. Backend and path
// are both empty, even when a backend is open.
const char kEmpty[] = "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,\"items\":[]}";

// Runs each test against a freshly registered and opened backend "s". The library keeps its state
// globally, so the reset on both sides stops listings, result texts and registrations from passing
// between tests.
class Codec : public testing::Test {
 protected:
  void SetUp() override {
    kuffa_reset();
    kuffa_backend b{};
    b.struct_size = KUFFA_BACKEND_V1_SIZE;
    b.id = "s";
    b.capabilities = CAP_STAT;
    b.open = s_open;
    b.list = s_list;
    b.stat = s_stat;
    b.locator = s_locator;
    b.close = s_close;
    // Registration has to come before the open, which finds the backend by its id "s".
    ASSERT_EQ(kuffa_register(&b), KUFFA_OK);
    ASSERT_EQ(kuffa_open("s", nullptr), KUFFA_OK);
  }
  void TearDown() override { kuffa_reset(); }
};

TEST_F(Codec, RendersTheListingExactly) {
  EXPECT_STREQ(kuffa_result_json(), kEmpty) << "at open: a clear listing";
  ASSERT_EQ(kuffa_list("/m"), KUFFA_OK);
  EXPECT_STREQ(kuffa_result_json(), kListed);
  kuffa_close();
  EXPECT_STREQ(kuffa_result_json(), kEmpty);
}

// A lookup switches the result to the item form. A failed lookup still switches it, with a null
// item, and the backend name tells a missing entry ("s") from a closed library ("").
TEST_F(Codec, RendersTheStatResult) {
  ASSERT_EQ(kuffa_get("/f", nullptr), KUFFA_OK);
  EXPECT_STREQ(kuffa_result_json(),
               "{\"backend\":\"s\",\"item\":{\"name\":\"f\",\"path\":\"/f\",\"folder\":false,\"size\":0,"
               "\"mtime_ms\":-1}}");
  EXPECT_EQ(kuffa_get("/missing", nullptr), KUFFA_ERR_NOT_FOUND);
  EXPECT_STREQ(kuffa_result_json(), "{\"backend\":\"s\",\"item\":null}");
  // Closing returns the result to the listing form, not to an empty item.
  kuffa_close();
  EXPECT_STREQ(kuffa_result_json(), kEmpty);
  EXPECT_EQ(kuffa_get("/f", nullptr), KUFFA_ERR_NOT_OPEN);
  EXPECT_STREQ(kuffa_result_json(), "{\"backend\":\"\",\"item\":null}");
}

// One invalid byte discards the whole document, so a caller gets valid JSON or the bare "{}".
TEST_F(Codec, InvalidUtf8RendersAsEmptyObject) {
  ASSERT_EQ(kuffa_list("/\xFF"), KUFFA_OK);  // the listed path is not tested
  EXPECT_STREQ(kuffa_result_json(), "{}");
}

// Round trip: the rendered text is fed back in and rendered again. Two things differ: the backend
// becomes "decoded", and rejected drops to 0 because the refused entry was never written to the
// text.
TEST_F(Codec, RenderedListingDecodesToTheSameEntries) {
  ASSERT_EQ(kuffa_list("/m"), KUFFA_OK);
  // A copy is taken because the decode replaces the result that this text was rendered from.
  std::string text = kuffa_result_json();
  ASSERT_EQ(kuffa_decode(text.c_str()), KUFFA_OK);
  std::string expect = kListed;
  expect.replace(expect.find("\"s\""), 3, "\"decoded\"");
  expect.replace(expect.find("\"rejected\":1"), 12, "\"rejected\":0");
  EXPECT_EQ(kuffa_result_json(), expect);
  const kuffa_item* it = kuffa_item_at(0);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->fields, F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR);
  EXPECT_EQ(kuffa_item_fields(kuffa_item_at(1)), 0u) << "-1 decodes back to no F_SIZE";
  EXPECT_EQ(kuffa_item_is_folder(kuffa_item_at(1)), 1);
  EXPECT_EQ(kuffa_more(), 0);
}

// The setter takes ownership, so each text must come from the heap. The pointer comparison shows
// that the text is served as it is, without a copy.
TEST_F(Codec, OwnedTextIsServedUntilAnotherKindIsSet) {
  char* own = strdup("{\"mine\":1}");
  kuffa__set_result_owned(own);
  EXPECT_EQ(kuffa_result_json(), own);
  EXPECT_EQ(kuffa_decode("not json"), KUFFA_ERR_INVALID_ARG);
  EXPECT_STREQ(kuffa_result_json(), kEmpty) << "a decode sets the listing kind";
  kuffa__set_result_owned(strdup("{\"again\":2}"));  // frees the first text
  EXPECT_STREQ(kuffa_result_json(), "{\"again\":2}");
  EXPECT_EQ(kuffa_get("/missing", nullptr), KUFFA_ERR_NOT_FOUND);
  EXPECT_STREQ(kuffa_result_json(), "{\"backend\":\"s\",\"item\":null}");
  // Null drops the item result too and leaves the listing form, which is clear here because the
  // last decode failed.
  kuffa__set_result_owned(nullptr);
  EXPECT_STREQ(kuffa_result_json(), kEmpty);
  kuffa__set_result_owned(strdup("{\"third\":3}"));  // freed by kuffa_reset
}

TEST_F(Codec, DecodeRootForms) {
  struct Case {
    const char* json;
    int code;
    const char* msg;
  } cases[] = {
      {nullptr, 9, "decode: NULL"},
      {"", 9, "decode: not JSON"},
      {"{\"items\":[]", 9, "decode: not JSON"},
      {"[\"\xFF\"]", 9, "decode: not JSON"},
      {"\"items\"", 9, "decode: expected an items array"},
      {"{}", 9, "decode: expected an items array"},
      {"{\"items\":{}}", 9, "decode: expected an items array"},
      {"{\"items\":null}", 9, "decode: expected an items array"},
      {"[]", 0, ""},
      {"{\"items\":[]}", 0, ""},
  };
  for (const Case& c : cases) {
    // Each row starts with a filled listing, so a count of 0 proves that the decode cleared it.
    // Clearing the error afterwards removes what the list call may have recorded, so the message
    // checked belongs to the decode.
    ASSERT_EQ(kuffa_list("/m"), KUFFA_OK);
    kuffa__clear_error();
    EXPECT_EQ(kuffa_decode(c.json), c.code) << (c.json ? c.json : "NULL");
    EXPECT_STREQ(kuffa_last_error(), c.msg) << (c.json ? c.json : "NULL");
    EXPECT_EQ(kuffa_count(), 0) << "the earlier listing is gone either way";
  }
}

// "/a/" and "/a" count as the same folder, so the trailing slash does not hide the self-loop. The
// entry is dropped with a message, yet the decode succeeds and the last code stays 0.
TEST_F(Codec, DecodePathAndSelfLoop) {
  ASSERT_EQ(kuffa_decode("{\"path\":\"/a\",\"items\":[{\"name\":\"a\",\"path\":\"/a/\"},"
                         "{\"name\":\"b\",\"path\":\"/a/b\"}]}"),
            KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 1);
  EXPECT_EQ(kuffa_rejected(), 1);
  EXPECT_STREQ(kuffa_last_error(), "rejected entry: path equals the listed folder (self-loop)");
  EXPECT_EQ(kuffa_last_code(), 0);
  std::string doc = kuffa_result_json();
  EXPECT_NE(doc.find("\"backend\":\"decoded\",\"path\":\"/a\""), std::string::npos) << doc;

  ASSERT_EQ(kuffa_decode("[{\"name\":\"a\",\"path\":\"/a/\"}]"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 1) << "a bare array has no listed folder";
  ASSERT_EQ(kuffa_decode("{\"path\":7,\"items\":[{\"name\":\"a\",\"path\":\"/a/\"}]}"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 1) << "a non-string path counts as none";
  EXPECT_NE(std::string(kuffa_result_json()).find("\"path\":\"\""), std::string::npos);
}

// Two stages can refuse an entry. A wrong JSON type or an unrepresentable number is a shape
// failure, while a well-formed value that breaks a rule gets the validation reason. Null counts as
// absent, except for folder. Numbers must be plain integers, so 1e3 and 2000.0 fail. For size, -1
// means unknown and 9223372036854775808 is one past the 64-bit maximum.
TEST_F(Codec, EntryShapes) {
  struct Case {
    const char* elem;
    const char* outcome;  // "ok", "shape", or the validation reason
  } cases[] = {
      {"{\"name\":\"a\",\"path\":\"/a\"}", "ok"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"extra\":[1,{}]}", "ok"},
      {"[1]", "shape"},
      {"3", "shape"},
      {"null", "shape"},
      {"{}", "name is NULL"},
      {"{\"name\":null,\"path\":\"/a\"}", "name is NULL"},
      {"{\"name\":1,\"path\":\"/a\"}", "shape"},
      {"{\"name\":\"a\",\"path\":false}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"folder\":null}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"folder\":1}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":-1}", "ok"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":null}", "ok"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":9223372036854775807}", "ok"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":9223372036854775808}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":-2}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":1.5}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":1e3}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"size\":\"5\"}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"mtime_ms\":-2}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"mtime_ms\":true}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"year\":1700}", "F_YEAR outside 1800..9999"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"year\":-2147483647}", "F_YEAR outside 1800..9999"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"year\":2147483648}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"year\":-2147483648}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"year\":2000.0}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"year\":null}", "ok"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"title\":3}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"id\":[]}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"locator\":{}}", "shape"},
      {"{\"name\":\"a\",\"path\":\"/a\",\"title\":null,\"id\":null,\"locator\":null}", "ok"},
      {"{\"name\":\"a/b\",\"path\":\"/a\"}", "name contains '/'"},
      {"{\"name\":\"a\",\"path\":\"\"}", "path is empty"},
  };
  for (const Case& c : cases) {
    std::string doc = std::string("[") + c.elem + "]";
    kuffa__clear_error();
    ASSERT_EQ(kuffa_decode(doc.c_str()), KUFFA_OK) << c.elem;
    std::string outcome = c.outcome;
    if (outcome == "ok") {
      EXPECT_EQ(kuffa_count(), 1) << c.elem;
      EXPECT_EQ(kuffa_rejected(), 0) << c.elem;
    } else {
      EXPECT_EQ(kuffa_count(), 0) << c.elem;
      EXPECT_EQ(kuffa_rejected(), 1) << c.elem;
      EXPECT_EQ(kuffa_last_code(), 0) << c.elem;
      // Shape failures name the entry's index, always 0 in these one-element arrays; validation
      // failures carry only the reason.
      std::string msg = outcome == "shape" ? "rejected entry 0: bad JSON shape" : "rejected entry: " + outcome;
      EXPECT_EQ(kuffa_last_error(), msg) << c.elem;
    }
  }
}

// With a repeated key the first value wins, so the name is "a". Size 0 sets F_SIZE, mtime_ms -1
// leaves F_MTIME unset, and 1800 is the lowest accepted year.
TEST_F(Codec, DecodedFieldsAndFirstOccurrence) {
  ASSERT_EQ(kuffa_decode("[7,{\"name\":\"a\",\"name\":\"b\",\"path\":\"/p/a\",\"folder\":false,\"size\":0,"
                         "\"mtime_ms\":-1,\"year\":1800,\"title\":\"T\",\"id\":\"i\",\"locator\":\"l\"},"
                         "{\"name\":\"c\",\"path\":\"/p/c\",\"folder\":true}]"),
            KUFFA_OK);
  EXPECT_STREQ(kuffa_last_error(), "rejected entry 0: bad JSON shape") << "the channel is not cleared";
  ASSERT_EQ(kuffa_count(), 2);
  // Accepted entries are numbered without gaps: the refused 7 takes no slot, so the second array
  // element is item 0.
  const kuffa_item* a = kuffa_item_at(0);
  EXPECT_STREQ(kuffa_item_name(a), "a");
  EXPECT_EQ(kuffa_item_fields(a), F_SIZE | F_YEAR | F_TITLE | F_ID | F_LOCATOR);
  EXPECT_EQ(kuffa_item_size(a), 0);
  EXPECT_EQ(kuffa_item_mtime_ms(a), -1);
  EXPECT_EQ(kuffa_item_year(a), 1800);
  EXPECT_STREQ(kuffa_item_title(a), "T");
  EXPECT_STREQ(kuffa_item_backend_id(a), "i");
  EXPECT_STREQ(kuffa_item_locator(a), "l");
  EXPECT_EQ(kuffa_item_is_folder(a), 0);
  EXPECT_EQ(kuffa_item_is_folder(kuffa_item_at(1)), 1);
  // Decoded entries own their texts: the document is gone.
  EXPECT_STREQ(kuffa_item_path(kuffa_item_at(1)), "/p/c");
}

// The index is the position in the input array, not among the accepted entries, and a later
// refusal replaces the earlier message: elements 1 and 3 fail, and 3 is reported.
TEST_F(Codec, BadShapesAreReportedWithTheirIndex) {
  ASSERT_EQ(kuffa_decode("[{\"name\":\"a\",\"path\":\"/a\"},[],{\"name\":\"b\",\"path\":\"/b\"},1]"), KUFFA_OK);
  EXPECT_EQ(kuffa_count(), 2);
  EXPECT_EQ(kuffa_rejected(), 2);
  EXPECT_STREQ(kuffa_last_error(), "rejected entry 3: bad JSON shape");
}

#ifdef KUMCAT_FAULT_INJECTION
TEST_F(Codec, OutOfMemoryAtEachAllocation) {
  std::string doc = "{\"path\":\"/d\",\"items\":[";
  for (int i = 0; i < 100; i++) doc += std::string(i ? "," : "") + "{\"name\":\"n" + std::to_string(i) +
                                       "\",\"path\":\"/d/n" + std::to_string(i) + "\",\"title\":\"t\"}";
  doc += "]}";
  // Fails the first allocation, then the second, and so on. The loop ends once a run makes fewer
  // than k allocations, since the planned failure was then never reached and the decode must
  // succeed in full.
  for (long k = 1;; k++) {
    ku_alloc_fail_at(k);
    int r = kuffa_decode(doc.c_str());
    // The count is read before the injection is switched off, so it belongs to the armed run.
    long used = ku_alloc_count();
    ku_alloc_fail_at(0);
    if (used < k) {
      ASSERT_EQ(r, KUFFA_OK);
      EXPECT_EQ(kuffa_count(), 100);
      break;
    }
    ASSERT_EQ(r, KUFFA_ERR_OOM) << k;
    EXPECT_STREQ(kuffa_last_error(), "out of memory");
    // A failed decode may leave entries behind, but they must be an unbroken run from n0 in
    // document order, each with a readable name.
    for (int i = 0; i < kuffa_count(); i++)
      ASSERT_EQ(std::string(kuffa_item_name(kuffa_item_at(i))), "n" + std::to_string(i));
  }
  // Rendering a large listing: every failure gives "{}", never a partial text.
  for (long k = 1;; k++) {
    // Renders the 100 entries left by the last, successful decode, so a failed render must also
    // leave that listing intact for the next round.
    ku_alloc_fail_at(k);
    std::string out = kuffa_result_json();
    long used = ku_alloc_count();
    ku_alloc_fail_at(0);
    if (used < k) {
      EXPECT_EQ(out.rfind("{\"backend\":\"decoded\",\"path\":\"/d\",\"count\":100,", 0), 0u);
      break;
    }
    EXPECT_EQ(out, "{}") << k;
  }
}
#endif

}  // namespace
