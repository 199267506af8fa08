/*
 * Checks the DER writer against fixed hex vectors. Covered cases: length octets at each change of
 * their size, minimal INTEGER contents, OBJECT IDENTIFIER round trips through text and contents,
 * identifiers of every class and tag size, explicit and implicit tagging, SET OF ordering, simple
 * types and times. Larger trees are encoded and read back with the Reader or Validate. That shows
 * Size() predicts the output exactly and borrowed contents arrive unchanged. The last test shows
 * EncodeAround cuts a tree at an External value: before, the caller's contents and after join into
 * what Encode writes for the same tree holding those contents.
 */
#include "internal/asn1/der.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/base/encoding.h"

namespace orvane::asn1 {
namespace {

using namespace std::chrono;

std::string Hex(BytesView b) { return base::HexEncode(b); }

// A malformed vector fails the test through EXPECT_TRUE but yields empty bytes instead of
// aborting, so the remaining checks still run.
Bytes FromHex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? *b : Bytes{};
}

// Builds a UTC time point from calendar fields through sys_days; tests add milliseconds to it to
// show that fractions are dropped.
base::TimePoint Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

struct LengthCase {
  size_t length;
  const char* octets;
};

class LengthOctets : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthOctets, AreMinimalDefinite) {
  EXPECT_EQ(Hex(EncodeLength(GetParam().length)), GetParam().octets);
  // LengthSize must agree with the encoding; the vector holds two hex digits per octet, so "8180"
  // for 128 means two octets.
  EXPECT_EQ(LengthSize(GetParam().length), std::string_view(GetParam().octets).size() / 2);
}

// 127 is the last one-octet length and 128 needs 0x81 plus one octet. 2^24 = 16777216 is the first
// length needing 0x84 plus four octets. SIZE_MAX, on a 64-bit size_t, takes 0x88 and eight FF
// octets.
INSTANTIATE_TEST_SUITE_P(
    Vectors, LengthOctets,
    ::testing::Values(LengthCase{0, "00"}, LengthCase{1, "01"}, LengthCase{127, "7f"},
                      LengthCase{128, "8180"}, LengthCase{255, "81ff"}, LengthCase{256, "820100"},
                      LengthCase{65535, "82ffff"}, LengthCase{65536, "83010000"},
                      LengthCase{(1u << 24) - 1, "83ffffff"}, LengthCase{1u << 24, "8401000000"},
                      LengthCase{0xFFFFFFFFu, "84ffffffff"},
                      LengthCase{size_t{1} << 32, "850100000000"},
                      LengthCase{SIZE_MAX, "88ffffffffffffffff"}));

TEST(DerWriter, ContentsOfSixteenMebibytesAndMoreKeepTheirLength) {
  // Exactly 2^24 bytes needs a fourth length octet; the bytes must survive unchanged.
  for (size_t size : {(size_t{1} << 24) - 1, size_t{1} << 24, (size_t{1} << 24) + 3}) {
    // The first and last bytes differ from the filler, so a shifted or truncated copy would not
    // compare equal.
    Bytes content(size, 0xAB);
    content.front() = 0x01;
    content.back() = 0x02;
    Value v = Explicit(0, OctetStringView(content));
    Bytes der = v.Encode();
    ASSERT_EQ(der.size(), v.Size());
    Reader r(der);
    auto outer = r.Read(ContextTag(0));
    ASSERT_TRUE(outer) << outer.error().Message();
    auto inner = r.Enter(*outer)->Read(tags::kOctetString);
    ASSERT_TRUE(inner) << inner.error().Message();
    EXPECT_TRUE(
        std::equal(inner->contents.begin(), inner->contents.end(), content.begin(), content.end()));
    // The OCTET STRING is 04, then 0x83 and three octets for sizes below 2^24, or 0x84 and four
    // octets from 2^24 up. So 2^24-1 bytes give 1+4+size and 2^24 bytes give 1+5+size.
    const size_t lengthOctets = size < (size_t{1} << 24) ? 4 : 5;
    EXPECT_EQ(inner->raw.size(), 1 + lengthOctets + size);
  }
  Bytes exact(size_t{1} << 24);
  // 04 then 84 01 00 00 00: the length 16777216 written in four octets.
  EXPECT_EQ(Hex(BytesView(OctetStringView(exact).Encode()).subspan(0, 6)), "048401000000");
}

