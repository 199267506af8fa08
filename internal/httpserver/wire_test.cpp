/*
 * Checks ParseRequest on raw bytes, with no socket involved. One test feeds well-formed requests
 * in several target forms and HTTP versions and checks the fields of the Request it builds. The
 * other runs a table of malformed, incomplete and oversized inputs under small limits, and expects
 * each one refused with an error whose message holds a given phrase.
 */
#include "internal/httpserver/wire.h"

#include <gtest/gtest.h>

namespace orvane::httpserver {
namespace {

TEST(ParseRequest, ReadsRequestsAsTheServerDoes) {
  // A method outside the usual set is still a token, so it is read as given. Only the path is
  // unescaped ("%20" becomes a space); the query keeps its bytes, so its malformed "%zz" is no
  // fault. "EXTRA" after the four body bytes named by Content-Length is left unread.
  auto r = ParseRequest(
      "brew /pot%201/x?milk=1&sugar=%zz HTTP/1.1\r\nHost: h\r\nB: 1\r\nA: 2\r\nb: 3\r\n"
      "Content-Length: 4\r\n\r\nbodyEXTRA");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->method, "brew");
  EXPECT_EQ(r->target, "/pot%201/x?milk=1&sugar=%zz");
  EXPECT_EQ(r->path, "/pot 1/x");
  EXPECT_EQ(r->rawPath, "/pot%201/x");
  EXPECT_EQ(r->rawQuery, "milk=1&sugar=%zz");
  EXPECT_EQ(r->body, "body");
  // Headers keep their arrival order and the case they were sent in, so "B" and "b" stay two
  // entries; items() is compared in order.
  EXPECT_EQ(r->headers.items(),
            (Headers{{"Host", "h"}, {"B", "1"}, {"A", "2"}, {"b", "3"}, {"Content-Length", "4"}})
                .items());

  // Chunk sizes 3 and 2 give the five body bytes. The ";ext=1" extension is dropped, and the zero
  // chunk ends the body before its trailer.
  auto chunked = ParseRequest(
      "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(chunked) << chunked.error().Message();
  EXPECT_EQ(chunked->body, "abcde");
  // RFC 9110 section 6.5.1: trailer fields are not merged into the header section.
  EXPECT_FALSE(chunked->headers.Has("X-Trailer"));

  // In absolute-form the scheme and host are dropped, leaving path "/a" and query "b=1", as an
  // origin-form target would give.
  auto proxyForm = ParseRequest("GET http://update.example/a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(proxyForm);
  EXPECT_EQ(proxyForm->path, "/a");
  EXPECT_EQ(proxyForm->rawQuery, "b=1");

  auto star = ParseRequest("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(star);
  EXPECT_EQ(star->path, "*");

  // HTTP/1.0 may leave out Host; an HTTP/1.1 request without it is refused in the table below.
  auto old = ParseRequest("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->versionMinor, 0);
}

TEST(ParseRequest, RefusesMalformedAndOversizedRequests) {
  // Heads are held to 256 bytes and bodies to 8, so the nine-byte bodies below are one byte over.
  // In the last case neither the 150-byte header nor the 100-byte trailer is too long alone, but
  // together with the rest of the head they are.
  Limits small{.maxHeaderBytes = 256, .maxBodyBytes = 8};
  struct Case {
    std::string bytes;
    std::string phrase;
  } cases[] = {
      {"", "incomplete request"},
      {"GE", "incomplete request"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "incomplete request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabc", "incomplete request"},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", "parse request: bad method"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "bad target"},
      {"GET relative HTTP/1.1\r\nHost: x\r\n\r\n", "bad target"},
      {"GET ftp://h/ HTTP/1.1\r\nHost: x\r\n\r\n", "bad target"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789", "body limit exceeded"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n"
       "0\r\n\r\n",
       "body limit exceeded"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(300, 'x') + "\r\n\r\n",
       "header limit exceeded"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "parse request: "},
      // RFC 9112 section 3.2.
      {"GET / HTTP/1.1\r\n\r\n", "parse request: bad value"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "parse request: bad value"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "parse request: bad value"},
      // RFC 9112 sections 6.1 and 6.3: chunked, alone, is the one transfer coding read, and not
      // in HTTP/1.0.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "parse request: bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "parse request: bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\na",
       "parse request: bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "parse request: bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "parse request: bad Transfer-Encoding"},
      // Chunk extensions and trailers count against the head limit, with the head.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
           std::string(300, 'e') + "\r\na\r\n0\r\n\r\n",
       "header limit exceeded"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
           std::string(300, 't') + "\r\n\r\n",
       "header limit exceeded"},
      // Refused before the line ends, not held until it does.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
           std::string(300, 'e'),
       "header limit exceeded"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
           std::string(300, 't'),
       "header limit exceeded"},
      {"POST / HTTP/1.1\r\nHost: x\r\nX: " + std::string(150, 'x') +
           "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(100, 't') + "\r\n\r\n",
       "header limit exceeded"},
  };
  // Each case is judged on its own: an accepted input is reported and the loop goes on, so one run
  // lists every case that slipped through.
  for (const auto& c : cases) {
    auto r = ParseRequest(c.bytes, small);
    if (r) {
      ADD_FAILURE() << "accepted: " << c.bytes;
      continue;
    }
    // The phrase only has to appear somewhere in the message. The duplicate Content-Length case
    // asks only for the "parse request: " prefix, whatever reason the parser gives.
    EXPECT_NE(r.error().Message().find(c.phrase), std::string::npos)
        << c.bytes << " -> " << r.error().Message();
  }
}

}  // namespace
}  // namespace orvane::httpserver
