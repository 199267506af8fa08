/*
 * Tests how mobile requests reach a SOAP service over HTTP: the header rule picked from a word in
 * the address, a plain POST seen by a loopback server, and the error text for each way a call can
 * fail. The fixture's handlers stand in for the services. One records the request it got, one
 * answers 500, one sends a reply too large, and one stalls. Every failure case also checks that
 * the request's password never shows up in the error message.
 */
#include "internal/mobile/transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/loopback_server.h"

namespace orvane::mobile {
namespace {

using namespace std::chrono_literals;

const ServiceNamespaces kNamespaces{"http://ns.vodafone.test/mssp", "http://ns.turktelekom.test"};

// Each case sets the address, the operation, the expected Content-Type, and whether a SOAPAction
// header is expected. The cases also cover which word wins when an address holds several, and what
// happens when the case differs or no word appears.
TEST(SoapHeaders, TheRuleFollowsTheWordInTheAddress) {
  struct Case {
    std::string address;
    SoapOperation operation;
    std::string contentType;
    std::optional<std::string> soapAction;  // nullopt: no header
  } cases[] = {
      {"https://h.turkcell.test/MSSP2/services/MSS_ProfileQueryPort", SoapOperation::kDetection,
       "application/soap+xml; charset=utf-8", std::nullopt},
      {"https://h/turkcell/MSS_Signature", SoapOperation::kSignature,
       "application/soap+xml; charset=utf-8", std::nullopt},
      {"https://h.vodafone.test/Dianta2/MSS_SignatureService", SoapOperation::kDetection,
       "text/xml; charset=utf-8", "http://ns.vodafone.test/mssp/MSS_Registration"},
      {"https://h.vodafone.test/Dianta2/MSS_SignatureService", SoapOperation::kSignature,
       "text/xml; charset=utf-8", "http://ns.vodafone.test/mssp/MSS_Signature"},
      {"https://h.turktelekom.test/EGAMsspWSAP2/MSS_ProfileQueryService", SoapOperation::kDetection,
       "text/xml; charset=utf-8", "http://ns.turktelekom.test/MSS_ProfileQuery"},
      {"https://h.turktelekom.test/EGAMsspWSAP2/MSS_SignatureService", SoapOperation::kSignature,
       "text/xml; charset=utf-8", "http://ns.turktelekom.test/MSS_Signature"},
      // Turkcell first, then Vodafone, then Turk Telekom, wherever the word stands.
      {"https://turktelekom.test/vodafone?turkcell", SoapOperation::kDetection,
       "application/soap+xml; charset=utf-8", std::nullopt},
      {"https://turktelekom.test/vodafone", SoapOperation::kDetection, "text/xml; charset=utf-8",
       "http://ns.vodafone.test/mssp/MSS_Registration"},
      // Case-sensitive; no word: an empty SOAPAction.
      {"https://TURKCELL.test/x", SoapOperation::kSignature, "text/xml; charset=utf-8", ""},
      {"https://other.test/MSS_Signature", SoapOperation::kDetection, "text/xml; charset=utf-8",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    httpclient::Headers h = SoapHeaders(c.address, kNamespaces, c.operation);
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h.items()[0], (httpclient::Headers::Item{"User-Agent", std::string(kUserAgent)}));
    EXPECT_EQ(h.Get("Content-Type"), c.contentType);
    // An empty optional means the header must be absent. An empty string means the header must be
    // present with an empty value.
    EXPECT_EQ(h.Get("SOAPAction"), c.soapAction);
    // User-Agent and Content-Type are always sent, and SOAPAction adds a third header only when it
    // is expected. So the "no word" cases still count three headers.
    EXPECT_EQ(h.size(), c.soapAction ? 3u : 2u);
  }
}

// The loopback server runs each handler on its own thread. The test body reads what a handler
// stored only after the call has returned.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler writes seen_ on the server's thread, and the test reads it afterwards, so mu_
    // guards both sides.
    server_.SetHandler("/vodafone/Dianta2/MSS_SignatureService", [this](const auto& r) {
      std::lock_guard lock(mu_);
      seen_ = r;
      return httpserver::Response::Text(200, "<reply>ok</reply>", "text/xml");
    });
    // The body holds the password both as it stands ("pw&1") and XML-escaped ("pw&amp;1"). The
    // expected message has both forms masked.
    server_.SetHandler("/turktelekom/fail", [](const auto&) {
      return httpserver::Response::Text(500, "<fault AP_PWD=\"pw&amp;1\">no pw&1</fault>");
    });
    // The body is (1 << 20) + 1 = 1048577 bytes, one byte over the default 1048576-byte reply
    // limit.
    server_.SetHandler("/turkcell/big", [](const auto&) {
      return httpserver::Response::Text(200, std::string((1 << 20) + 1, 'x'));
    });
    server_.SetHandler("/turkcell/slow", [](const httpserver::Request& r) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any cv;
      // The predicate never turns true, so the handler waits the full second unless the server
      // requests a stop through r.stop. The client's 300 ms timeout runs out first.
      cv.wait_for(lock, r.stop, 1s, [] { return false; });
      return httpserver::Response::Text(200, "late");
    });
  }

  testing::LoopbackServer server_;
  std::mutex mu_;
  httpserver::Request seen_;
};