struct IntegerCase {
  const char* name;
  Integer value;
  const char* der;
};

class IntegerEncoding : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerEncoding, IsMinimal) {
  // Each vector is the whole element: 02, one length octet, then contents. In "02020080" the value
  // 0x80 gets a 00 in front so it stays positive.
  EXPECT_EQ(Hex(IntegerValue(GetParam().value).Encode()), GetParam().der) << GetParam().name;
}

// -128 fits in one octet, 80, while -129 needs ff 7f. FromTwosComplement drops the redundant ff ff
// before 80 because 80's top bit already carries the sign.
INSTANTIATE_TEST_SUITE_P(
    Vectors, IntegerEncoding,
    ::testing::Values(
        IntegerCase{"empty magnitude", Integer::FromUnsigned({}), "020100"},
        IntegerCase{"zero", Integer::FromUnsigned(Bytes{0, 0, 0}), "020100"},
        IntegerCase{"7f", Integer::FromUnsigned(Bytes{0x7F}), "02017f"},
        IntegerCase{"high bit", Integer::FromUnsigned(Bytes{0x80}), "02020080"},
        IntegerCase{"zeros before high bit", Integer::FromUnsigned(Bytes{0, 0, 0x80, 1}),
                    "0203008001"},
        IntegerCase{"zeros stripped", Integer::FromUnsigned(Bytes{0, 0, 0x01, 0x00}), "02020100"},
        IntegerCase{"int64 0", Integer::FromInt64(0), "020100"},
        IntegerCase{"int64 1", Integer::FromInt64(1), "020101"},
        IntegerCase{"int64 127", Integer::FromInt64(127), "02017f"},
        IntegerCase{"int64 128", Integer::FromInt64(128), "02020080"},
        IntegerCase{"int64 256", Integer::FromInt64(256), "02020100"},
        IntegerCase{"int64 -1", Integer::FromInt64(-1), "0201ff"},
        IntegerCase{"int64 -128", Integer::FromInt64(-128), "020180"},
        IntegerCase{"int64 -129", Integer::FromInt64(-129), "0202ff7f"},
        IntegerCase{"int64 max", Integer::FromInt64(INT64_MAX), "02087fffffffffffffff"},
        IntegerCase{"int64 min", Integer::FromInt64(INT64_MIN), "02088000000000000000"},
        IntegerCase{"two's complement ff ff 80",
                    Integer::FromTwosComplement(Bytes{0xFF, 0xFF, 0x80}), "020180"},
        IntegerCase{"two's complement 00 00 7f", Integer::FromTwosComplement(Bytes{0, 0, 0x7F}),
                    "02017f"},
        IntegerCase{"two's complement 00 80", Integer::FromTwosComplement(Bytes{0, 0x80}),
                    "02020080"}),
    [](const auto& info) {
      // gtest parameter names must be letters, digits or underscores, so spaces, apostrophes and
      // signs become underscores: "int64 -1" turns into "int64__1".
      std::string n = info.param.name;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(DerInteger, ConvertsBack) {
  EXPECT_EQ(Integer::FromInt64(-129).ToInt64(), -129);
  EXPECT_EQ(Integer::FromInt64(INT64_MIN).ToInt64(), INT64_MIN);
  // Nine FF octets are a 72-bit magnitude, written 00 and nine FF, beyond int64, so ToInt64 gives
  // nullopt.
  EXPECT_EQ(Integer::FromUnsigned(Bytes(9, 0xFF)).ToInt64(), std::nullopt);
  EXPECT_EQ(Hex(Integer::FromUnsigned(Bytes{0, 0x80, 1}).Magnitude()), "8001");
  // A negative value has no magnitude, so Magnitude is empty, as it is for zero.
  EXPECT_TRUE(Integer::FromInt64(-5).Magnitude().empty());
  EXPECT_TRUE(Integer::FromInt64(-5).IsNegative());
}

struct OidCase {
  const char* text;
  const char* der;
};

class OidEncoding : public ::testing::TestWithParam<OidCase> {};

TEST_P(OidEncoding, RoundTrips) {
  // Each vector is checked three ways: text to DER, the identifier back to text, and the DER
  // contents back to an equal identifier.
  auto oid = ObjectIdentifier::FromText(GetParam().text);
  ASSERT_TRUE(oid) << oid.error().Message();
  EXPECT_EQ(Hex(ObjectId(*oid).Encode()), GetParam().der);
  EXPECT_EQ(oid->ToString(), GetParam().text);
  // subspan(2) skips the identifier 06 and a single length octet; every vector here is short
  // enough for a one-octet length.
  auto back = ObjectIdentifier::FromContents(BytesView(FromHex(GetParam().der)).subspan(2));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *oid);
}

// 1.2 becomes the single octet 40*1+2 = 42 (2a). 840 = 6*128+72 is written 86 48, base 128 with
// the high bit on every octet but the last. 2.999 is 80+999 = 1079 = 8*128+55, written 88 37.
INSTANTIATE_TEST_SUITE_P(
    Vectors, OidEncoding,
    ::testing::Values(OidCase{"1.2.840.113549.1.9.16.2.47", "060b2a864886f70d010910022f"},
                      OidCase{"1.2.840.113549.1.7.1", "06092a864886f70d010701"},
                      OidCase{"1.2.840.113549.1.7.2", "06092a864886f70d010702"},
                      OidCase{"2.16.840.1.101.3.4.2.1", "0609608648016503040201"},
                      OidCase{"1.2.840.10045.4.3.3", "06082a8648ce3d040303"},
                      OidCase{"2.16.792.1.61.0.1.5070.3.3.1", "060c608618013d0001a74e030301"},
                      OidCase{"0.0", "060100"}, OidCase{"1.39", "06014f"},
                      OidCase{"2.999.3", "0603883703"},
                      // A UUID arc (2.25) is far above 64 bits.
                      OidCase{"2.25.329800735698586629295641978511506172918",
                              "06146983f09da7ebcfdee0c7a1a7b2c0948cc8f9d776"}));

TEST(DerOid, RefusesInvalidText) {
  // Covers no arcs, a single arc, a first arc above 2, a second arc of 40 under 0 and 1, empty
  // arcs, leading zeros, letters, a sign and trailing whitespace.
  for (const char* text : {"", "1", "3.1", "1.40", "0.40", "1..2", "1.2.", ".1.2", "01.2", "1.02",
                           "1.2a", "1.-2", "1.2 "}) {
    EXPECT_FALSE(ObjectIdentifier::FromText(text)) << text;
  }
  auto err = ObjectIdentifier::FromText("1.40");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "asn1: invalid object identifier \"1.40\": second arc of 40 or more");
}

