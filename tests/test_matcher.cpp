// Title matcher and is-movie question against a scripted host transport.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

namespace {

using Answer = kutest::ScriptedTransport::Answer;

// Status and rc keep their defaults, which the tests here rely on as a successful reply.
Answer ok_body(const std::string& body) {
  Answer a;
  a.body = body;
  return a;
}

// rc keeps its default, so the reply counts as delivered and the HTTP status decides the outcome.
// Transport failures are built by hand with a non-zero rc instead.
Answer status(long code, const std::string& body = "") {
  Answer a;
  a.status = code;
  a.body = body;
  return a;
}

// Each test starts with a scripted transport and a matcher host in place, so a lookup needs
// nothing more than an answer. A test that wants one of them missing has to call kumcat_shutdown
// first.
class Matcher : public kutest::LibraryTest {
 protected:
  kutest::ScriptedTransport t;
  void SetUp() override {
    kutest::LibraryTest::SetUp();
    t.install();
    ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://m.example"));
  }
  void answer_with(const Answer& a) {
    // The answer is captured by value, since callers pass temporaries that are gone by the time a
    // request runs. It serves each request until the next answer_with.
    t.answer = [a](const std::string&) { return a; };
  }
  // One lookup; returns the code and fills id (empty when none) and tv.
  int32_t lookup(const char* name, std::string* id, int32_t* tv) {
    // Both outputs start with values no lookup should give, a non-null pointer and 99, so a call
    // that returns without writing them is noticed.
    char* out = reinterpret_cast<char*>(1);
    *tv = 99;
    int32_t rc = ku_match_file(name, tv, &out);
    if (rc != KUMCAT_OK) {
      EXPECT_EQ(nullptr, out);
    }
    *id = out ? out : "";
    // A returned id belongs to the caller and is released with free. It has been copied by now,
    // and a null pointer after a failure is harmless to free.
    free(out);
    return rc;
  }
};

// Two rules run through the table: without a usable id the flag is -1 even when the body holds a
// valid one, and the first member of a given name decides whatever its type. So "isTVShow":null
// followed by "isTVShow":true gives -1, and "imDbId":false followed by "imDbId":"tt1" is no match.
TEST_F(Matcher, ReadsTheAnswerBody) {
  struct Row {
    std::string body;
    int32_t rc;
    const char* id;
    // 1 for true, 0 for false, -1 when the answer does not say or there is no match.
    int32_t tv;
  };
  // A hundred thousand arrays that are never closed: nesting this deep must end as an ordinary
  // no-match.
  const std::string deep(100000, '[');
  const Row rows[] = {
      {R"({"imDbId":"tt1234567","title":"Show","isTVShow":false})", KUMCAT_OK, "tt1234567", 0},
      {R"({"imDbId":"tt1234567","title":"Show","isTVShow":true})", KUMCAT_OK, "tt1234567", 1},
      {R"({"imDbId":"tt1234567"})", KUMCAT_OK, "tt1234567", -1},
      {R"({"imDbId":"tt1234567","isTVShow":"true"})", KUMCAT_OK, "tt1234567", -1},
      {R"({"isTVShow":true,"imDbId":"tt1","imDbId":"tt2","isTVShow":false})", KUMCAT_OK, "tt1", 1},
      {R"({"imDbId":""})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":null,"isTVShow":true})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":1234567})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":"\u0000tt1"})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imdbId":"tt1234567"})", KUMCAT_ERR_NO_MATCH, "", -1},
      {"[]", KUMCAT_ERR_NO_MATCH, "", -1},
      {"not json", KUMCAT_ERR_NO_MATCH, "", -1},
      {"", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":"tt12)", KUMCAT_ERR_NO_MATCH, "", -1},              // cut
      {"{\"imDbId\":\"tt\xff\"}", KUMCAT_ERR_NO_MATCH, "", -1},          // invalid UTF-8
      {R"({"imDbId":"tt1"} trailing)", KUMCAT_ERR_NO_MATCH, "", -1},
      {deep, KUMCAT_ERR_NO_MATCH, "", -1},
      // Plain answers, spaced or not, and their near misses.
      {" \t\n{ \"imDbId\" : \"tt1\" ,\r\"isTVShow\" : true } \r\n", KUMCAT_OK, "tt1", 1},
      {R"({"isTVShow":null,"imDbId":"tt1","isTVShow":true})", KUMCAT_OK, "tt1", -1},
      {R"({"imDbId":false,"imDbId":"tt1"})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":"t\"t1","n":5})", KUMCAT_OK, "t\"t1", -1},
      {"{\"imDbId\":\"tt\x7f\"}", KUMCAT_OK, "tt\x7f", -1},
      {R"({"imDbId":"tt1","x":[1,{"isTVShow":true}]})", KUMCAT_OK, "tt1", -1},
      {R"({"imDbId":"tt1",})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId" "tt1"})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":"tt1"}})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":"tt1","isTVShow":tru})", KUMCAT_ERR_NO_MATCH, "", -1},
      {R"({"imDbId":"tt1")", KUMCAT_ERR_NO_MATCH, "", -1},
      {" {} ", KUMCAT_ERR_NO_MATCH, "", -1},
  };
  for (const Row& r : rows) {
    // The same name is looked up for each row, so a result remembered from an earlier row would
    // show as a mismatch.
    answer_with(ok_body(r.body));
    std::string id;
    int32_t tv;
    // The body is cut to 80 bytes in the message because the deeply nested row is 100000 bytes
    // long.
    EXPECT_EQ(r.rc, lookup("Show", &id, &tv)) << r.body.substr(0, 80);
    EXPECT_EQ(r.id, id) << r.body.substr(0, 80);
    EXPECT_EQ(r.tv, tv) << r.body.substr(0, 80);
  }
}

