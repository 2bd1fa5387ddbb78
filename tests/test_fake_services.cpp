// Simulated services: scripting and its limits, routing and decoding, fault
// answers, counters and the simulated store.
#include <gtest/gtest.h>

#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

namespace {

// Exercises the simulated HTTP transport and key-value store from two sides: raw URLs sent through
// the transport record, and the client calls that use the same transport underneath. Tests first
// register routes, is-movie entries, canned bodies or a fault, then send a request and compare the
// status, body, last error and call counters. The registered tables and counters are shared
// library state, so loops over several cases reset them before each case, and counters are read
// before further requests can move them. Strings handed out by the library are copied into
// std::string and freed at once, so the checks never hold library memory.
struct Reply {
  int32_t rc;
  long status;
  std::string body;
  std::string err;
  bool body_null;
};

// One request straight to the simulated transport.
Reply fake_request(const std::string& url) {
  // Both out pointers start at a non-null junk address, so the transport has to write them even
  // when it has nothing to return. If it left one alone, building the string below would read
  // address 1 instead of quietly passing.
  const talveros_io* io = ku_fake_io();
  char* body = reinterpret_cast<char*>(1);
  char* err = reinterpret_cast<char*>(1);
  long status = -1;
  Reply r;
  r.rc = io->http_get(io->ctx, url.c_str(), &body, &status, &err);
  r.status = status;
  // An empty body and an absent body both become "" in the copy below, so the difference is
  // recorded here while the pointer is still known.
  r.body_null = body == nullptr;
  r.body = body ? body : "";
  r.err = err ? err : "";
  // The texts are already copied, so both buffers go back to the transport that allocated them.
  // Either may be null here, which free_buf has to accept.
  io->free_buf(io->ctx, err);
  io->free_buf(io->ctx, body);
  return r;
}

// The name must arrive already escaped, because it is pasted into the query as it is. A raw '&'
// would end the id early, since the value runs up to the "&read=true" that follows.
Reply lookup_request(const std::string& escaped_name) {
  return fake_request("https://m.example/api/lookup?id=" + escaped_name + "&read=true&version=v2");
}

// Installs the simulated services and a matcher host before each test, so that client calls build
// their URLs against a known host. The ASSERTs stop a test whose setup failed before it can report
// misleading results.
class FakeServices : public kutest::LibraryTest {
 protected:
  void SetUp() override {
    kutest::LibraryTest::SetUp();
    ASSERT_EQ(KUMCAT_OK, kumcat_use_fake());
    ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://m.example"));
  }
  // Runs the client's whole lookup and returns its code. The id is handed over as a heap string
  // which is freed here, and a null id is reported as "". The flag starts at -1, so a caller can
  // tell an unwritten flag from 0 (film) and 1 (TV show).
  int32_t match(const char* name, std::string* id = nullptr, int32_t* tv = nullptr) {
    char* out = nullptr;
    int32_t flag = -1;
    int32_t rc = ku_match_file(name, &flag, &out);
    if (id) *id = out ? out : "";
    if (tv) *tv = flag;
    free(out);
    return rc;
  }
};

// Callers may keep the record's address, because repeated calls give the same one. It has no
// context and no POST function, and its free function must tolerate null, which fake_request
// relies on.
TEST_F(FakeServices, RecordIsBuiltOnceWithTheStatedShape) {
  const talveros_io* io = ku_fake_io();
  EXPECT_EQ(io, ku_fake_io());
  EXPECT_EQ(nullptr, io->ctx);
  EXPECT_NE(nullptr, io->http_get);
  EXPECT_EQ(nullptr, io->http_post);
  ASSERT_NE(nullptr, io->free_buf);
  io->free_buf(nullptr, nullptr);
}

TEST_F(FakeServices, LookupsAnswerFromTheFirstMatchingRoute) {
  EXPECT_EQ(KUMCAT_ERR_NO_MATCH, match("Nothing"));
  // One client lookup costs exactly one request, even when it finds nothing.
  EXPECT_EQ(1, ku_fake_matcher_calls());
  EXPECT_EQ(404, kumcat_last_http_code());

  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Tom & Jerry", "tt0000007", 0));
  // A second route under the same name is accepted, not refused, but the earlier one keeps
  // answering: the lookup below yields tt0000007, never tt0000008.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Tom & Jerry", "tt0000008", 200));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("Lost", "tt0411008"));
  std::string id;
  int32_t tv;
  EXPECT_EQ(KUMCAT_OK, match("Tom & Jerry", &id, &tv));
  EXPECT_EQ("tt0000007", id);
  EXPECT_EQ(0, tv);
  EXPECT_EQ(KUMCAT_OK, match("Lost", &id, &tv));
  EXPECT_EQ("tt0411008", id);
  EXPECT_EQ(1, tv);
  EXPECT_EQ(KUMCAT_ERR_NO_MATCH, match("lost"));  // names compare exactly

  // The same route asked for by raw URL: %20%26%20 decodes to " & ", so the title comes back in
  // plain form.
  Reply r = lookup_request("Tom%20%26%20Jerry");
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(R"({"imDbId":"tt0000007","title":"Tom & Jerry","isTVShow":false})", r.body);
  EXPECT_EQ(R"({"imDbId":"tt0411008","title":"Lost","isTVShow":true})", lookup_request("Lost").body);
}

// A route without an id, or with a status of its own, shows how each simulated answer turns into a
// client result code.
TEST_F(FakeServices, RoutesWithoutAnIdOrWithAStatus) {
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("NoId", nullptr, 0));
  // "*" may be registered with code 200 and no id, yet it answers as an ordinary name. "Gone",
  // listed after it, still gets its own 404 below, so "*" does not take over later routes.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("*", nullptr, 200));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Gone", nullptr, 404));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Down", "tt1", 500));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Bad", "tt1", 400));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Quote", "tt\"1", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(std::string(300, 'L').c_str(), "tt1", 0));

