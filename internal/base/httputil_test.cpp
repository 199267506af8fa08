/*
 * Checks the shared HTTP helpers through their public calls: header lookup and replacement, reason
 * phrases, the three date forms the parser accepts, percent-encoding both ways, and the lenient
 * query parse with its sorted encode. Each test builds its own values, so they can run in any
 * order.
 */
#include "internal/base/httputil.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

using namespace std::chrono;

TEST(HttpHeaders, NamesIgnoreCaseAndOrderAndRepeatsAreKept) {
  HttpHeaders h;
  h.Add("X-One", "1");
  h.Add("content-type", "text/plain");
  h.Add("x-one", "2");
  // Get gives the first of the two "x-one" fields and GetAll keeps the order they were added in,
  // whatever case the lookup uses.
  EXPECT_EQ(h.Get("X-ONE"), "1");
  EXPECT_EQ(h.GetAll("x-One"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_FALSE(h.Get("Accept"));
  EXPECT_FALSE(h.Has("Accept"));

  h.Set("X-ONE", "3");  // replaces both, where the first stood
  // The expected item keeps the first field's spelling "X-One", not the "X-ONE" passed to Set, so
  // Set rewrites the value in that slot; a size of 2 shows the second "x-one" was dropped.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.items()[0], (HttpHeaders::Item{"X-One", "3"}));
  EXPECT_EQ(h.items()[1].first, "content-type");
  h.Set("Accept", "*/*");  // new names go to the end
  EXPECT_EQ(h.items().back(), (HttpHeaders::Item{"Accept", "*/*"}));
  // The name matches regardless of case; the size stays 2 because the previous Set appended
  // Accept: 3 fields less 1.
  h.Remove("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.size(), 2u);
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  // 599 has no standard phrase, so an empty view is expected rather than a generic text.
  EXPECT_EQ(StatusText(599), "");
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  const TimePoint t = system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  // The added 900 ms show that the formatter drops fractions of a second instead of rounding up to
  // :38.
  EXPECT_EQ(FormatHttpDate(t + milliseconds(900)), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = ParseHttpDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  // Each is refused: no zone, trailing text, an unknown month, day 36, and an ISO 8601 form that
  // none of the three grammars allows.
  for (const char* text :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 36 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z",
        // beyond the clock's range: refused, not wrapped round to another instant
        "Sun, 06 Nov 0997 08:49:37 GMT", "Sun, 06 Nov 9997 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(text)) << text;
  }
}

TEST(Escaping, QueryAndPathRules) {
  // "é" is two UTF-8 bytes, so it is escaped byte by byte as %C3%A9; "~" is unreserved and stays.
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  // "/" stays in a path, while "?", "#" and "%" are escaped because RFC 3986 gives them a meaning
  // there.
  EXPECT_EQ(PathEscape("/dir/a b?#%.zip"), "/dir/a%20b%3F%23%25.zip");
  EXPECT_EQ(QueryUnescape("a+b%26c%3dd"), "a b&c=d");
  EXPECT_EQ(PathUnescape("a+b%20c"), "a+b c");
  // "a%2" is cut off at the end of the text and is refused just as "%4" is.
  for (const char* bad : {"%", "%4", "%zz", "a%2"}) {
    EXPECT_FALSE(QueryUnescape(bad)) << bad;
    EXPECT_FALSE(PathUnescape(bad)) << bad;
  }
  // A round trip over every byte value 0 to 255, NUL and non-UTF-8 bytes included, checks that
  // each escape decodes back to the same byte.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(PathUnescape(PathEscape(all)), all);
}

TEST(QueryValues, ParseIsLenientAndKeepsTheFirstValue) {
  // The input holds an undecodable value (x=%zz), an empty piece between "&&", a pair with ";" and
  // a key "k" without "=", which reads as an empty value.
  QueryValues q = ParseQuery("pin=12+34&x=%zz&&documentPath=http%3A%2F%2Fh%2Fa.pdf&pin=9&a;b=1&k");
  EXPECT_EQ(q.Get("pin"), "12 34");
  EXPECT_EQ(q.GetAll("pin"), (std::vector<std::string>{"12 34", "9"}));
  EXPECT_EQ(q.Get("documentPath"), "http://h/a.pdf");
  EXPECT_FALSE(q.Has("x"));    // undecodable: skipped
  EXPECT_FALSE(q.Has("a;b"));  // ";" in a pair: skipped
  EXPECT_FALSE(q.Has("Pin"));  // keys in exact case
  EXPECT_EQ(q.Get("k"), "");
  EXPECT_TRUE(ParseQuery("").items().empty());
}

TEST(QueryValues, EncodeSortsKeysAndKeepsValueOrder) {
  QueryValues q;
  q.Add("z", "1");
  q.Add("machine_id", "old");
  q.Add("a", "x y");
  q.Add("z", "0");
  q.Set("machine_id", "ab/cd");
  // Keys come out in byte order (a < machine_id < z) while z keeps its values in the order added,
  // 1 then 0; Set replaced "old" where it stood, and "/" is form-escaped as %2F.
  EXPECT_EQ(q.Encode(), "a=x+y&machine_id=ab%2Fcd&z=1&z=0");
  q.Remove("z");
  EXPECT_EQ(q.Encode(), "a=x+y&machine_id=ab%2Fcd");
}

}  // namespace
}  // namespace orvane::base