// Answers put together from pieces of plain and not so plain JSON read as
// the JSON library reads them: the first "imDbId" that is a non-empty text
// (up to a NUL it holds), the first "isTVShow" that is true or false.
TEST_F(Matcher, ReadsRandomAnswersAsTheJsonLibraryDoes) {
  // The order matters, as the generator picks by index: 2 to 4 are member names and 9 to 23 are
  // values. A piece added in the middle shifts those ranges. The values include lone brackets, a
  // byte that is not UTF-8 and a raw tab, so a member-shaped run can still be invalid JSON.
  static const char* const pieces[] = {"{", "}", "\"imDbId\"", "\"isTVShow\"", "\"title\"", ":", ",", " ", "\n",
                                       "\"tt1\"", "\"\"", "\"x\\\"y\"", "\"\\u0000z\"", "true", "false", "null",
                                       "1", "-2.5", "[", "]", "\"\x7f\"", "\"\xC3\xA9\"", "\"\xFF\"", "\"a\tb\""};
  // A fixed seed, used through plain remainders and not a library distribution, gives the same
  // bodies on each platform, so a failing round can be repeated.
  std::mt19937 rng(2024);
  int plain_like = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = "{";
    const int n = rng() % 12;
    for (int i = 0; i < n; ++i) {
      // Mostly member-shaped runs, so that many answers are valid JSON.
      if (rng() % 3) {
        // Pieces are separated by commas only in this branch. A raw piece appended below gets
        // none, which is one source of broken bodies.
        body += i ? "," : "";
        body += pieces[2 + rng() % 3];
        body += ":";
        body += pieces[9 + rng() % 15];
      } else {
        body += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      }
    }
    // About one body in eight is left without this closing brace, which covers answers that were
    // cut off.
    if (rng() % 8) body += "}";
    answer_with(ok_body(body));
    std::string id;
    int32_t tv;
    const int32_t rc = lookup("Show", &id, &tv);

    std::string want_id;
    int32_t want_tv = -1;
    // Flags of 0 mean strict JSON. On a parse error the document is null, its root is null and the
    // object test is false, so the wanted result stays at no id and -1 without a separate branch.
    yyjson_doc* doc = yyjson_read(body.data(), body.size(), 0);
    yyjson_val* root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) {
      // yyjson_obj_get returns the first member of that name, and yyjson_get_str gives null if it
      // is missing or not a string. A later usable duplicate is therefore not considered.
      const char* s = yyjson_get_str(yyjson_obj_get(root, "imDbId"));
      if (s) want_id = s;
      yyjson_val* f = yyjson_obj_get(root, "isTVShow");
      if (yyjson_is_bool(f)) want_tv = yyjson_get_bool(f) ? 1 : 0;
      plain_like++;
    }
    // The document can go before the checks because want_id holds its own copy of the text.
    yyjson_doc_free(doc);
    ASSERT_EQ(want_id.empty() ? KUMCAT_ERR_NO_MATCH : KUMCAT_OK, rc) << body;
    ASSERT_EQ(want_id, id) << body;
    // The flag counts only together with an id: {"isTVShow":true} sets want_tv to 1, yet the
    // lookup must report -1.
    ASSERT_EQ(want_id.empty() ? -1 : want_tv, tv) << body;
  }
  EXPECT_GT(plain_like, 2000);  // enough of them are objects
}