  EXPECT_EQ(R"({"imDbId":"","title":"NoId","isTVShow":false})", lookup_request("NoId").body);
  EXPECT_EQ(R"({"imDbId":"","title":"*","isTVShow":false})", lookup_request("%2A").body);
  // The transport answers 200 here, but the client treats an empty imDbId as no match, so a
  // successful status alone is not a hit.
  EXPECT_EQ(KUMCAT_ERR_NO_MATCH, match("NoId"));
  EXPECT_EQ(KUMCAT_ERR_NO_MATCH, match("*"));

  // A route registered with 404 answers with an empty but non-null body, unlike an unlisted name,
  // whose 404 carries a JSON document.
  Reply gone = lookup_request("Gone");
  EXPECT_EQ(404, gone.status);
  EXPECT_FALSE(gone.body_null);
  EXPECT_EQ("", gone.body);
  EXPECT_EQ(KUMCAT_ERR_NO_MATCH, match("Gone"));
  // From status 500 the client concludes that the matcher is down, while 400 is only an HTTP
  // error. The id given with such a route never reaches the caller.
  Reply down = lookup_request("Down");
  EXPECT_EQ(500, down.status);
  EXPECT_EQ("error", down.body);
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, match("Down"));
  EXPECT_EQ(KUMCAT_ERR_HTTP, match("Bad"));
  std::string id;
  EXPECT_EQ(KUMCAT_OK, match("Quote", &id));  // the id is escaped in the answer
  EXPECT_EQ("tt\"1", id);
  EXPECT_EQ(R"({"imDbId":"tt\"1","title":"Quote","isTVShow":false})", lookup_request("Quote").body);

  Reply whole = lookup_request(std::string(300, 'L'));
  EXPECT_EQ(200, whole.status);
  EXPECT_EQ(R"({"imDbId":"tt1","title":")" + std::string(300, 'L') + R"(","isTVShow":false})", whole.body);
  EXPECT_EQ(KUMCAT_OK, match(std::string(300, 'L').c_str()));
}

// The parsed answer to a lookup of name, sent escaped as the client sends it.
struct ParsedAnswer {
  long status = 0;
  // Becomes true only when the body is strict JSON with exactly three members of the expected
  // types. Otherwise the texts stay empty and tv stays -1.
  bool json = false;
  std::string imdb, title;
  int tv = -1;
};
ParsedAnswer parsed_lookup(const std::string& name) {
  char* escaped = ku_query_escape(name.c_str());
  Reply r = lookup_request(escaped);
  free(escaped);
  ParsedAnswer a;
  a.status = r.status;
  // A body that is not JSON gives a null document. The yyjson accessors and yyjson_doc_free accept
  // null, so that case passes through the checks and returns with json still false.
  yyjson_doc* doc = yyjson_read(r.body.c_str(), r.body.size(), 0);  // strict, as the client reads
  yyjson_val* root = yyjson_doc_get_root(doc);
  // The size check together with the three named members rules out any extra member in the answer.
  if (yyjson_is_obj(root) && yyjson_obj_size(root) == 3) {
    yyjson_val* id = yyjson_obj_get(root, "imDbId");
    yyjson_val* title = yyjson_obj_get(root, "title");
    yyjson_val* tv = yyjson_obj_get(root, "isTVShow");
    if (yyjson_is_str(id) && yyjson_is_str(title) && yyjson_is_bool(tv)) {
      a.json = true;
      // Copied by length, so a NUL inside the decoded text would show up as a difference instead
      // of cutting the text short.
      a.imdb.assign(yyjson_get_str(id), yyjson_get_len(id));
      a.title.assign(yyjson_get_str(title), yyjson_get_len(title));
      a.tv = yyjson_get_bool(tv) ? 1 : 0;
    }
  }
  yyjson_doc_free(doc);
  return a;
}

