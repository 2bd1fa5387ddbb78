// The growable buffer, query escaping and credential masking.
#include <stdlib.h>

#include <string>

#include "scan/ku_scan.h"
#include "service/ku_service.h"
#include "test_support.h"

namespace {

// The text is copied before the buffer is freed, so callers can pass a fresh library result
// straight in. A null pointer becomes "<null>", which keeps it distinct from an empty result.
std::string take(char* p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}

TEST(Kubuf, AddingNothingResetsAndAllocatesSmall) {
  kubuf b = {nullptr, 0, 0};
  ASSERT_EQ(0, ku_buf_add(&b, nullptr, 0));
  EXPECT_EQ(8u, b.cap);
  EXPECT_STREQ("", b.p);
  ASSERT_EQ(0, ku_buf_adds(&b, "abc"));
  EXPECT_STREQ("abc", b.p);
  char* storage = b.p;
  // A zero length empties the buffer even when the source is not null, but the storage stays for
  // reuse.
  ASSERT_EQ(0, ku_buf_add(&b, "zzz", 0));
  EXPECT_STREQ("", b.p);
  EXPECT_EQ(0u, b.n);
  EXPECT_EQ(storage, b.p);
  ku_buf_free(&b);
  EXPECT_EQ(nullptr, b.p);
  EXPECT_EQ(0u, b.cap);
  ku_buf_free(nullptr);
  EXPECT_EQ(-1, ku_buf_add(nullptr, "a", 1));
}

TEST(Kubuf, GrowsGeometricallyAndKeepsEmbeddedNul) {
  kubuf b = {nullptr, 0, 0};
  ASSERT_EQ(0, ku_buf_add(&b, "0123456789", 10));
  EXPECT_EQ(256u, b.cap);
  std::string more(290, 'm');
  ASSERT_EQ(0, ku_buf_add(&b, more.data(), more.size()));
  // 10 + 290 bytes plus the terminator need 301, which 256 cannot hold, so the capacity doubles
  // once.
  EXPECT_EQ(512u, b.cap);
  EXPECT_EQ(300u, b.n);
  EXPECT_EQ('\0', b.p[300]);
  // The explicit length counts the zero byte: 300 + 3 gives 303, with 'b' at index 302.
  ASSERT_EQ(0, ku_buf_add(&b, "a\0b", 3));
  EXPECT_EQ(303u, b.n);
  EXPECT_EQ('b', b.p[302]);
  ku_buf_free(&b);
}

TEST(Strdup, CopiesAndToleratesNull) {
  EXPECT_EQ(nullptr, ku_strdup(nullptr));
  EXPECT_EQ("hello", take(ku_strdup("hello")));
}

TEST(QueryEscape, Cases) {
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"a b+c/d", "a%20b%2Bc%2Fd"},
      {"~._-", "~._-"},
      {"\xC3\xA9", "%C3%A9"},
      {"&=%?#", "%26%3D%25%3F%23"},
      {"", ""},
      {"AZaz09", "AZaz09"},
  };
  for (auto& r : rows) EXPECT_EQ(r.out, take(ku_query_escape(r.in))) << r.in;
  EXPECT_EQ(nullptr, ku_query_escape(nullptr));
}

// Names match by their ending, so "zipcode=" is masked through "code=". The mask replaces
// everything up to the next '&' or the end, fragment and further '=' included, and an empty value
// is masked too.
TEST(RedactUrl, Cases) {
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"https://h/api?x=1&y=2", "https://h/api?x=1&y=2"},
      {"https://h/q?password=s3cr3t&queue=a", "https://h/q?password=***&queue=a"},
      {"https://h/q?apikey=K1&a=b&code=C2", "https://h/q?apikey=***&a=b&code=***"},
      {"https://h/q?a=b&password=tail#frag", "https://h/q?a=b&password=***"},
      {"https://h/q?zipcode=12345&x=1", "https://h/q?zipcode=***&x=1"},
      {"https://h/q?password=a=b=c&n=1", "https://h/q?password=***&n=1"},
      {"https://h/password=p/x?api_key=z", "https://h/password=***"},
      {"https://h/q?api_key=z&code=&n", "https://h/q?api_key=***&code=***&n"},
      {"", ""},
  };
  for (auto& r : rows) EXPECT_EQ(r.out, take(ku_redact_url(r.in))) << r.in;
  // Unlike ku_query_escape, null input gives an allocated empty string; a null result would show
  // as "<null>" here.
  EXPECT_EQ("", take(ku_redact_url(nullptr)));
}

}  // namespace
