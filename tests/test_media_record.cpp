// The media record: its stored text, reading it back and comparing records.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"

namespace {

// A record with every text absent and every number negative.
mfile blank() {
  // Zeroing first leaves every text pointer null, which the record treats as absent. The numbers
  // then need their own -1, because zero is a real value for them: a size, season or episode of 0
  // is written out.
  mfile m;
  memset(&m, 0, sizeof m);
  m.size = -1;
  m.season = -1;
  m.episode = -1;
  m.required_verify = -1;
  return m;
}

// Takes ownership of the text from mfile_json, copies it and frees it. A refused write comes back
// as "<null>", which no JSON object can equal, so a comparison fails with a readable message
// instead of building a string from null.
std::string json_of(const mfile& m, const char* key) {
  char* t = mfile_json(&m, key);
  if (!t) return "<null>";
  std::string s(t);
  free(t);
  return s;
}

// Owns one parsed record and its key for the length of a scope. The record is not initialised
// before the parse, so the tests rely on mfile_parse filling every field even when it refuses the
// text. Use it in place and do not copy it: a copy would hold the same pointers and both
// destructors would free them.
struct Parsed {
  mfile m;
  char* key = nullptr;
  explicit Parsed(const std::string& text) { mfile_parse(text.data(), text.size(), &m, &key); }
  ~Parsed() {
    mfile_free(&m);
    free(key);
  }
};

// Quotes a present text so that null and "" compare as different: null gives absent, while ""
// gives a pair of quotes. A field that really held the word absent would still carry its quotes
// and not be mistaken for null.
std::string opt(const char* s) { return s ? std::string("\"") + s + "\"" : "absent"; }

TEST(MediaRecordWrite, MemberOrderAndTypes) {
  mfile m = blank();
  // With a null key even the "Key" member is left out, so a blank record is an empty object.
  EXPECT_EQ(json_of(m, nullptr), "{}");

  // Every member, in stored order; "Extension" last, after the numbers.
  char imdb[] = "tt0111161", fn[] = "Movie.MKV", path[] = "", ext[] = ".mkv", cfg[] = "cfg1",
       parent[] = "p1";
  // The fields borrow these local arrays, so this record must never go through mfile_free.
  m.imdb_id = imdb;
  m.file_name = fn;
  m.path = path;
  m.extension = ext;
  m.runtime_config_id = cfg;
  m.parent_key = parent;
  // A size above the 32-bit range shows that the number is written at full 64-bit width.
  m.size = 5000000000LL;
  m.season = 2;
  // Zero is not absence: this episode is written as 0 and the flag below as false. Only a negative
  // number drops its member.
  m.episode = 0;
  m.required_verify = 0;
  EXPECT_EQ(json_of(m, "Movies/Movie.MKV_5000000000"),
            "{\"Key\":\"Movies/Movie.MKV_5000000000\",\"IMDbID\":\"tt0111161\",\"ParentKey\":"
            "\"p1\",\"FileName\":\"Movie.MKV\",\"RuntimeConfigID\":\"cfg1\",\"Path\":\"\","
            "\"Size\":5000000000,\"Season\":2,\"Episode\":0,\"RequiredVerify\":false,"
            "\"Extension\":\".mkv\"}");

  // The shape of a new movie record: no parent, no season, no verify flag.
  m.parent_key = nullptr;
  // These three members and the null parent vanish from the text, while the empty path is still
  // written as "" and the size of 0 as 0.
  m.season = m.episode = m.required_verify = -1;
  m.size = 0;
  EXPECT_EQ(json_of(m, "k"),
            "{\"Key\":\"k\",\"IMDbID\":\"tt0111161\",\"FileName\":\"Movie.MKV\","
            "\"RuntimeConfigID\":\"cfg1\",\"Path\":\"\",\"Size\":0,\"Extension\":\".mkv\"}");
}

TEST(MediaRecordWrite, VerifyFlagAndEscaping) {
  mfile m = blank();
  // Only the exact value 1 is written as true. Other values that are not negative, such as 2,
  // become false, and a negative one omits the member.
  struct {
    int32_t rv;
    const char* text;
  } flags[] = {{1, "{\"RequiredVerify\":true}"},
               {0, "{\"RequiredVerify\":false}"},
               {2, "{\"RequiredVerify\":false}"},
               {-5, "{}"}};
  for (const auto& f : flags) {
    m.required_verify = f.rv;
    EXPECT_EQ(json_of(m, nullptr), f.text) << f.rv;
  }
  // Back to absent, so that the expected text below holds nothing but the key and the file name.
  m.required_verify = -1;

  char fn[] = "a\"b\\c\nd/\xC3\xA9\x01";
  m.file_name = fn;
  // An empty key is present and written as "", unlike the null key above, which leaves the member
  // out.
  EXPECT_EQ(json_of(m, ""), "{\"Key\":\"\",\"FileName\":\"a\\\"b\\\\c\\nd/\xC3\xA9\\u0001\"}");

  // Text that is not valid UTF-8 cannot be written.
  char bad[] = "x\xFFy";
  // The byte FF cannot occur in UTF-8. The writer refuses the whole record rather than dropping or
  // replacing the one field.
  m.file_name = bad;
  EXPECT_EQ(mfile_json(&m, "k"), nullptr);
  m.file_name = nullptr;
  // The file name is cleared first, so the key is the only bad text left and must cause the
  // refusal by itself.
  EXPECT_EQ(mfile_json(&m, bad), nullptr);
  EXPECT_EQ(mfile_json(nullptr, "k"), nullptr);
}

// One input text and the fields it must produce. A null imdb means the field must be absent, which
// differs from an expected "". An absent size reads back as 0, but an absent season, episode or
// flag reads back as -1.
struct ParseCase {
  const char* name;
  std::string text;
  const char* imdb;
  int64_t size;
  int32_t season, episode, rv;
};

TEST(MediaRecordRead, Table) {
  // A text that is not one strict JSON object yields only defaults, even if a good object comes
  // before the stray bytes. Inside a good object, a member of the wrong type or range falls back
  // alone: with Season "2" and Episode 4, the season is -1 and the episode still 4. Numbers are
  // range-checked, not cut down: 4294967298 is 2^32 + 2, which a plain cast to 32 bits would turn
  // into season 2, but the result must be -1.
  const ParseCase cases[] = {
      {"not JSON", "nope", nullptr, 0, -1, -1, -1},
      {"empty text", "", nullptr, 0, -1, -1, -1},
      {"array root", "[{\"IMDbID\":\"tt1\"}]", nullptr, 0, -1, -1, -1},
      {"string root", "\"tt1\"", nullptr, 0, -1, -1, -1},
      {"trailing bytes", "{\"IMDbID\":\"tt1\"}x", nullptr, 0, -1, -1, -1},
      {"comment", "{\"IMDbID\":\"tt1\"/*c*/}", nullptr, 0, -1, -1, -1},
      {"empty object", "{}", nullptr, 0, -1, -1, -1},
      {"imdb null", "{\"IMDbID\":null}", nullptr, 0, -1, -1, -1},
      {"imdb number", "{\"IMDbID\":7}", nullptr, 0, -1, -1, -1},
      {"imdb empty", "{\"IMDbID\":\"\"}", "", 0, -1, -1, -1},
      {"first duplicate wins", "{\"IMDbID\":\"tt1\",\"IMDbID\":\"tt2\"}", "tt1", 0, -1, -1, -1},
      {"names are case-sensitive", "{\"imdbid\":\"tt1\",\"size\":5}", nullptr, 0, -1, -1, -1},
      {"big size", "{\"Size\":5000000000}", nullptr, 5000000000LL, -1, -1, -1},
      {"negative size", "{\"Size\":-5}", nullptr, -5, -1, -1, -1},
      {"real size", "{\"Size\":1.5}", nullptr, 0, -1, -1, -1},
      {"exponent size", "{\"Size\":1e3}", nullptr, 0, -1, -1, -1},
      {"string size", "{\"Size\":\"7\"}", nullptr, 0, -1, -1, -1},
      {"size beyond int64", "{\"Size\":9223372036854775808}", nullptr, 0, -1, -1, -1},
      {"size int64 max", "{\"Size\":9223372036854775807}", nullptr, INT64_MAX, -1, -1, -1},
      {"season string", "{\"Season\":\"2\",\"Episode\":4}", nullptr, 0, -1, 4, -1},
      {"season negative", "{\"Season\":-3}", nullptr, 0, -3, -1, -1},
      {"season real", "{\"Season\":2.0}", nullptr, 0, -1, -1, -1},
      {"season beyond int32", "{\"Season\":4294967298,\"Episode\":2147483647}", nullptr, 0, -1,
       2147483647, -1},
      {"episode just beyond int32", "{\"Season\":-2147483648,\"Episode\":2147483648}", nullptr, 0,
       INT32_MIN, -1, -1},
      {"season below int32", "{\"Season\":-2147483649}", nullptr, 0, -1, -1, -1},
      {"verify true", "{\"RequiredVerify\":true}", nullptr, 0, -1, -1, 1},
      {"verify false", "{\"RequiredVerify\":false}", nullptr, 0, -1, -1, 0},
      {"verify number", "{\"RequiredVerify\":1}", nullptr, 0, -1, -1, -1},
      {"verify string", "{\"RequiredVerify\":\"true\"}", nullptr, 0, -1, -1, -1},
      {"other members ignored", "{\"X\":{\"IMDbID\":\"tt9\"},\"IMDbID\":\"tt3\",\"Size\":1}",
       "tt3", 1, -1, -1, -1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each case starts with a fresh record and releases its strings
    // before the next one.
    Parsed p(c.text);
    EXPECT_EQ(opt(p.m.imdb_id), opt(c.imdb));
    EXPECT_EQ(p.m.size, c.size);
    EXPECT_EQ(p.m.season, c.season);
    EXPECT_EQ(p.m.episode, c.episode);
    EXPECT_EQ(p.m.required_verify, c.rv);
    // No case has a FileName member, so this must be null for refused and accepted texts alike.
    EXPECT_EQ(p.m.file_name, nullptr);
  }
}

TEST(MediaRecordRead, TextsKeyAndLength) {
  Parsed p(
      "{\"Key\":\"k1\",\"FileName\":\"f\\u00e9\",\"Path\":\"\",\"Extension\":\".mkv\","
      "\"RuntimeConfigID\":\"c\",\"ParentKey\":\"pk\",\"Key\":\"k2\"}");
  EXPECT_EQ(opt(p.m.file_name), opt("f\xC3\xA9"));
  EXPECT_EQ(opt(p.m.path), opt(""));
  EXPECT_EQ(opt(p.m.extension), opt(".mkv"));
  EXPECT_EQ(opt(p.m.runtime_config_id), opt("c"));
  EXPECT_EQ(opt(p.m.parent_key), opt("pk"));
  EXPECT_EQ(opt(p.key), opt("k1"));

  // A key of the wrong type is reported as null, yet the other members are still read.
  Parsed no_key("{\"Key\":5,\"IMDbID\":\"tt1\"}");
  EXPECT_EQ(no_key.key, nullptr);
  EXPECT_EQ(opt(no_key.m.imdb_id), opt("tt1"));

  // Only len bytes are read: the text need not end there.
  const char text[] = "{\"IMDbID\":\"tt1\"}GARBAGE";
  mfile m;
  memset(&m, 0x5A, sizeof m);  // whatever it held is overwritten
  // The object is exactly 16 bytes long: two braces, eight for the quoted name, one colon and five
  // for the quoted value. Reading one byte more would meet the G and refuse the text as having
  // trailing bytes. The null last argument says that the key is not wanted.
  mfile_parse(text, 16, &m, nullptr);
  EXPECT_EQ(opt(m.imdb_id), opt("tt1"));
  mfile_free(&m);

  // Points at a literal that must never be freed. It is there to prove that the parse overwrites
  // the caller's pointer even when there is nothing to read.
  char* key = (char*)"stale";
  // A null text of length 0 gives the same defaults as a refused one: size 0 and season -1.
  mfile_parse(nullptr, 0, &m, &key);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(m.imdb_id, nullptr);
  EXPECT_EQ(m.size, 0);
  EXPECT_EQ(m.season, -1);
  mfile_free(&m);
}

TEST(MediaRecord, WrittenThenReadBack) {
  char imdb[] = "tt1", fn[] = "S01E02 \xE2\x80\x94 x.mkv", path[] = "", ext[] = ".mkv",
       cfg[] = "c", parent[] = "pk";
  // The first four columns are written and the last four are what must be read back. They differ
  // where writing loses information. In the fourth row, size -7 is not written and so reads as 0,
  // season -9 and episode -3 read as -1, and flag 2 is written as false and so reads as 0.
  struct {
    int64_t size;
    int32_t season, episode, rv;
    int64_t size_back;
    int32_t season_back, episode_back, rv_back;
  } nums[] = {
      {123, 1, 2, 1, 123, 1, 2, 1},
      {0, 0, 0, 0, 0, 0, 0, 0},
      {-1, -1, -1, -1, 0, -1, -1, -1},
      {-7, -9, -3, 2, 0, -1, -1, 0},
      {INT64_MAX, INT32_MAX, INT32_MAX, 7, INT64_MAX, INT32_MAX, INT32_MAX, 0},
  };
  for (const auto& n : nums) {
    SCOPED_TRACE(n.size);
    // The initialiser goes by field order, and the first six fields are all char*. Swapping two of
    // them in mfile would still compile but put texts into the wrong members.
    mfile m = {imdb, fn, path, ext, cfg, parent, n.size, n.season, n.episode, n.rv};
    // The JSON string is a temporary that is gone after this statement, so the checks below also
    // need the parsed record to hold its own copies of the texts.
    Parsed p(json_of(m, "the key"));
    EXPECT_EQ(opt(p.m.imdb_id), opt(imdb));
    EXPECT_EQ(opt(p.m.file_name), opt(fn));
    EXPECT_EQ(opt(p.m.path), opt(path));
    EXPECT_EQ(opt(p.m.extension), opt(ext));
    EXPECT_EQ(opt(p.m.runtime_config_id), opt(cfg));
    EXPECT_EQ(opt(p.m.parent_key), opt(parent));
    EXPECT_EQ(opt(p.key), opt("the key"));
    EXPECT_EQ(p.m.size, n.size_back);
    EXPECT_EQ(p.m.season, n.season_back);
    EXPECT_EQ(p.m.episode, n.episode_back);
    EXPECT_EQ(p.m.required_verify, n.rv_back);
  }
}

TEST(MediaRecord, SameComparesOnlyTheDecidingFields) {
  char a[] = "a", b[] = "b", e[] = "";
  // All six texts are equal, so each case can change one field and leave the rest alone.
  const mfile base = {a, a, a, a, a, a, 10, 1, 2, 0};
  // The lambdas capture nothing, because they are stored as plain function pointers. The texts
  // they may need, "b" and "", are therefore passed in. The expected result is 1 for names, path,
  // extension and parent, which may change without making the record count as different.
  struct {
    const char* what;
    void (*change)(mfile&, char* other, char* empty);
    int32_t same;
  } cases[] = {
      {"identical", [](mfile&, char*, char*) {}, 1},
      {"file_name", [](mfile& m, char* o, char*) { m.file_name = o; }, 1},
      {"path", [](mfile& m, char*, char*) { m.path = nullptr; }, 1},
      {"extension", [](mfile& m, char* o, char*) { m.extension = o; }, 1},
      {"parent_key", [](mfile& m, char*, char*) { m.parent_key = nullptr; }, 1},
      {"size", [](mfile& m, char*, char*) { m.size = 11; }, 0},
      {"imdb text", [](mfile& m, char* o, char*) { m.imdb_id = o; }, 0},
      {"imdb absent", [](mfile& m, char*, char*) { m.imdb_id = nullptr; }, 0},
      {"season", [](mfile& m, char*, char*) { m.season = -1; }, 0},
      {"episode", [](mfile& m, char*, char*) { m.episode = 3; }, 0},
      {"runtime config", [](mfile& m, char*, char* em) { m.runtime_config_id = em; }, 0},
      {"verify", [](mfile& m, char*, char*) { m.required_verify = -1; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A shallow copy that shares the text pointers of base. Each change replaces a pointer and
    // never writes through it, so base stays intact for the next case.
    mfile cur = base;
    c.change(cur, b, e);
    EXPECT_EQ(mfile_same(&base, &cur), c.same);
    // The result must not depend on which record comes first, which matters most when one text is
    // absent.
    EXPECT_EQ(mfile_same(&cur, &base), c.same);
  }
  // Absent and empty differ; two absent texts agree.
  mfile x = blank(), y = blank();
  EXPECT_EQ(mfile_same(&x, &y), 1);
  y.imdb_id = e;
  EXPECT_EQ(mfile_same(&x, &y), 0);
}

// What a scan's findings change in a stored record: the size and the
// configuration always, the id, season and episode only when the scan has
// them, the verify flag only to clear it, and nothing else.
TEST(MediaRecord, MergeTakesOnlyWhatTheScanKnows) {
  // Every field of the two records differs, so each check below can tell which side a value came
  // from.
  char s_id[] = "tt1", s_fn[] = "old.mkv", s_path[] = "p", s_ext[] = ".mkv", s_cfg[] = "c1", s_par[] = "par";
  char c_id[] = "tt2", c_fn[] = "new.mkv", c_ext[] = ".avi", c_cfg[] = "c2", empty[] = "";
  const mfile stored = {s_id, s_fn, s_path, s_ext, s_cfg, s_par, 10, 1, 2, 1};
  const mfile found = {c_id, c_fn, empty, c_ext, c_cfg, nullptr, 20, 3, 4, 0};

  mfile m = stored;
  mfile_merge_into(&m, &found);
  // These checks on char* fields compare addresses, not characters. The merge hands over the
  // pointer from the findings without copying it, so the merged record borrows texts from both
  // sources and must not be freed as if it owned them.
  EXPECT_EQ(m.imdb_id, c_id);
  EXPECT_EQ(m.runtime_config_id, c_cfg);
  EXPECT_EQ(m.size, 20);
  EXPECT_EQ(m.season, 3);
  EXPECT_EQ(m.episode, 4);
  EXPECT_EQ(m.required_verify, 0);
  EXPECT_EQ(m.file_name, s_fn);
  EXPECT_EQ(m.path, s_path);
  EXPECT_EQ(m.extension, s_ext);
  EXPECT_EQ(m.parent_key, s_par);
  // Every field that mfile_same looks at has now come from the findings, so the two agree although
  // the name, path, extension and parent still differ.
  EXPECT_EQ(mfile_same(&m, &found), 1);

  // One finding missing (or one the merge must not take) at a time; merged
  // is then compared with what the stored record must keep.
  struct {
    const char* what;
    // May alter both sides, since the case where the flag must not be set also needs a stored
    // record without one.
    void (*change)(mfile& found, mfile& stored, char* empty);
    void (*check)(const mfile& merged, const mfile& stored);
  } cases[] = {
      {"no id", [](mfile& f, mfile&, char*) { f.imdb_id = nullptr; },
       [](const mfile& m, const mfile& s) { EXPECT_EQ(m.imdb_id, s.imdb_id); }},
      {"empty id", [](mfile& f, mfile&, char* e) { f.imdb_id = e; },
       [](const mfile& m, const mfile& s) { EXPECT_EQ(m.imdb_id, s.imdb_id); }},
      {"no season or episode", [](mfile& f, mfile&, char*) { f.season = f.episode = -1; },
       [](const mfile& m, const mfile&) {
         // These are the stored values; the findings would have brought 3 and 4.
         EXPECT_EQ(m.season, 1);
         EXPECT_EQ(m.episode, 2);
       }},
      {"season 0", [](mfile& f, mfile&, char*) { f.season = 0; },
       [](const mfile& m, const mfile&) { EXPECT_EQ(m.season, 0); }},
      {"verify not cleared", [](mfile& f, mfile&, char*) { f.required_verify = -1; },
       [](const mfile& m, const mfile&) { EXPECT_EQ(m.required_verify, 1); }},
      {"verify never set", [](mfile& f, mfile& s, char*) { f.required_verify = 1, s.required_verify = -1; },
       [](const mfile& m, const mfile&) { EXPECT_EQ(m.required_verify, -1); }},
      {"no size", [](mfile& f, mfile&, char*) { f.size = -1; },
       [](const mfile& m, const mfile&) { EXPECT_EQ(m.size, -1); }},
      {"no configuration", [](mfile& f, mfile&, char*) { f.runtime_config_id = nullptr; },
       [](const mfile& m, const mfile&) { EXPECT_EQ(m.runtime_config_id, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mfile cur = found, before = stored;
    c.change(cur, before, empty);
    // The merge works on a second copy, so before still holds the unmerged values that check
    // compares with. For size and configuration even "unknown" is taken over: -1 and null replace
    // what was stored.
    mfile into = before;
    mfile_merge_into(&into, &cur);
    c.check(into, before);
  }
}

TEST(MediaRecord, FreeReleasesAndZeroes) {
  Parsed p("{\"IMDbID\":\"tt1\",\"FileName\":\"f\",\"Size\":3,\"Season\":1}");
  // The destructor of p will free this record a second time. That works only because freeing also
  // clears the pointers. The numbers become 0, not -1, so a freed record is not the same as a
  // blank one.
  mfile_free(&p.m);
  EXPECT_EQ(p.m.imdb_id, nullptr);
  EXPECT_EQ(p.m.file_name, nullptr);
  EXPECT_EQ(p.m.size, 0);
  EXPECT_EQ(p.m.season, 0);
  mfile_free(nullptr);
}

#ifdef KUMCAT_FAULT_INJECTION
// Whatever allocation fails, the writer gives the whole record or nothing,
// and the reader leaks nothing.
TEST(MediaRecord, OutOfMemoryNeverWritesAPartialRecord) {
  char imdb[] = "tt1", fn[] = "f.mkv", path[] = "", ext[] = ".mkv", cfg[] = "c";
  const mfile m = {imdb, fn, path, ext, cfg, nullptr, 42, 1, 2, 0};
  // Written before any failure is arranged, as the complete text that a successful attempt must
  // match.
  const std::string full = json_of(m, "k");
  bool succeeded = false;
  // Each round moves the failure one allocation further on until the writer gets through. The
  // limit of 200 only stops the loop if it never does, and succeeded then reports it.
  for (long k = 1; k < 200 && !succeeded; k++) {
    ku_alloc_fail_at(k);
    char* t = mfile_json(&m, "k");
    // Switched off before the result is examined, so that only the writer runs with failures.
    ku_alloc_fail_at(0);
    if (t) {
      EXPECT_EQ(std::string(t), full) << k;
      free(t);
      succeeded = true;
    }
  }
  EXPECT_TRUE(succeeded);

  for (long k = 1; k < 50; k++) {
    mfile r;
    char* key = nullptr;
    ku_alloc_fail_at(k);
    mfile_parse(full.data(), full.size(), &r, &key);
    ku_alloc_fail_at(0);
    // Runs after every round, whether the parse succeeded or not, so a failed parse must still
    // leave the record and the key in a state that can be freed. No values are checked here; a
    // leak has to be caught by a leak-checking build.
    mfile_free(&r);
    free(key);
  }
}
#endif

}  // namespace

namespace {

// The record writer produces exactly what the JSON library's own writer
// produces for the same members (compact, standard escaping, NULL for text
// that is not valid UTF-8), over random records.
char* reference_json(const mfile& m, const char* key) {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  // The library keeps the pointer and does not copy the text, so the record and the key must stay
  // alive until the document has been written.
  auto str = [&](const char* name, const char* v) {
    if (v) yyjson_mut_obj_add_str(doc, root, name, v);
  };
  auto num = [&](const char* name, int64_t v) {
    if (v >= 0) yyjson_mut_obj_add_sint(doc, root, name, v);
  };
  // Members come out in the order they are added, so these calls must follow the stored order of
  // mfile_json, with "Extension" after the numbers and the flag.
  str("Key", key);
  str("IMDbID", m.imdb_id);
  str("ParentKey", m.parent_key);
  str("FileName", m.file_name);
  str("RuntimeConfigID", m.runtime_config_id);
  str("Path", m.path);
  num("Size", m.size);
  num("Season", m.season);
  num("Episode", m.episode);
  if (m.required_verify >= 0) yyjson_mut_obj_add_bool(doc, root, "RequiredVerify", m.required_verify == 1);
  str("Extension", m.extension);
  // Flag 0 asks for compact output, leaves slashes unescaped and makes invalid UTF-8 fail with
  // null. The text is a separate allocation, so it outlives the document and the caller frees it.
  char* text = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  return text;
}

TEST(MediaRecordWriter, MatchesTheJsonLibraryWriterOnRandomRecords) {
  // A fixed seed makes every run build the same records, so a reported round number can be
  // reproduced.
  std::mt19937 rng(12345);
  static const char* const pieces[] = {"a", "Z", " ", "/", "\"", "\\", "\b", "\t", "\n", "\f", "\r", "\x01",
                                       "\x1f", "\x7f", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
                                       "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                                       "\xE0\xA0\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\x80"};
  auto text = [&](bool allow_bad) -> std::string {
    std::string s;
    int n = rng() % 6;
    for (int i = 0; i < n; ++i) {
      const char* p = pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      // Leaves out the pieces that are not valid UTF-8 by themselves. When they are allowed, two
      // of them can still join into a valid character, as C3 followed by 80 does, so the test asks
      // the reference whether a text is acceptable instead of assuming it.
      if (!allow_bad && (!strcmp(p, "\xC3") || !strcmp(p, "\xC0\x80") || !strcmp(p, "\xED\xA0\x80") ||
                         !strcmp(p, "\xF4\x90\x80\x80") || !strcmp(p, "\xFF") || !strcmp(p, "\x80")))
        continue;
      s += p;
    }
    return s;
  };
  const int64_t numbers[] = {-5, -1, 0, 1, 42, 2147483647, 5000000000LL, INT64_MAX};
  for (int round = 0; round < 20000; ++round) {
    bool allow_bad = round % 4 == 0;
    std::string t[7];
    for (auto& x : t) x = text(allow_bad);
    mfile m;
    memset(&m, 0, sizeof m);
    char* fields[6];
    // About one field in three is absent. The pointers lead into t, which is completely filled
    // before this and must not change until both writers are done.
    for (int i = 0; i < 6; ++i) fields[i] = rng() % 3 ? const_cast<char*>(t[i].c_str()) : nullptr;
    m.imdb_id = fields[0];
    m.file_name = fields[1];
    m.path = fields[2];
    m.extension = fields[3];
    m.runtime_config_id = fields[4];
    m.parent_key = fields[5];
    m.size = numbers[rng() % 8];
    // Only the first six numbers are used here because they fit in 32 bits; the last two are for
    // the size alone.
    m.season = static_cast<int32_t>(numbers[rng() % 6]);
    m.episode = static_cast<int32_t>(numbers[rng() % 6]);
    // Gives -1 to 2, which covers absent, false, true and a value above 1 that must be written as
    // false.
    m.required_verify = static_cast<int32_t>(rng() % 4) - 1;
    const char* key = rng() % 4 ? t[6].c_str() : nullptr;
    char* got = mfile_json(&m, key);
    char* want = reference_json(m, key);
    // Both writers must refuse the same records; the texts are compared only when both produced
    // one.
    ASSERT_EQ(want == nullptr, got == nullptr) << "round " << round;
    if (want) {
      ASSERT_STREQ(want, got) << "round " << round;
    }
    free(got);
    free(want);
  }
}

}  // namespace