// Every listed route answers, whatever bytes its name and id hold: the answer
// is valid JSON and carries both texts unchanged.
TEST_F(FakeServices, AwkwardRouteNamesMatch) {
  // These names cover JSON escapes, control bytes, multi-byte UTF-8, URL delimiters and long
  // texts. "%41 stays %41" checks for a single decoding: the client must send its '%' escaped, and
  // decoding twice would turn it into "A stays A".
  const std::string kNames[] = {
      "Tom \"The Cat\" & Jerry.mkv",
      "back\\slash\\",
      "\"",
      "\\",
      "\\u0041 \\n not escapes",
      std::string("tab\tnew\nline\rcr\x01\x1f\x7f end"),
      "\xC3\x9Cmlaut Caf\xC3\xA9 2019",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.mkv",
      "\xF0\x9F\x8E\xAC clapper \xE2\x80\xA8 line separator",
      "100% + a&b=c ?x=/y#z",
      "id=inner&read=false",
      "%41 stays %41",
      std::string(211, 'L'),
      std::string(300, 'q') + "\"",
      std::string(600, 'z'),
      std::string(100, '"') + std::string(100, '\\'),
  };
  // Holds a quote, a backslash, a control byte and a two-byte character. The space before the 9 is
  // needed because a \x escape takes every hex digit after it, so "\xA99" would be read as one
  // value.
  const char* const kId = "tt\"\\\x01\xC3\xA9 9";
  for (const std::string& name : kNames) {
    // Without this, routes from earlier names would remain listed, and a wrong match among them
    // could go unnoticed.
    ku_fake_reset();
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(name.c_str(), kId, 0));
    // A TV route whose name is one byte longer. With the unlisted name + "?" below, it shows that
    // a name must match to its last byte: the bare name gives flag 0, the "!" name gives 1 and the
    // "?" name gives nothing.
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow((name + "!").c_str(), kId));
    ParsedAnswer a = parsed_lookup(name);
    EXPECT_EQ(200, a.status) << name;
    ASSERT_TRUE(a.json) << name;
    EXPECT_EQ(kId, a.imdb) << name;
    EXPECT_EQ(name, a.title) << name;
    EXPECT_EQ(0, a.tv) << name;
    std::string id;
    int32_t tv = -1;
    EXPECT_EQ(KUMCAT_OK, match(name.c_str(), &id, &tv)) << name;
    EXPECT_EQ(kId, id) << name;
    EXPECT_EQ(0, tv) << name;
    EXPECT_EQ(KUMCAT_OK, match((name + "!").c_str(), &id, &tv)) << name;
    EXPECT_EQ(kId, id) << name;
    EXPECT_EQ(1, tv) << name;
    EXPECT_EQ(KUMCAT_ERR_NO_MATCH, match((name + "?").c_str())) << name;
  }
}

// Texts that are not valid UTF-8 cannot stand in JSON as they are: the answer
// stays valid JSON, with U+FFFD for each invalid byte, and a listed name still
// matches.
TEST_F(FakeServices, RoutesThatAreNotUtf8StillAnswer) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Row {
    std::string name;
    std::string title;  // as the answer carries it
  };
  // One replacement stands for each bad byte, not for each bad sequence: the overlong pair C0 AF
  // gives two, the encoded surrogate ED A0 80 gives three, and the cut-off C3 gives one. The valid
  // C3 A9 in the last row stays as it is.
  const Row rows[] = {
      {"\xFF", kReplacement},
      {"Caf\xC3", "Caf" + kReplacement},
      {"\xC0\xAF over", kReplacement + kReplacement + " over"},
      {"\xED\xA0\x80 surrogate", kReplacement + kReplacement + kReplacement + " surrogate"},
      {"\xC3\xA9 then \x80", "\xC3\xA9 then " + kReplacement},
  };
  for (const Row& r : rows) {
    ku_fake_reset();
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(r.name.c_str(), "tt42", 0));
    ParsedAnswer a = parsed_lookup(r.name);
    EXPECT_EQ(200, a.status) << r.name;
    ASSERT_TRUE(a.json) << r.name;
    EXPECT_EQ("tt42", a.imdb) << r.name;
    EXPECT_EQ(r.title, a.title) << r.name;
    std::string id;
    // Matching works on the registered bytes, and the replacement affects only the text in the
    // answer. Were it applied before comparing, different broken names could answer for one
    // another.
    EXPECT_EQ(KUMCAT_OK, match(r.name.c_str(), &id)) << r.name;
    EXPECT_EQ("tt42", id) << r.name;
  }
  // An id that is not UTF-8 comes back with the replacement too.
  ku_fake_reset();
  // The literal is split because "\xFF1" would be read as a single hex escape.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Caf\xC3\xA9", "tt\xFF" "1", 0));
  std::string id;
  EXPECT_EQ(KUMCAT_OK, match("Caf\xC3\xA9", &id));
  EXPECT_EQ("tt" + kReplacement + "1", id);
}