TEST(DerOid, RefusesInvalidContents) {
  // Empty contents; a subidentifier led by 0x80; a last subidentifier (86) with its continuation
  // bit set; and 0x80 leading a later subidentifier.
  for (const char* hex : {"", "8001", "2a86", "2a8648ce3d8004"}) {
    EXPECT_FALSE(ObjectIdentifier::FromContents(FromHex(hex))) << hex;
  }
}

TEST(DerOid, EngineConstantsHaveTheirDottedText) {
  // Pins the shared constants to their dotted text, so a wrong octet in any of their contents
  // fails here.
  const std::pair<const ObjectIdentifier*, const char*> table[] = {
      {&kOIDData, "1.2.840.113549.1.7.1"},
      {&kOIDSignedData, "1.2.840.113549.1.7.2"},
      {&kOIDContentType, "1.2.840.113549.1.9.3"},
      {&kOIDMessageDigest, "1.2.840.113549.1.9.4"},
      {&kOIDSigningTime, "1.2.840.113549.1.9.5"},
      {&kOIDSigningCertificateV2, "1.2.840.113549.1.9.16.2.47"},
      {&kOIDSignaturePolicyIdentifier, "1.2.840.113549.1.9.16.2.15"},
      {&kOIDSignatureTimeStamp, "1.2.840.113549.1.9.16.2.14"},
      {&kOIDCompleteCertificateRefs, "1.2.840.113549.1.9.16.2.21"},
      {&kOIDCompleteRevocationRefs, "1.2.840.113549.1.9.16.2.22"},
      {&kOIDCertificateValues, "1.2.840.113549.1.9.16.2.23"},
      {&kOIDRevocationValues, "1.2.840.113549.1.9.16.2.24"},
      {&kOIDArchiveTimeStampV2, "1.2.840.113549.1.9.16.2.48"},
      {&kOIDSHA256, "2.16.840.1.101.3.4.2.1"},
      {&kOIDSHA384, "2.16.840.1.101.3.4.2.2"},
      {&kOIDSHA256WithRSA, "1.2.840.113549.1.1.11"},
      {&kOIDECDSAWithSHA256, "1.2.840.10045.4.3.2"},
      {&kOIDECDSAWithSHA384, "1.2.840.10045.4.3.3"},
      {&kOIDSPURI, "1.2.840.113549.1.9.16.5.1"},
      {&kNationalPolicyOID, "2.16.792.1.61.0.1.5070.3.3.1"},
  };
  for (const auto& [oid, text] : table) EXPECT_EQ(oid->ToString(), text);
}

