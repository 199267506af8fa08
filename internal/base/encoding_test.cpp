/*
 * Tests hex, Base64 and Base32 against fixed vectors. It covers round trips, Base64 encoded piece
 * by piece, and the exact error positions of the strict, newline-skipping and lenient Base64
 * decoders.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::base {
namespace {

TEST(Hex, RoundTripsAndRejectsBadInput) {
  Bytes data = {0x00, 0x0f, 0xa4, 0xff};
  EXPECT_EQ(HexEncode(data), "000fa4ff");
  EXPECT_EQ(HexEncodeUpper(data), "000FA4FF");
  // Decoding accepts both cases of digit.
  EXPECT_EQ(*HexDecode("000FA4ff"), data);
  // An odd length and a non-hex digit are refused, and empty text decodes to no bytes.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_TRUE(HexDecode("")->empty());
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // All 256 byte values must round-trip.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
}

TEST(Base64, PiecesOfWholeGroupsJoinIntoTheTextOfTheWhole) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t piece : {3u, 48u, 999u}) {
    for (size_t size : {0u, 1u, 2u, 3u, 998u, 1000u}) {
      const BytesView whole = BytesView(data).first(size);
      // The text is prefilled with "?" so that any character left unwritten shows in the
      // comparison.
      std::string text(Base64Length(size), '?');
      for (size_t at = 0; at < size; at += piece) {
        const BytesView part = whole.subspan(at, std::min(piece, size - at));
        // Each piece but the last is a multiple of 3 bytes, so its text starts at at / 3 * 4: a
        // 999-byte piece fills 1332 characters, and the last byte's text follows from there.
        Base64EncodeTo(part, text.data() + at / 3 * 4);
      }
      EXPECT_EQ(text, Base64Encode(whole)) << "piece " << piece << ", size " << size;
    }
  }
}

TEST(Base64, StrictDecoderRefusesWhatTheStandardFormDoesNotHold) {
  // Each position is that of the first byte that breaks the form, or the text's length when the
  // padding ends short.
  const std::pair<const char*, const char*> bad[] = {
      {"Zm9v YmFy", "at input byte 4"},   // blank
      {"Zm9v\tYmFy", "at input byte 4"},  // tab
      {"Zm9v\nYmFy", "at input byte 4"},  // line break (strict form)
      {"Zg", "at input byte 0"},          // padding missing
      {"Zg=", "at input byte 3"},         // padding short
      {"Z===", "at input byte 1"},        // too much padding
      {"Zg==Zg==", "at input byte 4"},    // data after padding
      {"Zh==", "at input byte 1"},        // non-zero trailing bits
      {"Zm9-", "at input byte 3"},        // URL alphabet
  };
  for (const auto& [text, where] : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Message().starts_with("illegal base64 data")) << r.error().Message();
    EXPECT_TRUE(r.error().Contains(where)) << text << ": " << r.error().Message();
  }
}

TEST(Base64, NewlineSkippingVariant) {
  auto r = Base64DecodeSkipNewlines("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "foobar");
  EXPECT_FALSE(Base64DecodeSkipNewlines("Zm9v YmFy"));
}

// The lenient reading against the strict one: the same bytes where both decode, non-zero
// unused bits taken, and the positions of its errors.
TEST(Base64, LenientVariant) {
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: an error
    const char* where;
  };
  // The lenient reading reports "QQ=\nA" at 3, the byte before the "A" at 4. It reports "Zm\nY" at
  // 4 less the quantum's 3 characters, which is 1, and "Zm9vYmF" at 7 less 3, which is 4.
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar", nullptr},
      {"Zg==", "f", nullptr},
      {"Zh==", "f", nullptr},  // unused bits dropped
      {"Zm8=", "fo", nullptr},
      {"Zm9=", "fo", nullptr},                 // "9" is 61: its low two bits are unused
      {"QQ=A", nullptr, "at input byte 2"},    // the first "="
      {"QQ=\nA", nullptr, "at input byte 3"},  // the byte before the "A"
      {"QQ=", nullptr, "at input byte 3"},
      {"Zg", nullptr, "at input byte 0"},
      {"Zm9vYmF", nullptr, "at input byte 4"},
      {"Zm\nY", nullptr, "at input byte 1"},  // 4 bytes less the 3 characters of the quantum
      {"Z===", nullptr, "at input byte 1"},
      {"Zg==Zg==", nullptr, "at input byte 4"},
      {"Zm9v YmFy", nullptr, "at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64DecodeLenient(c.text);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), std::string("illegal base64 data ") + c.where);
    }
  }
  // The strict readings keep refusing what the lenient one takes.
  EXPECT_FALSE(Base64DecodeSkipNewlines("Zh=="));
  // The newline-skipping reading reports the "A" itself, at byte 3.
  EXPECT_EQ(Base64DecodeSkipNewlines("QQ=A").error().Message(),
            "illegal base64 data at input byte 3");
}

TEST(Base32, DecodesRfc4648) {
  auto r = Base32Decode("MZXW6YTBOI======");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "foobar");
  // 32 characters of 5 bits make 160 bits, exactly 20 bytes, so no padding is needed.
  auto key = Base32Decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(key);
  EXPECT_EQ(std::string(key->begin(), key->end()), "12345678901234567890");
  // A digit outside 2-7 and lower-case letters are both refused.
  EXPECT_FALSE(Base32Decode("MZXW1"));
  EXPECT_FALSE(Base32Decode("mzxw6"));
}

}  // namespace
}  // namespace orvane::base