// Route names have no length limit, and neither has the lookup value.
TEST_F(FakeServices, RouteNamesOfAnyLengthMatch) {
  // A name of 1048576 bytes, with characters that need escaping early, far inside and at the very
  // end, so that a cut or a missed escape at any of those places changes the result.
  std::string huge(1 << 20, 'n');
  huge[1000] = '"';
  huge[200000] = '\\';
  huge[(1 << 20) - 1] = '&';
  // The name without its last byte is listed first. If long names were cut or compared by prefix,
  // this route would win and the full name would get tt2 instead of tt1.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(huge.substr(0, huge.size() - 1).c_str(), "tt2", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(huge.c_str(), "tt1", 0));
  ParsedAnswer a = parsed_lookup(huge);
  EXPECT_EQ(200, a.status);
  ASSERT_TRUE(a.json);
  EXPECT_EQ("tt1", a.imdb);
  EXPECT_EQ(huge, a.title);
  EXPECT_EQ("tt2", parsed_lookup(huge.substr(0, huge.size() - 1)).imdb);
  EXPECT_EQ(404, parsed_lookup(huge.substr(0, huge.size() - 2)).status);
}

// Without an id, a route is accepted for code 0 and for error codes from 400 up, while 399, 302,
// 200 and -1 are refused. The exact name "*" is exempt from this, but "**" is not.
TEST_F(FakeServices, RegistrationRefusals) {
  struct Row {
    const char* name;
    const char* id;
    int32_t code;
    int32_t rc;
  };
  const Row rows[] = {
      {"a", nullptr, 404, KUMCAT_OK},
      {"a", nullptr, 400, KUMCAT_OK},
      {"a", nullptr, 0, KUMCAT_OK},
      {"", "tt1", 0, KUMCAT_OK},
      {"*", nullptr, 302, KUMCAT_OK},
      {"*", nullptr, 200, KUMCAT_OK},
      {"a", nullptr, 302, KUMCAT_ERR_INVALID_ARG},
      {"a", nullptr, 200, KUMCAT_ERR_INVALID_ARG},
      {"a", nullptr, -1, KUMCAT_ERR_INVALID_ARG},
      {"**", nullptr, 399, KUMCAT_ERR_INVALID_ARG},
  };
  for (const Row& r : rows) {
    // Presetting the error to "-" shows that an accepted registration leaves the last error
    // untouched, and that a refused one really writes it.
    ku_set_error("-");
    EXPECT_EQ(r.rc, ku_fake_set_matcher(r.name, r.id, r.code)) << r.name << " " << r.code;
    EXPECT_STREQ(r.rc ? "success route needs an imdb id" : "-", kumcat_last_error()) << r.code;
  }
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_set_matcher(nullptr, "tt1", 0));
  EXPECT_STREQ("null name", kumcat_last_error());
  // The cast is needed because a bare nullptr and "" have different types, so no common element
  // type could be deduced for the list. Unlike the matcher setter, which takes an empty name,
  // these two setters refuse empty as well as null.
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    ku_set_error("-");
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_set_tvshow(bad, "tt1"));
    EXPECT_STREQ("null name", kumcat_last_error());
    ku_set_error("-");
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_set_ismovie(bad, 1));
    EXPECT_STREQ("null imdb id", kumcat_last_error());
  }
  // A TV route without an id answers with an empty one.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("TvNoId", nullptr));
  EXPECT_EQ(R"({"imDbId":"","title":"TvNoId","isTVShow":true})", lookup_request("TvNoId").body);
}

// Matcher and TV routes share one table: 255 of the first kind and 1 of the second fill its 256
// places. Is-movie entries have 256 places of their own.
TEST_F(FakeServices, TablesHold256EntriesUntilReset) {
  for (int i = 0; i < 255; i++) ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(("n" + std::to_string(i)).c_str(), "tt1", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_tvshow("last", "tt2"));
  // Both registrations run before the loop body starts, so both passes read the error text that
  // the second call left.
  for (int32_t rc : {ku_fake_set_matcher("x", "tt1", 0), ku_fake_set_tvshow("x", "tt1")}) {
    EXPECT_EQ(KUMCAT_ERR_OOM, rc);
    EXPECT_STREQ("route table full", kumcat_last_error());
  }
  for (int i = 0; i < 256; i++) ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie(("tt" + std::to_string(i)).c_str(), 0));
  EXPECT_EQ(KUMCAT_ERR_OOM, ku_fake_set_ismovie("tt999", 1));
  EXPECT_STREQ("is-movie table full", kumcat_last_error());

  ku_fake_reset();
  EXPECT_EQ(KUMCAT_OK, ku_fake_set_matcher("x", "tt1", 0));
  EXPECT_EQ(KUMCAT_OK, ku_fake_set_ismovie("tt999", 1));
}