TEST(DerWriter, TagsOfEveryClassAndSize) {
  // a0 is the context class 0x80 plus the constructed bit 0x20 with number 0. From 31 up the high
  // form is used. For example 200 = 1*128+72 gives 9f 81 48, and 0x4000 in the private class gives
  // df 81 80 00.
  EXPECT_EQ(Hex(EncodeIdentifier(ContextTag(0))), "a0");
  EXPECT_EQ(Hex(EncodeIdentifier(ContextTag(1, false))), "81");
  EXPECT_EQ(Hex(EncodeIdentifier(ContextTag(30))), "be");
  EXPECT_EQ(Hex(EncodeIdentifier(ContextTag(31))), "bf1f");
  EXPECT_EQ(Hex(EncodeIdentifier(ContextTag(200, false))), "9f8148");
  EXPECT_EQ(Hex(EncodeIdentifier(Tag{TagClass::kApplication, true, 3})), "63");
  EXPECT_EQ(Hex(EncodeIdentifier(Tag{TagClass::kPrivate, false, 0x4000})), "df818000");
  EXPECT_EQ(Hex(Value::Leaf(ContextTag(200, false), {0x01}).Encode()), "9f81480101");
}

TEST(DerWriter, ExplicitAndImplicitTagging) {
  EXPECT_EQ(Hex(Explicit(0, IntegerValue(5)).Encode()), "a003020105");
  EXPECT_EQ(Hex(Implicit(1, IntegerValue(5)).Encode()), "810105");
  std::vector<Value> members;
  members.push_back(IntegerValue(5));
  EXPECT_EQ(Hex(Implicit(2, Sequence(std::move(members))).Encode()), "a203020105");
  // Raw elements keep their length and contents under the new identifier.
  EXPECT_EQ(Hex(Implicit(0, Value::Raw(FromHex("3103020105"))).Encode()), "a003020105");
  EXPECT_EQ(Hex(Implicit(40, Value::Raw(FromHex("040101"))).Encode()), "9f280101");
  EXPECT_EQ(Hex(Implicit(3, Value::Raw(FromHex("bf1f0101"))).Encode()), "a30101");
  // Size follows the new identifier: 0401ff under [1] is 81 01 ff, three bytes.
  Value v = Implicit(1, Value::Raw(FromHex("0401ff")));
  EXPECT_EQ(v.Size(), 3u);
}