// The 2 s timeout and the password "pw" are passed directly. The empty braces give default
// Options.
TEST_F(TransportTest, PostsTheBodyWithTheRuleHeaders) {
  const std::string body = "<S:Envelope>\n</S:Envelope>";
  auto reply = callSignatureService(server_.URL("/vodafone/Dianta2/MSS_SignatureService"), body, 2s,
                                    kNamespaces, "pw", {});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "<reply>ok</reply>");
  // Taking the lock before reading seen_ pairs with the handler's write on the server thread.
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.body, body);
  EXPECT_EQ(seen_.headers.Get("User-Agent"), std::string(kUserAgent));
  EXPECT_EQ(seen_.headers.Get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(seen_.headers.Get("SOAPAction"), "http://ns.vodafone.test/mssp/MSS_Signature");
  // The only headers checked are the ones SoapHeaders produces for a signature call; no Accept
  // header is added.
  EXPECT_FALSE(seen_.headers.Has("Accept"));
}

// The cases run in order: a malformed host fails while the request is built, an unsupported scheme
// or a refused port fails on send, the large body fails on read, the 500 fails with the masked
// body, and the stall fails on send at its timeout.
TEST_F(TransportTest, Failures) {
  // Only the slow service is waited for briefly; the others answer at once, but a loaded
  // machine (a sanitizer build) may take longer than that to carry a 1 MiB reply.
  struct Case {
    std::string address, prefix;
    std::chrono::milliseconds timeout = 10s;
  } cases[] = {
      {"http://exa mple/turkcell", "failed to create request: "},
      {"ftp://127.0.0.1/turkcell", "failed to send request: POST ftp://127.0.0.1/turkcell: "},
      {"http://127.0.0.1:1/turkcell", "failed to send request: POST http://127.0.0.1:1/turkcell: "},
      {server_.URL("/turkcell/big"),
       "failed to read response: response body too large (limit 1048576 bytes)"},
      // The service's text, with the request's password masked.
      {server_.URL("/turktelekom/fail"),
       "HTTP error: 500, body: <fault AP_PWD=\"********\">no ********</fault>"},
      {server_.URL("/turkcell/slow"), "failed to send request: ", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Options options;
    options.queryTimeout = c.timeout;
    auto reply = callWebService(c.address, "<x/>", kNamespaces, "pw&1", options);
    ASSERT_FALSE(reply);
    // rfind(prefix, 0) returns 0 only when the message begins with the prefix, so this checks a
    // prefix and not a substring.
    EXPECT_EQ(reply.error().Message().rfind(c.prefix, 0), 0u) << reply.error().Message();
    // Neither the plain nor the escaped password may survive in any failure message.
    EXPECT_EQ(reply.error().Message().find("pw&1"), std::string::npos);
  }
}

// The 1 MiB default matches the limit quoted in the large-reply failure above.
TEST(TransportDefaults, TheSignatureClientWaitsLongerThanTheServiceIsAsked) {
  // The requests ask for an answer within 150 seconds.
  EXPECT_GT(Options{}.signatureTimeout, std::chrono::seconds(150));
  EXPECT_EQ(Options{}.queryTimeout, std::chrono::seconds(30));
  EXPECT_EQ(Options{}.limits.maxReplyBytes, 1024u * 1024u);
}

}  // namespace
}  // namespace orvane::mobile