TEST_F(FakeServices, DecodesTheLookupName) {
  struct Row {
    const char* query;
    const char* route;  // the name that must answer
  };
  // In "%4G" the first digit counts and the invalid second one is taken as 0, so all three
  // characters become 0x40, "@". If the first digit is invalid, or the escape is cut short, the
  // text stays as written. '+' is not turned into a space.
  const Row rows[] = {
      {"a%20b", "a b"},  {"%4a%4A", "JJ"}, {"%4G", "@"},      {"%G1", "%G1"}, {"ab%4", "ab%4"},
      {"ab%", "ab%"},    {"a+b", "a+b"},   {"%2B%26", "+&"},  {"%C3%A9", "\xC3\xA9"},
  };
  for (const Row& r : rows) {
    ku_fake_reset();
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(r.route, "tt1", 0));
    EXPECT_EQ(200, lookup_request(r.query).status) << r.query;
  }
  // A decoded NUL is part of the name: "a%00b" is not "a".
  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("a", "tt1", 0));
  EXPECT_EQ(404, lookup_request("a%00b").status);
  // No "id=" at all: the empty name.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("", "tt2", 0));
  EXPECT_EQ(200, fake_request("https://m.example/other").status);
  // The whole value is decoded, however long: a route for its first 511
  // bytes does not answer it, and a '%' escape at its very end is decoded.
  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher(std::string(511, 'z').c_str(), "tt3", 0));
  EXPECT_EQ(404, lookup_request(std::string(600, 'z')).status);
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher((std::string(600, 'z') + "\"").c_str(), "tt4", 0));
  EXPECT_EQ(200, lookup_request(std::string(600, 'z') + "%22").status);
  // Here the closing escape is incomplete and stays as the text "%2", so the name differs from the
  // listed one, which ends in a quote.
  EXPECT_EQ(404, lookup_request(std::string(600, 'z') + "%2").status);
}

TEST_F(FakeServices, NotFoundBodyIsAProblemDocument) {
  Reply r = lookup_request("unknown");
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(404, r.status);
  yyjson_doc* doc = yyjson_read(r.body.c_str(), r.body.size(), 0);
  ASSERT_NE(nullptr, doc) << r.body;
  yyjson_val* root = yyjson_doc_get_root(doc);
  // Must be an ASSERT, because the loop below indexes a three-element array with the member
  // number. The loop also fixes the order of the members.
  ASSERT_EQ(3u, yyjson_obj_size(root));
  size_t idx, max;
  yyjson_val *k, *v;
  const char* names[] = {"type", "title", "status"};
  yyjson_obj_foreach(root, idx, max, k, v) EXPECT_STREQ(names[idx], yyjson_get_str(k));
  EXPECT_NE(nullptr, strstr(yyjson_get_str(yyjson_obj_get(root, "type")), "rfc9110"));
  EXPECT_STREQ("Not Found", yyjson_get_str(yyjson_obj_get(root, "title")));
  EXPECT_EQ(404, yyjson_get_int(yyjson_obj_get(root, "status")));
  yyjson_doc_free(doc);
  // The is-movie request for an unknown id shares this not-found body with the lookup.
  EXPECT_EQ(r.body, fake_request("https://a/api/AAA/IsMovie?imdbId=x1").body);
}

TEST_F(FakeServices, IsMovieAnswers) {
  int32_t movie = -1;
  // An unlisted id that begins with "tt" is answered as a film, while x1 gets a 404.
  EXPECT_EQ(KUMCAT_OK, ku_is_movie("tt0133093", &movie));
  EXPECT_EQ(1, movie);
  EXPECT_EQ(KUMCAT_ERR_HTTP, ku_is_movie("x1", &movie));
  EXPECT_EQ(404, kumcat_last_http_code());

  ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie("tt5", 0));
  // As with routes, the first entry for an id wins, so tt5 stays 0. Any non-zero value, such as
  // the 7 below, is reported as 1.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie("tt5", 1));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie("x1", 7));
  EXPECT_EQ(KUMCAT_OK, ku_is_movie("tt5", &movie));
  EXPECT_EQ(0, movie);
  EXPECT_EQ(KUMCAT_OK, ku_is_movie("x1", &movie));
  EXPECT_EQ(1, movie);

  // The id runs to the next '&', "imdbId=" before "ids=", and is decoded
  // as the lookup name is (the client sends it escaped).
  EXPECT_EQ("false", fake_request("https://a/api/AAA/GetMovieBasics?ids=tt5&x=1").body);
  // "zz" is not listed and would give a 404, so "false" proves that imdbId was used although it
  // comes second in the query.
  EXPECT_EQ("false", fake_request("https://a/api/AAA/GetMovieBasics?ids=zz&imdbId=tt5").body);
  EXPECT_EQ("false", fake_request("https://a/api/AAA/IsMovie?imdbId=tt%35").body);
  // %74 is 't', so the id becomes "tt9". That it gets the default "true" shows that the "tt" test
  // looks at the decoded id.
  EXPECT_EQ("true", fake_request("https://a/api/AAA/IsMovie?imdbId=%74t9").body);
  EXPECT_EQ(404, fake_request("https://a/api/AAA/IsMovie?imdbId=t").status);
  // Listed ids longer than 63 bytes and ids with any bytes answer; an entry
  // for the first 63 bytes of a longer id does not.
  const std::string odd_ids[] = {"x" + std::string(62, '1') + "999", std::string(300, 'y'), "tt\"7\\",
                                 "tt 1&2=3", "id\x01\xC3\xA9"};
  for (const std::string& odd : odd_ids) {
    ku_fake_reset();
    // The 63-byte prefix is listed first with the opposite answer. A comparison limited to 63
    // bytes would hit it and report 1 instead of 0.
    if (odd.size() > 63) {
      ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie(odd.substr(0, 63).c_str(), 1));
    }
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_ismovie(odd.c_str(), 0));
    movie = -1;
    EXPECT_EQ(KUMCAT_OK, ku_is_movie(odd.c_str(), &movie)) << odd;
    EXPECT_EQ(0, movie) << odd;
  }
}