// A 404 means the title is unknown. Other statuses below 500 in the table are HTTP errors, while
// 500, 503 and a transport failure all count as the matcher being down.
TEST_F(Matcher, MapsFailuresToScanDecisions) {
  struct Row {
    Answer a;
    int32_t rc;
  };
  Answer transport;
  transport.rc = 1;
  transport.err = "dns failure";
  // The 404 row carries a body that would match, which shows that the status is judged before the
  // body. The transport row has to stay last, because the error text checked after the loop comes
  // from it.
  const Row rows[] = {
      {status(404, R"({"imDbId":"tt1"})"), KUMCAT_ERR_NO_MATCH},
      {status(400), KUMCAT_ERR_HTTP},
      {status(302), KUMCAT_ERR_HTTP},
      {status(500, "error"), KUMCAT_ERR_MATCHER_DOWN},
      {status(503), KUMCAT_ERR_MATCHER_DOWN},
      {transport, KUMCAT_ERR_MATCHER_DOWN},
  };
  for (const Row& r : rows) {
    answer_with(r.a);
    std::string id;
    int32_t tv;
    EXPECT_EQ(r.rc, lookup("Show", &id, &tv)) << r.a.status;
    EXPECT_EQ(-1, tv);
  }
  EXPECT_STREQ("transport: dns failure", kumcat_last_error());
}

// The name must be percent-encoded, or the "&" in "Tom & Jerry" would end the id parameter early.
TEST_F(Matcher, BuildsTheLookupUrl) {
  answer_with(status(404));
  std::string id;
  int32_t tv;
  lookup("Tom & Jerry", &id, &tv);
  ASSERT_EQ(1u, t.urls.size());
  EXPECT_EQ("https://m.example/api/lookup?id=Tom%20%26%20Jerry&read=true&version=v2", t.urls[0]);

  // The host is used exactly as configured: a trailing slash is not trimmed, so the path begins
  // with two.
  ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://m.example/"));
  lookup("a", &id, &tv);
  EXPECT_EQ("https://m.example//api/lookup?id=a&read=true&version=v2", t.urls[1]);
}

