/*
 * Tests the timestamp records. It covers the fixed layout of the encoded request and its nonce,
 * the nonce rule over given random bytes, the refusals of EncodeTimeStampReq, ParseTimeStampResp
 * over small hand-written replies, and the raw token cut with its length handling. Requests come
 * from NewTimeStampReq and EncodeTimeStampReq through NewRequestDer, and byte offsets into the
 * 79-byte request are shared constants. OpenSSL's TS_REQ decoder and encoder serve as an outside
 * check that nonces are minimal DER.
 */
#include "internal/timestamp/records.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/ts.h>

#include <set>

#include "internal/asn1/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/openssl.h"

namespace orvane::timestamp {
namespace {

// Text that is not valid hex records a test failure and yields empty bytes, so the calling test
// still runs and fails on its own checks.
Bytes Hex(std::string_view text) {
  auto b = base::HexDecode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

Bytes Concat(std::initializer_list<BytesView> parts) {
  Bytes out;
  for (BytesView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A failure in either step is recorded and yields empty bytes, rather than stopping the calling
// test.
Bytes NewRequestDer(BytesView digest) {
  auto req = NewTimeStampReq(digest);
  EXPECT_TRUE(req.has_value());
  auto der = EncodeTimeStampReq(*req);
  EXPECT_TRUE(der.has_value()) << der.error().Message();
  return der.value_or(Bytes{});
}

// Offsets in the 79-byte request.
constexpr size_t kNonceTag = 54;
// The nonce tag sits at 54 = 2 (request header) + 3 (version) + 49 (imprint: 2 header, 13
// algorithm, 2 + 32 digest). Its length octet is at 55, its 20 content bytes run from 56 to 75,
// and the certReq element fills 76 to 78.
constexpr size_t kNonceContent = 56;
constexpr size_t kNonceSize = 20;

TEST(TimeStampReqTest, LayoutIs79BytesWithSha256ImprintNonceAndCertReq) {
  const Bytes digest = asn1::Sha256(AsBytes("hello"));
  const Bytes der = NewRequestDer(digest);
  ASSERT_EQ(der.size(), 79u);
  // The head is fixed: 0x4d = 77 content bytes follow the first two, and the imprint's length is
  // 0x2f = 47.
  const Bytes head = Concat({Hex("304d020101302f300b0609608648016503040201"
                                 "0420"),
                             digest});
  EXPECT_EQ(Bytes(der.begin(), der.begin() + head.size()), head);
  EXPECT_EQ(der[kNonceTag], 0x02);
  EXPECT_EQ(der[kNonceTag + 1], 0x14);
  // The last three bytes are the certReq element, the last member EncodeTimeStampReq writes when
  // no extensions are set.
  EXPECT_EQ(Bytes(der.end() - 3, der.end()), Hex("0101ff"));
}

// Every byte outside the nonce content must match between the two requests, and at least one nonce
// byte must differ.
TEST(TimeStampReqTest, TwoRequestsOverTheSameDataDifferOnlyInTheNonce) {
  const Bytes digest = asn1::Sha256(AsBytes("same data"));
  const Bytes a = NewRequestDer(digest);
  const Bytes b = NewRequestDer(digest);
  ASSERT_EQ(a.size(), b.size());
  bool nonceDiffers = false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i >= kNonceContent && i < kNonceContent + kNonceSize) {
      nonceDiffers = nonceDiffers || a[i] != b[i];
    } else {
      EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
  }
  EXPECT_TRUE(nonceDiffers);
}

// The first content byte is at least 0xC0 because the value is 2^160 - r with r below 2^158, so it
// is at least 2^160 - 2^158, whose top byte is 0xC0. The nine-ones check and the OpenSSL round
// trip test minimality, and 2000 distinct values show that no draw repeated.
TEST(TimeStampReqTest, NoncesAreMinimalTwentyByteIntegersFromC0Up) {
  const Bytes digest(32, 0xAB);
  std::set<Bytes> seen;
  for (int i = 0; i < 2000; ++i) {
    const Bytes der = NewRequestDer(digest);
    ASSERT_EQ(der.size(), 79u);
    const uint8_t first = der[kNonceContent];
    const uint8_t second = der[kNonceContent + 1];
    EXPECT_GE(first, 0xC0);
    EXPECT_FALSE(first == 0xFF && (second & 0x80) != 0) << "non-minimal INTEGER";
    seen.insert(Bytes(der.begin() + kNonceContent, der.begin() + kNonceContent + kNonceSize));

    // OpenSSL reads it, and writes back the same bytes (its INTEGERs are minimal DER).
    const unsigned char* p = der.data();
    // d2i_TS_REQ advances p past what it read; the smart pointer owns the decoded request.
    base::TsReqPtr req(d2i_TS_REQ(nullptr, &p, long(der.size())));
    ASSERT_TRUE(req);
    auto again = base::I2d(i2d_TS_REQ, req.get(), "encode TimeStampReq");
    ASSERT_TRUE(again) << again.error().Message();
    ASSERT_EQ(again->size(), 79u);
    EXPECT_EQ(*again, der);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Each row feeds NonceFromRandom 20 given bytes in place of the random source; nullopt marks input
// that the rule sends back for another draw.
struct NonceCase {
  const char* name;
  const char* random;                // 20 bytes, hex
  std::optional<const char*> nonce;  // content bytes, hex; nullopt: drawn again
};

class NonceRuleTest : public ::testing::TestWithParam<NonceCase> {};

TEST_P(NonceRuleTest, FollowsTheRule) {
  const NonceCase& c = GetParam();
  auto got = detail::NonceFromRandom(Hex(c.random));
  if (!c.nonce) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::HexEncode(*got), *c.nonce);
}

// For "middle", the first byte 0x12 passes the 0x3F mask unchanged. 2^160 - r then inverts each
// byte and adds 1 at the end: 0xFF - 0x12 = 0xED at the front, and the last byte 0x78 becomes 0x87
// + 1 = 0x88, with no carry.
INSTANTIATE_TEST_SUITE_P(
    Table, NonceRuleTest,
    ::testing::Values(
        // r = 2^158 - 1, the largest: 2^160 - r = C0 00 .. 01.
        NonceCase{"largest", "3fffffffffffffffffffffffffffffffffffffff",
                  "c000000000000000000000000000000000000001"},
        // The two top bits are cleared first.
        NonceCase{"top_bits_cleared", "ffffffffffffffffffffffffffffffffffffffff",
                  "c000000000000000000000000000000000000001"},
        // r = 0 counts as 1: all ones, which has a shorter encoding (-1): drawn again.
        NonceCase{"zero", "0000000000000000000000000000000000000000", std::nullopt},
        // r = 2^151: FF 80 00 ..: the first nine bits are ones: drawn again.
        NonceCase{"nine_ones", "0080000000000000000000000000000000000000", std::nullopt},
        // r = 2^151 + 1: FF 7F FF ..: minimal.
        NonceCase{"just_minimal", "0080000000000000000000000000000000000001",
                  "ff7fffffffffffffffffffffffffffffffffffff"},
        // r = 2^152: FF 00 ..: minimal.
        NonceCase{"ff00", "0100000000000000000000000000000000000000",
                  "ff00000000000000000000000000000000000000"},
        NonceCase{"middle", "1234567890abcdef1234567890abcdef12345678",
                  "edcba9876f543210edcba9876f543210edcba988"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each raw field is checked on encode: the nonce must read as exactly one minimal INTEGER element
// and nothing after it, and the extensions as exactly one [0] element.
TEST(TimeStampReqTest, EncodingRefusesMalformedRawFields) {
  auto req = NewTimeStampReq(Bytes(32, 1));
  ASSERT_TRUE(req.has_value());
  TimeStampReq bad = *req;
  bad.Nonce = Hex("0202007f");  // non-minimal INTEGER
  EXPECT_FALSE(EncodeTimeStampReq(bad).has_value());
  bad.Nonce = Hex("0401ff");  // not an INTEGER
  EXPECT_FALSE(EncodeTimeStampReq(bad).has_value());
  bad.Nonce = Hex("020101ff");  // trailing byte
  EXPECT_FALSE(EncodeTimeStampReq(bad).has_value());
  bad = *req;
  bad.Extensions = Hex("3000");  // not [0]
  EXPECT_FALSE(EncodeTimeStampReq(bad).has_value());

  // Optional fields left out, certReq FALSE not written.
  TimeStampReq plain = *req;
  plain.Nonce.clear();
  plain.CertReq = false;
  auto der = EncodeTimeStampReq(plain);
  ASSERT_TRUE(der.has_value());
  // Without the nonce and certReq, the request is 54 bytes: the 2-byte header, version 1 in 3
  // bytes and the 49-byte imprint. This matches the nonce tag's offset in the full request.
  EXPECT_EQ(der->size(), 2u + 3u + 49u);
}

// ok false means ParseTimeStampResp must fail. Status and token are checked only on success, and
// the token is compared as the hex of the raw element.
struct RespCase {
  const char* name;
  const char* der;
  bool ok;
  int64_t status = 0;
  const char* token = nullptr;  // hex of the element after the status; nullptr: none
};

class ParseRespTest : public ::testing::TestWithParam<RespCase> {};

TEST_P(ParseRespTest, ReadsStatusAndToken) {
  const RespCase& c = GetParam();
  const Bytes der = Hex(c.der);
  auto resp = ParseTimeStampResp(der);
  ASSERT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
  if (!c.ok) return;
  EXPECT_EQ(resp->Status.Status, c.status);
  if (c.token == nullptr) {
    EXPECT_FALSE(resp->TimeStampToken.has_value());
  } else {
    ASSERT_TRUE(resp->TimeStampToken.has_value());
    EXPECT_EQ(base::HexEncode(*resp->TimeStampToken), c.token);
  }
}

// "trailing_bytes_ignored" reads status 1 while the bytes after the reply element go unread.
// "elements_after_token_ignored" returns only the element right after the status record.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRespTest,
    ::testing::Values(
        RespCase{"status_only", "3005300302010000", true, 0},
        RespCase{"rejection_with_text_and_failinfo", "300f300d02010230040c026e6f03020780", true, 2},
        RespCase{"token", "3009300302010030020500", true, 0, "30020500"},
        RespCase{"trailing_bytes_ignored", "30053003020101ffff", true, 1},
        RespCase{"elements_after_token_ignored", "300b3003020100300205000500", true, 0, "30020500"},
        RespCase{"not_a_sequence", "3103300102", false},
        RespCase{"status_not_integer", "300530030401ff", false},
        RespCase{"status_too_large", "300e300c020a01000000000000000000", false},
        RespCase{"bare_token_is_not_a_reply", "3007060100a0023000", false},
        RespCase{"truncated_token", "30083003020100300500", false}, RespCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows whose expected text starts with "invalid" or "no " are errors; a token's hex can never
// start that way, since neither 'i' nor 'n' is a hex digit.
struct CutCase {
  const char* name;
  const char* der;
  const char* tokenOrError;  // hex of the token, or the error text
};

class TokenCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(TokenCutTest, CutsOrRefuses) {
  const CutCase& c = GetParam();
  auto token = extractTimeStampTokenFromResponse(Hex(c.der));
  if (std::string_view(c.tokenOrError).starts_with("invalid") ||
      std::string_view(c.tokenOrError).starts_with("no ")) {
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Message(), c.tokenOrError);
  } else {
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(base::HexEncode(*token), c.tokenOrError);
  }
}

// "indefinite_length" has 0x80, a long form with no octets, which gives length 0 and so the length
// error. In "length_overflows_64_bits", nine octets start with 01; after eight, the value 2^56
// exceeds SIZE_MAX >> 8 for a 64-bit size_t, so reading stops. "status_only" has 5 - 2 - 3 = 0
// bytes after the status, so it has no token; "token" has 7 - 2 - 3 = 2, which gives aabb.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenCutTest,
    ::testing::Values(
        CutCase{"empty", "", "invalid TimeStampResp: not a SEQUENCE"},
        CutCase{"one_byte", "30", "invalid TimeStampResp: not a SEQUENCE"},
        CutCase{"set", "3100", "invalid TimeStampResp: not a SEQUENCE"},
        CutCase{"zero_length", "3000", "invalid TimeStampResp length"},
        CutCase{"indefinite_length", "30803003020100", "invalid TimeStampResp length"},
        CutCase{"missing_length_octets", "308201", "invalid TimeStampResp length"},
        CutCase{"longer_than_input", "300530030201", "invalid TimeStampResp length"},
        CutCase{"four_octet_length_beyond_input", "3084ffffffff3003020100",
                "invalid TimeStampResp length"},
        CutCase{"length_overflows_64_bits", "3089010000000000000000003003020100",
                "invalid TimeStampResp length"},
        CutCase{"length_overflows_128_octets",
                "30ff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                "invalid TimeStampResp length"},
        CutCase{"status_not_a_sequence", "30023100", "invalid PKIStatusInfo: not a SEQUENCE"},
        CutCase{"status_one_byte", "300130", "invalid PKIStatusInfo: not a SEQUENCE"},
        CutCase{"status_zero_length", "30023000", "invalid PKIStatusInfo length"},
        CutCase{"status_missing_length_octets", "30023081", "invalid PKIStatusInfo length"},
        CutCase{"status_length_overflow", "300b3089ffffffffffffffffff",
                "invalid PKIStatusInfo length"},
        CutCase{"status_only", "3005300302010000", "no TimeStampToken in response"},
        CutCase{"status_overruns_reply", "30053005020100", "no TimeStampToken in response"},
        CutCase{"status_huge_length", "3007308400ffffff0000", "no TimeStampToken in response"},
        CutCase{"token", "30073003020100aabb", "aabb"},
        CutCase{"bytes_after_reply_ignored", "30073003020100aabbccdd", "aabb"},
        CutCase{"token_not_checked_to_be_a_sequence", "30063003020100ff", "ff"},
        CutCase{"non_minimal_long_form", "3081073003020100aabb", "aabb"},
        CutCase{"many_leading_zero_length_octets", "308a000000000000000000073003020100aabb",
                "aabb"},
        CutCase{"status_long_form", "3008308103020100aabb", "aabb"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 2^24 + 15 content bytes exceed the three-octet maximum of 2^24 - 1, so the reply uses 0x84
// followed by four big-endian octets written by the shift loop.
TEST(TokenCutTest, ReadsLengthsOfFourOctets) {
  // A reply whose contents exceed 2^24 bytes: the length needs four octets.
  const size_t tokenSize = (size_t{1} << 24) + 10;
  Bytes reply = {0x30, 0x84};
  const size_t content = 5 + tokenSize;
  for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(uint8_t(content >> shift));
  for (uint8_t b : Hex("3003020100")) reply.push_back(b);
  reply.resize(reply.size() + tokenSize, 0x5A);
  auto token = extractTimeStampTokenFromResponse(reply);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->size(), tokenSize);
  // One byte short of the length: refused.
  reply.pop_back();
  EXPECT_EQ(extractTimeStampTokenFromResponse(reply).error().Message(),
            "invalid TimeStampResp length");
}

}  // namespace
}  // namespace orvane::timestamp