// Any non-empty fault text of up to 255 bytes is accepted when set, and its meaning is decided
// when a request comes in. Leading blanks and a plus sign are allowed, as in " +503", but trailing
// blanks, zero, negative and overflowing numbers count as unknown faults.
TEST_F(FakeServices, FaultsAnswerEveryRequestBeforeRouting) {
  struct Row {
    const char* fault;
    int32_t match_rc;
    long status;
    const char* error;  // last error after the lookup, or nullptr for unchanged
  };
  const Row rows[] = {
      {"transport", KUMCAT_ERR_MATCHER_DOWN, 200, "transport: fake transport failure"},
      {"abc", KUMCAT_ERR_MATCHER_DOWN, 200, "transport: fake unknown fault"},
      {"0", KUMCAT_ERR_MATCHER_DOWN, 200, "transport: fake unknown fault"},
      {"-5", KUMCAT_ERR_MATCHER_DOWN, 200, "transport: fake unknown fault"},
      {"503 ", KUMCAT_ERR_MATCHER_DOWN, 200, "transport: fake unknown fault"},
      {"99999999999999999999999", KUMCAT_ERR_MATCHER_DOWN, 200, "transport: fake unknown fault"},
      {"500", KUMCAT_ERR_MATCHER_DOWN, 500, nullptr},
      {" +503", KUMCAT_ERR_MATCHER_DOWN, 503, nullptr},
      {"404", KUMCAT_ERR_NO_MATCH, 404, nullptr},
      {"200", KUMCAT_ERR_NO_MATCH, 200, nullptr},  // body "error" is no JSON
  };
  for (const Row& r : rows) {
    ku_fake_reset();
    // A route that would succeed is listed on purpose, so any result other than a hit shows that
    // the fault is answered first.
    ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Show", "tt1", 0));
    ASSERT_EQ(KUMCAT_OK, ku_fake_fail_matcher(r.fault));
    ku_set_error("-");
    EXPECT_EQ(r.match_rc, match("Show")) << r.fault;
    EXPECT_EQ(r.status, kumcat_last_http_code()) << r.fault;
    EXPECT_STREQ(r.error ? r.error : "-", kumcat_last_error()) << r.fault;
    // The message is answered by the fault too, so the queue counter stays.
    ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential("q"));
    ku_notify_scan_complete("u", "c");
    EXPECT_EQ(0, ku_fake_queue_calls()) << r.fault;
    // The matcher counter counts each request that reaches the transport, here the lookup and the
    // queue message, even though the fault answers both.
    EXPECT_EQ(2, ku_fake_matcher_calls()) << r.fault;
  }
  // Media-index requests see the transport failure unchanged.
  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, ku_fake_fail_matcher("transport"));
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_corrections_load());
  EXPECT_EQ(KUMCAT_ERR_TRANSPORT, ku_find_indexed("u", "c"));
  int32_t movie;
  // The same transport failure is passed on unchanged by the two index calls above, but becomes
  // "matcher down" in the is-movie call.
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, ku_is_movie("tt1", &movie));
  ku_matcher_state_reset();

  for (const std::string& bad : {std::string(), std::string(256, '5')}) {
    EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_fail_matcher(bad.c_str()));
    EXPECT_STREQ("fault must be \"transport\" or an HTTP code string", kumcat_last_error());
  }
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_fail_matcher(nullptr));
  // 255 bytes is the longest text taken, against the 256 refused above.
  EXPECT_EQ(KUMCAT_OK, ku_fake_fail_matcher(std::string(255, 'x').c_str()));
}