TEST(DerWriter, SetOfIsSortedAsDerDemands) {
  // SetOf compares whole encodings as unsigned octets: 020101 comes before every 04 element,
  // 0401aa before 0402..., and 0402aa00 before 0402aabb.
  std::vector<Value> members;
  members.push_back(Value::Raw(FromHex("0402aabb")));
  members.push_back(Value::Raw(FromHex("0401aa")));
  members.push_back(Value::Raw(FromHex("020101")));
  members.push_back(Value::Raw(FromHex("0402aa00")));
  EXPECT_EQ(Hex(SetOf(std::move(members)).Encode()),
            "310e"
            "020101"
            "0401aa"
            "0402aa00"
            "0402aabb");
  // Set keeps the given order even where SetOf would reorder the members.
  std::vector<Value> given;
  given.push_back(Value::Raw(FromHex("0401aa")));
  given.push_back(Value::Raw(FromHex("020101")));
  EXPECT_EQ(Hex(Set(std::move(given)).Encode()), "31060401aa020101");
  // An empty SET OF is just 31 00.
  EXPECT_EQ(Hex(SetOf({}).Encode()), "3100");
}

TEST(DerWriter, SimpleTypes) {
  // DER writes TRUE as ff and FALSE as 00.
  EXPECT_EQ(Hex(Boolean(true).Encode()), "0101ff");
  EXPECT_EQ(Hex(Boolean(false).Encode()), "010100");
  EXPECT_EQ(Hex(Null().Encode()), "0500");
  EXPECT_EQ(Hex(OctetString({1, 2}).Encode()), "04020102");
  // The three unused bits are zeroed, so ff becomes f8 after the unused-bits octet 03.
  EXPECT_EQ(Hex(BitString(Bytes{0xFF}, 3).Encode()), "030203f8");
  // An empty BIT STRING still carries its unused-bits octet, 00.
  EXPECT_EQ(Hex(BitString({}).Encode()), "030100");
  EXPECT_EQ(Hex(UTF8String("\xc5\x9f").Encode()), "0c02c59f");
  auto ia5 = IA5String("http://a/");
  ASSERT_TRUE(ia5);
  EXPECT_EQ(Hex(ia5->Encode()), "1609687474703a2f2f612f");
  // Bytes above 0x7F are refused by IA5String, and '@' is outside the PrintableString set.
  EXPECT_FALSE(IA5String("\xc5\x9f"));
  EXPECT_TRUE(PrintableString("Orvane Test (1)"));
  EXPECT_FALSE(PrintableString("a@b"));
}