// The URL kept for kumcat_last_url is masked wherever a credential key ends,
// in the host as configured too; an escaped name never forms one.
TEST_F(Matcher, TheRecordedLookupUrlIsMaskedWhereverAKeyEnds) {
  answer_with(status(404));
  struct Row {
    const char* host;
    const char* name;
    const char* recorded;
  } rows[] = {
      {"https://m.example", "code=1", "https://m.example/api/lookup?id=code%3D1&read=true&version=v2"},
      {"https://m.example/x?apikey=K1", "a", "https://m.example/x?apikey=***&read=true&version=v2"},
      {"https://m.example/x?zipcode=9&b=2", "a", "https://m.example/x?zipcode=***&b=2/api/lookup?id=a&read=true&version=v2"},
      {"https://m.example/x?password=", "a", "https://m.example/x?password=***&read=true&version=v2"},
      {"https://m.example/x?keep=1", "a", "https://m.example/x?keep=1/api/lookup?id=a&read=true&version=v2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host(r.host));
    std::string id;
    int32_t tv;
    lookup(r.name, &id, &tv);
    EXPECT_STREQ(r.recorded, kumcat_last_url());
  }
}

// However long the name or the id, the request carries all of it and the
// parameters after it: nothing is cut, no escape is split.
TEST_F(Matcher, LongNamesAndIdsAreSentWhole) {
  answer_with(status(404));
  std::string id;
  int32_t tv;
  struct Row {
    std::string name;
    std::string escaped;
  } rows[] = {
      {std::string(2000, 'n'), std::string(2000, 'n')},
      // "&" escapes to three bytes: the escaped name alone passes 1023 bytes.
      {std::string(400, '&'), [] {
         std::string e;
         for (int i = 0; i < 400; ++i) e += "%26";
         return e;
       }()},
      // A character whose escape would straddle byte 1023 of the URL.
      {std::string(980, 'a') + "\xC3\xA9" + std::string(30, 'b'),
       std::string(980, 'a') + "%C3%A9" + std::string(30, 'b')},
  };
  for (const Row& r : rows) {
    // Emptied for each row, so that index 0 is this row's request and the count shows that exactly
    // one was sent.
    t.urls.clear();
    EXPECT_EQ(KUMCAT_ERR_NO_MATCH, lookup(r.name.c_str(), &id, &tv));
    ASSERT_EQ(1u, t.urls.size());
    EXPECT_EQ("https://m.example/api/lookup?id=" + r.escaped + "&read=true&version=v2", t.urls[0]);
    // Nothing in these URLs is masked, so the recorded copy must equal the sent one, at full
    // length too.
    EXPECT_EQ(t.urls[0], kumcat_last_url());
  }

  t.urls.clear();
  answer_with(ok_body("true"));
  int32_t movie = 0;
  const std::string long_id = "tt" + std::string(3000, '7');
  EXPECT_EQ(KUMCAT_OK, ku_is_movie(long_id.c_str(), &movie));
  ASSERT_EQ(1u, t.urls.size());
  // This question goes to the account service and not to the matcher host set by the fixture. The
  // id is letters and digits, so escaping leaves it unchanged.
  EXPECT_EQ(std::string(KU_ACCOUNT_BASE_URL) + "/api/AAA/IsMovie?imdbId=" + long_id, t.urls[0]);
  EXPECT_EQ(1, movie);
}

TEST_F(Matcher, RefusesBeforeAnyRequest) {
  std::string id;
  int32_t tv;
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, lookup(nullptr, &id, &tv));
  EXPECT_STREQ("empty lookup name", kumcat_last_error());
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, lookup("", &id, &tv));
  // lookup preset the flag to 99, so -1 shows that even a refused call writes its output.
  EXPECT_EQ(-1, tv);

  // Shutdown drops both the transport and the matcher host. Putting back one at a time shows that
  // each is required on its own.
  kumcat_shutdown();
  t.install();  // a transport but no matcher host
  EXPECT_EQ(KUMCAT_ERR_NO_IO, lookup("Show", &id, &tv));
  EXPECT_STREQ("matcher host not set", kumcat_last_error());
  EXPECT_TRUE(t.urls.empty());

  kumcat_shutdown();  // a matcher host but no transport
  ASSERT_EQ(KUMCAT_OK, kumcat_set_matcher_host("https://m.example"));
  EXPECT_EQ(KUMCAT_ERR_NO_IO, lookup("Show", &id, &tv));
}