TEST_F(FakeServices, CannedMediaIndexBodies) {
  EXPECT_EQ("{}", fake_request("https://mi/api/MediaIndex/Corrections").body);
  EXPECT_EQ("[]", fake_request("https://mi/api/MediaIndex/Find?userId=u").body);

  ASSERT_EQ(KUMCAT_OK, ku_fake_set_corrections(R"({"42":"tt42"})"));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_indexed(R"(["k_1"])"));
  ASSERT_EQ(KUMCAT_OK, ku_corrections_load());
  EXPECT_STREQ("tt42", ku_corrections_get("42"));
  ASSERT_EQ(KUMCAT_OK, ku_find_indexed("u", "c"));
  EXPECT_EQ(1, ku_indexed_has("k_1"));
  ku_matcher_state_reset();

  // The setter checks length but not syntax. The broken text is noticed only when the client
  // parses the answer, which it reports as an HTTP error.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_corrections("not json at all"));
  EXPECT_EQ(KUMCAT_ERR_HTTP, ku_corrections_load());
  // An empty text is accepted and brings back the default body.
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_corrections(""));
  EXPECT_EQ("{}", fake_request("https://mi/api/MediaIndex/Corrections").body);

  // The longest body taken is 8191 bytes. One byte more is refused, and a refusal leaves the body
  // set before in place, as the last check shows.
  const std::string fits(8191, ' '), too_long(8192, ' ');
  EXPECT_EQ(KUMCAT_OK, ku_fake_set_corrections(fits.c_str()));
  EXPECT_EQ(KUMCAT_OK, ku_fake_set_indexed(fits.c_str()));
  EXPECT_EQ(fits, fake_request("https://mi/api/MediaIndex/Find?x").body);
  ku_set_error("-");
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_set_corrections(too_long.c_str()));
  EXPECT_STREQ("corrections JSON too long or null", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_set_corrections(nullptr));
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_set_indexed(too_long.c_str()));
  EXPECT_STREQ("indexed JSON too long or null", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_set_indexed(nullptr));
  EXPECT_EQ(fits, fake_request("https://mi/api/MediaIndex/Corrections").body);
}

TEST_F(FakeServices, RoutingOrderAndCounters) {
  // The first listed substring decides, whatever else the URL holds.
  EXPECT_EQ("true", fake_request("https://a/api/AAA/IsMovie?imdbId=tt1&/api/MediaIndex/Corrections").body);
  // Corrections is tested before Find, and the is-movie path before Corrections, so a URL that
  // holds two of these paths has one definite answer.
  EXPECT_EQ("{}", fake_request("https://a/api/MediaIndex/Corrections?/api/MediaIndex/Find?").body);
  Reply q = fake_request("https://a/api/AAA/SendMessageQueue?queue=x&value=1&password=p");
  EXPECT_EQ(200, q.status);
  EXPECT_EQ("", q.body);
  EXPECT_EQ(1, ku_fake_queue_calls());
  // A queue message adds to both counters, so three requests of different kinds give a matcher
  // count of 3 and a queue count of 1.
  EXPECT_EQ(3, ku_fake_matcher_calls());

  ASSERT_EQ(KUMCAT_OK, kumcat_set_queue_credential("q"));
  ASSERT_EQ(KUMCAT_OK, ku_notify_scan_complete("u", "c"));
  EXPECT_EQ(2, ku_fake_queue_calls());
  EXPECT_EQ(4, ku_fake_matcher_calls());
}

// The counter kinds are 0 for reads, 1 for writes and 2 for searches, and other numbers give -1.
// Here a read returns 0 when it finds the key and 1 when it does not.
TEST_F(FakeServices, SimulatedStore) {
  EXPECT_EQ(-1, ku_fake_vault_calls(3));
  EXPECT_EQ(-1, ku_fake_vault_calls(-1));
  EXPECT_EQ(0, ku_fake_vault_seed("k", "v1"));
  // Seeding an existing key replaces its value but still counts as a write. The null value below
  // is stored as an empty text, so its key exists.
  EXPECT_EQ(0, ku_fake_vault_seed("k", "v2"));
  EXPECT_EQ(0, ku_fake_vault_seed("kk", nullptr));
  EXPECT_EQ(3, ku_fake_vault_calls(1));
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_fake_vault_seed(nullptr, "v"));
  EXPECT_STREQ("null key", kumcat_last_error());

  char* v = nullptr;
  EXPECT_EQ(0, ku_fake_kv_get("k", &v));
  EXPECT_STREQ("v2", v);
  free(v);
  EXPECT_EQ(0, ku_fake_kv_get("kk", &v));
  EXPECT_STREQ("", v);
  free(v);
  // A missing key is not an error: the call returns 1, sets the output to null and still counts as
  // a read.
  EXPECT_EQ(1, ku_fake_kv_get("missing", &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(3, ku_fake_vault_calls(0));

  char** keys = nullptr;
  // Starts at 9 to show that a search without hits writes the count as 0 as well as clearing the
  // array pointer.
  size_t n = 9;
  EXPECT_EQ(0, ku_fake_kv_search("none", &keys, &n));
  EXPECT_EQ(nullptr, keys);
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0, ku_fake_kv_search("k", &keys, &n));
  ASSERT_EQ(2u, n);
  EXPECT_STREQ("k", keys[0]);
  EXPECT_STREQ("kk", keys[1]);
  // The caller owns each key and also the array, so both levels must be freed, the keys first.
  for (size_t i = 0; i < n; i++) free(keys[i]);
  free(keys);
  EXPECT_EQ(2, ku_fake_vault_calls(2));

  // 4096 keys: a new key is refused, an existing one still replaced.
  for (int i = 2; i < 4096; i++) ASSERT_EQ(0, ku_fake_vault_seed(("key" + std::to_string(i)).c_str(), "x"));
  EXPECT_EQ(-1, ku_fake_vault_seed("one-more", "x"));
  EXPECT_EQ(0, ku_fake_vault_seed("k", "v3"));
}