TEST(DerWriter, TimesUseTheUtcClockFields) {
  // The 999 ms are dropped, not rounded: 09:07:03.999 is written 090703.
  auto utc = UTCTime(Utc(2026, 3, 5, 9, 7, 3) + milliseconds(999));
  ASSERT_TRUE(utc);
  EXPECT_EQ(Hex(utc->Encode()), "170d" + Hex(AsBytes("260305090703Z")));
  EXPECT_EQ(AsText(BytesView(UTCTime(Utc(1950, 1, 1, 0, 0, 0))->Encode()).subspan(2)),
            "500101000000Z");
  EXPECT_EQ(AsText(BytesView(UTCTime(Utc(2049, 12, 31, 23, 59, 59))->Encode()).subspan(2)),
            "491231235959Z");
  // 2050 is past the UTCTime range. Time switches to GeneralizedTime, tag 18 with length 0f for 15
  // characters.
  auto late = UTCTime(Utc(2050, 1, 1, 0, 0, 0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "asn1: year 2050 cannot be written as UTCTime");
  EXPECT_EQ(AsText(BytesView(GeneralizedTime(Utc(2026, 3, 5, 9, 7, 3)).Encode()).subspan(2)),
            "20260305090703Z");
  EXPECT_EQ(Hex(Time(Utc(2050, 1, 1, 0, 0, 0)).Encode()), "180f" + Hex(AsBytes("20500101000000Z")));
  // Before 1970 a fraction still rounds down to the whole second.
  EXPECT_EQ(
      AsText(
          BytesView(Time(Utc(1969, 12, 31, 23, 59, 59) + milliseconds(500)).Encode()).subspan(2)),
      "691231235959Z");
}

// The outer content is 70029 bytes, written 83 01 11 8d. That is 3 for the INTEGER plus 70026 for
// the inner SEQUENCE. The inner SEQUENCE is a 5-octet header, 11 for the OID, and 70010 for [0]
// around the 70005-byte OCTET STRING.
TEST(DerWriter, NestedViewsAreCopiedOnceIntoAnOutputOfTheComputedSize) {
  Bytes big(70000, 0x5A);
  std::vector<Value> inner;
  inner.push_back(ObjectId(kOIDData));
  inner.push_back(Explicit(0, OctetStringView(big)));
  std::vector<Value> outer;
  outer.push_back(IntegerValue(1));
  outer.push_back(Sequence(std::move(inner)));
  Value v = Sequence(std::move(outer));
  Bytes der = v.Encode();
  EXPECT_EQ(der.size(), v.Size());
  EXPECT_TRUE(Validate(der));
  EXPECT_EQ(Hex(BytesView(der).subspan(0, 5)), "308301118d");
}

// A tree written around an External value: the part before its contents, the contents the
// caller writes, and the part after them are the bytes of the same tree with the contents
// held, at every size of the length octets, the External value at any depth.
TEST(DerWriter, EncodeAroundCutsTheEncodingWhereTheExternalContentsGo) {
  // The sizes straddle each change in the number of length octets, so the External header and
  // every enclosing length are tried in each form.
  for (size_t size : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{255}, size_t{256},
                      size_t{65535}, size_t{65536}, size_t{70000}}) {
    SCOPED_TRACE(size);
    Bytes contents(size);
    // A varying pattern makes a misplaced or shifted content byte visible.
    for (size_t i = 0; i < size; ++i) contents[i] = static_cast<uint8_t>(i * 13 + 1);
    auto tree = [&](Value inner) {
      std::vector<Value> encap;
      encap.push_back(ObjectId(*ObjectIdentifier::FromText("1.2.840.113549.1.7.1")));
      encap.push_back(Explicit(0, std::move(inner)));
      std::vector<Value> outer;
      outer.push_back(IntegerValue(1));
      outer.push_back(Sequence(std::move(encap)));
      // The trailing SET puts bytes after the External value, so the after part is never empty.
      outer.push_back(Set({OctetString(Bytes(200, 0x42))}));
      return Sequence(std::move(outer));
    };
    const Value held = tree(OctetStringView(contents));
    const Value external = tree(Value::External(tags::kOctetString, size));
    // The External value's declared size counts in every enclosing length, so both trees measure
    // the same.
    EXPECT_EQ(external.Size(), held.Size());
    const Value::Around parts = external.EncodeAround();
    Bytes joined = parts.before;
    joined.insert(joined.end(), contents.begin(), contents.end());
    joined.insert(joined.end(), parts.after.begin(), parts.after.end());
    EXPECT_EQ(joined, held.Encode());
    // Encode leaves the contents out.
    EXPECT_EQ(external.Encode().size(), held.Size() - size);
  }
  // Without an External value everything is before.
  const Value plain = Sequence({IntegerValue(5)});
  // A tree without an External value has no cut point.
  EXPECT_EQ(plain.EncodeAround().before, plain.Encode());
  EXPECT_TRUE(plain.EncodeAround().after.empty());
}

}  // namespace
}  // namespace orvane::asn1