// The body counts as true when its first four bytes are exactly "true": "trueish" passes, while
// "True" and " true" do not. An unexpected body is not an error, it answers 0 with KUMCAT_OK.
TEST_F(Matcher, IsMovieReadsThePlainTextAnswer) {
  struct Row {
    const char* body;
    int32_t movie;
  };
  const Row rows[] = {
      {"true", 1}, {"trueish", 1}, {"false", 0}, {"True", 0},
      {" true", 0}, {"", 0},      {"tru", 0},   {"{\"isMovie\":true}", 0},
  };
  for (const Row& r : rows) {
    answer_with(ok_body(r.body));
    // Neither 0 nor 1, so a call that leaves the flag unwritten fails the check.
    int32_t movie = -7;
    EXPECT_EQ(KUMCAT_OK, ku_is_movie("tt1234567", &movie)) << r.body;
    EXPECT_EQ(r.movie, movie) << r.body;
  }
  EXPECT_EQ(std::string(KU_ACCOUNT_BASE_URL) + "/api/AAA/IsMovie?imdbId=tt1234567", t.urls.back());
}

// The flag starts at 0 and must be 1 afterwards, so a failing call writes it. A 404 is a plain
// HTTP error here, unlike in the title lookup where it means no match.
TEST_F(Matcher, IsMovieFailuresLeaveTheFlagAtOne) {
  struct Row {
    Answer a;
    int32_t rc;
  };
  Answer transport;
  transport.rc = 1;
  const Row rows[] = {
      {status(404, "true"), KUMCAT_ERR_HTTP},
      {status(301), KUMCAT_ERR_HTTP},
      {status(500), KUMCAT_ERR_MATCHER_DOWN},
      {transport, KUMCAT_ERR_MATCHER_DOWN},
  };
  for (const Row& r : rows) {
    answer_with(r.a);
    int32_t movie = 0;
    EXPECT_EQ(r.rc, ku_is_movie("tt1", &movie)) << r.a.status;
    EXPECT_EQ(1, movie);
  }
  int32_t movie = 0;
  // Taken before the refused calls, so the later comparison shows that they sent nothing.
  size_t sent = t.urls.size();
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_is_movie("", &movie));
  EXPECT_STREQ("empty imdb id", kumcat_last_error());
  EXPECT_EQ(1, movie);
  EXPECT_EQ(KUMCAT_ERR_INVALID_ARG, ku_is_movie(nullptr, &movie));
  EXPECT_EQ(sent, t.urls.size());

  // The id is escaped into the query.
  answer_with(ok_body("false"));
  // Unescaped, "&x=1" would become a parameter of its own.
  EXPECT_EQ(KUMCAT_OK, ku_is_movie("tt1&x=1", &movie));
  EXPECT_EQ(std::string(KU_ACCOUNT_BASE_URL) + "/api/AAA/IsMovie?imdbId=tt1%26x%3D1", t.urls.back());
}

#ifdef KUMCAT_FAULT_INJECTION
// Each k makes a later allocation fail, until k lies beyond what the call needs and it succeeds. A
// failed allocation must surface as KUMCAT_ERR_OOM and not be mistaken for a missing match.
TEST_F(Matcher, EveryAllocationFailureIsReported) {
  answer_with(ok_body(R"({"imDbId":"tt7","isTVShow":true})"));
  for (long k = 1; k < 200; k++) {
    char* id = nullptr;
    int32_t tv = 0;
    ku_alloc_fail_at(k);
    int32_t rc = ku_match_file("Some Show", &tv, &id);
    // Switched off straight after the call, so that the injected failure cannot carry over into
    // the next one.
    ku_alloc_fail_at(0);
    ASSERT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << k << " rc=" << rc;
    if (rc == KUMCAT_OK) {
      EXPECT_STREQ("tt7", id);
      EXPECT_EQ(1, tv);
    } else {
      EXPECT_EQ(nullptr, id);
    }
    free(id);
    int32_t movie = 0;
    ku_alloc_fail_at(k);
    rc = ku_is_movie("tt7", &movie);
    ku_alloc_fail_at(0);
    ASSERT_TRUE(rc == KUMCAT_OK || rc == KUMCAT_ERR_OOM) << k;
  }
}
#endif

}  // namespace