TEST_F(FakeServices, ShutdownClearsEverything) {
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("Show", "tt1", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_corrections(R"({"1":"tt1"})"));
  ASSERT_EQ(KUMCAT_OK, ku_fake_fail_matcher("503"));
  ASSERT_EQ(0, ku_fake_vault_seed("k", "v"));
  // Raises the matcher counter, so that the zero read after the shutdown means something.
  EXPECT_EQ(KUMCAT_ERR_MATCHER_DOWN, match("Show"));
  kumcat_shutdown();
  // Counters are read before the requests and the store read below, which would raise them again.
  EXPECT_EQ(0, ku_fake_matcher_calls());
  EXPECT_EQ(0, ku_fake_queue_calls());
  for (int kind = 0; kind < 3; kind++) EXPECT_EQ(0, ku_fake_vault_calls(kind));
  // A 404 shows that both the route and the fault are gone: a remaining fault would give 503, a
  // remaining route 200.
  EXPECT_EQ(404, lookup_request("Show").status);
  EXPECT_EQ("{}", fake_request("https://mi/api/MediaIndex/Corrections").body);
  char* v = nullptr;
  EXPECT_EQ(1, ku_fake_kv_get("k", &v));
}

#ifdef KUMCAT_FAULT_INJECTION
TEST_F(FakeServices, FailedCopiesLeaveTheTablesAsTheyWere) {
  for (long k = 1; k <= 3; k++) {
    ku_fake_reset();
    ku_set_error("-");
    // Makes the k-th allocation from here on fail, so successive rounds hit different copies
    // within the four registrations.
    ku_alloc_fail_at(k);
    int32_t a = ku_fake_set_matcher("A", "tt1", 0);
    int32_t b = ku_fake_set_tvshow("B", "tt2");
    int32_t c = ku_fake_set_ismovie("tt3", 0);
    int32_t d = ku_fake_vault_seed("k", "v");
    // Turned off before checking, since the requests below allocate too and could fail for a
    // reason of their own.
    ku_alloc_fail_at(0);
    // A failed copy is reported as such.
    const bool failed = a != KUMCAT_OK || b != KUMCAT_OK || c != KUMCAT_OK;
    for (int32_t rc : {a, b, c}) EXPECT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << k;
    EXPECT_STREQ(failed ? "out of memory" : "-", kumcat_last_error()) << k;
    EXPECT_EQ(a == KUMCAT_OK ? 200 : 404, lookup_request("A").status) << k;
    EXPECT_EQ(b == KUMCAT_OK ? 200 : 404, lookup_request("B").status) << k;
    // If the entry was not stored, tt3 falls back to the default for "tt" ids, so "true" here
    // means that the table was left without it.
    EXPECT_EQ(c == KUMCAT_OK ? "false" : "true", fake_request("https://a/api/AAA/IsMovie?imdbId=tt3").body);
    char* v = nullptr;
    EXPECT_EQ(d == 0 ? 0 : 1, ku_fake_kv_get("k", &v)) << k;
    free(v);
  }
  // A reply that cannot be copied or written is a transport failure, never
  // a crash; the lookup answers of plain and of non-UTF-8 routes included.
  ku_fake_reset();
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("A \"B\"", "tt1", 0));
  ASSERT_EQ(KUMCAT_OK, ku_fake_set_matcher("\xFF", "tt2", 0));
  for (const char* url : {"https://mi/api/MediaIndex/Corrections", "https://m/api/lookup?id=A%20%22B%22&x",
                          "https://m/api/lookup?id=%FF"}) {
    for (long k = 1; k <= 4; k++) {
      ku_alloc_fail_at(k);
      Reply r = fake_request(url);
      ku_alloc_fail_at(0);
      // A failing allocation may give only a complete answer or -1 with a null body. Success is
      // allowed because a request may need fewer than k allocations.
      EXPECT_TRUE(r.rc == 0 || (r.rc == -1 && r.body_null)) << url << " " << k;
      // A lookup that reports success under a failed allocation must still deliver a whole JSON
      // object, not a body cut off midway.
      if (r.rc == 0 && strstr(url, "lookup")) {
        yyjson_doc* doc = yyjson_read(r.body.c_str(), r.body.size(), 0);
        EXPECT_TRUE(yyjson_is_obj(yyjson_doc_get_root(doc))) << url << " " << k << " " << r.body;
        yyjson_doc_free(doc);
      }
    }
  }
}
#endif

}  // namespace
