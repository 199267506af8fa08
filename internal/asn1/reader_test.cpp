/*
 * Tests the DER reader from two sides. Table-driven cases feed malformed input either to Validate
 * or to a single Reader step, and check the start or the whole of the error message. Direct tests
 * walk well-formed elements and check that results are views into the caller's buffer at the
 * expected offsets. FromHex, Text and Nested build the inputs, and TestName turns each case's
 * label into a gtest parameter name. The step table also checks that a refused step leaves the
 * reader's remaining view untouched, so the caller can try another read on the same element.
 */
#include "internal/asn1/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "internal/base/encoding.h"

namespace orvane::asn1 {
namespace {

using namespace std::chrono;

// Strips spaces so that table hex can be grouped by element. A decode failure is recorded as a
// test failure and yields an empty buffer, so the case still runs.
Bytes FromHex(std::string_view spaced) {
  std::string hex;
  for (char c : spaced) {
    if (c != ' ') hex += c;
  }
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? *b : Bytes{};
}

// Builds a primitive element with a one-octet short-form length, so the text must stay under 128
// bytes. For example, tag 0x17 with a 13-character time gives 17 0D followed by the characters.
Bytes Text(uint8_t tag, std::string_view text) {
  Bytes out = ToBytes(text);
  out.insert(out.begin(), {tag, static_cast<uint8_t>(text.size())});
  return out;
}

// Wraps a NULL (05 00) in depth SEQUENCEs, each adding two header bytes. Nested(2) is 30 04 30 02
// 05 00, and Nested(5) is 12 bytes, because every length stays under 128 and takes one octet.
Bytes Nested(int depth) {
  Bytes der = {0x05, 0x00};
  for (int i = 0; i < depth; ++i) {
    Bytes outer = {0x30};
    AppendLength(outer, der.size());
    outer.insert(outer.end(), der.begin(), der.end());
    der = std::move(outer);
  }
  return der;
}

// A case's name as a test name: letters and digits, "_" for the rest.
std::string TestName(std::string_view name) {
  // gtest accepts only letters, digits and underscores in parameter names. The cast to unsigned
  // char keeps isalnum defined for bytes above 0x7F.
  std::string n(name);
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

// One row of the Validate table. The message is matched by prefix, so a row can stop before parts
// that depend on the input's layout, such as the offset in the nesting case.
struct HostileCase {
  const char* name;
  Bytes input;
  const char* error;  // the start of the expected message
};

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, IsRefusedWithAClearError) {
  const HostileCase& c = GetParam();
  auto v = Validate(c.input);
  ASSERT_FALSE(v) << c.name;
  // Compares only as many characters as the expected prefix has, and prints the full actual
  // message when they differ.
  EXPECT_EQ(v.error().Message().substr(0, std::string_view(c.error).size()), c.error)
      << c.name << ": " << v.error().Message();
}

// Each row breaks one DER rule at a known offset. For example, 3005020101 declares five content
// bytes where three follow, and in 3006 3080 … the indefinite length belongs to the inner element,
// hence offset 2. Nested(40) exceeds the default limit of 32 levels.
std::vector<HostileCase> HostileCases() {
  // Nine length octets are refused as too large. Eight all-ones octets are taken as a length and
  // then refused as truncated, so up to eight length octets are read as a number.
  return {
      {"empty", {}, "asn1: data truncated (no element) at offset 0"},
      {"tag only", FromHex("30"), "asn1: data truncated in the length at offset 0"},
      {"contents short", FromHex("3005020101"),
       "asn1: data truncated at offset 0 (element of 5 bytes, 3 remain)"},
      {"long form truncated", FromHex("0482010000"),
       "asn1: data truncated at offset 0 (element of 256 bytes"},
      {"length octets missing", FromHex("0483ffff"),
       "asn1: data truncated in the length at offset 0"},
      {"indefinite", FromHex("3080020101 0000"), "asn1: indefinite length (not DER) at offset 0"},
      {"indefinite inside", FromHex("3006 3080 0500 0000"),
       "asn1: indefinite length (not DER) at offset 2"},
      {"long form for short length", FromHex("04810101"),
       "asn1: length not minimally encoded at offset 0"},
      {"leading zero length octet", FromHex("0482008001"),
       "asn1: length not minimally encoded at offset 0"},
      {"reserved length octet", FromHex("04ff"), "asn1: reserved length octet 0xFF at offset 0"},
      {"nine length octets", FromHex("0489010000000000000000"),
       "asn1: length too large at offset 0"},
      {"length beyond the address space", FromHex("0488ffffffffffffffff00"),
       "asn1: data truncated at offset 0"},
      {"high tag not minimal", FromHex("1f800100"),
       "asn1: tag number not minimally encoded at offset 0"},
      {"high form for low tag", FromHex("1f0500"),
       "asn1: tag number not minimally encoded at offset 0"},
      {"high tag truncated", FromHex("1f81"), "asn1: data truncated in the tag at offset 0"},
      {"tag number overflow", FromHex("1fffffffffff7f00"),
       "asn1: tag number too large at offset 0"},
      {"trailing data", FromHex("05000500"), "asn1: unexpected data after the element at offset 2"},
      {"child overruns parent", FromHex("3003020501"), "asn1: data truncated at offset 2"},
      {"too deep", Nested(40), "asn1: nesting deeper than 32 levels at offset"},
      {"end of contents", FromHex("3002 0000"), "asn1: end-of-contents octets in DER at offset 2"},
      {"primitive sequence", FromHex("1000"), "asn1: primitive SEQUENCE or SET at offset 0"},
      {"constructed octet string", FromHex("2403040101"),
       "asn1: constructed OCTET STRING at offset 0"},
      {"integer not minimal", FromHex("3004 0202007f"),
       "asn1: INTEGER not minimally encoded at offset 2"},
      {"negative integer not minimal", FromHex("0202ff80"),
       "asn1: INTEGER not minimally encoded at offset 0"},
      {"empty integer", FromHex("0200"), "asn1: empty INTEGER at offset 0"},
      {"boolean 01", FromHex("010101"), "asn1: BOOLEAN not DER-encoded at offset 0"},
      {"null with contents", FromHex("050100"), "asn1: NULL with contents at offset 0"},
      {"oid not minimal", FromHex("06028001"),
       "asn1: object identifier subidentifier not minimal at offset 0"},
      {"oid truncated", FromHex("06022a86"), "asn1: object identifier truncated at offset 0"},
      {"empty oid", FromHex("0600"), "asn1: empty object identifier at offset 0"},
      {"bit string unused bits set", FromHex("030207ff"),
       "asn1: BIT STRING with unused bits set at offset 0"},
      {"bit string 8 unused", FromHex("030208ff"),
       "asn1: BIT STRING with invalid unused bits at offset 0"},
      {"utc time with offset", Text(0x17, "2603050907+0300"), "asn1: UTCTime not in the form"},
      {"utc time month 13", Text(0x17, "261305090703Z"), "asn1: time with a field out of range"},
      {"generalized time trailing zero", Text(0x18, "20260305090703.0Z"),
       "asn1: GeneralizedTime not in the DER form"},
      {"generalized time 30 February", Text(0x18, "20260230090703Z"),
       "asn1: time with a field out of range"},
  };
}

// The name generator gives each instance its row's label, e.g.
// Table/HostileInput.IsRefusedWithAClearError/contents_short.
INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return TestName(info.param.name); });

TEST(DerReader, ElementsAreViewsIntoTheInput) {
  Bytes der = FromHex("300a 020105 a003 0401ff 0500");
  // Offsets reported by this reader and by readers entered from it count from the start of der,
  // not from the start of the SEQUENCE contents.
  Reader r(der);
  auto seq = r.Read(tags::kSequence);
  ASSERT_TRUE(seq) << seq.error().Message();
  // raw covers the whole element, header included, at the caller's own address.
  EXPECT_EQ(seq->raw.data(), der.data());
  EXPECT_EQ(seq->raw.size(), der.size());
  EXPECT_TRUE(r.AtEnd());
  auto in = r.Enter(*seq);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Depth(), 1);
  auto i = in->Read(tags::kInteger);
  ASSERT_TRUE(i);
  EXPECT_EQ(DecodeInt64(*i), 5);
  // The INTEGER occupies bytes 2 to 4, so the next element starts at 5.
  EXPECT_EQ(in->Offset(), 5u);
  // A non-matching optional tag yields success with an empty optional and consumes nothing; the
  // [0] at offset 5 is still read next.
  auto missing = in->ReadOptional(ContextTag(1));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto tagged = in->ReadOptional(ContextTag(0));
  ASSERT_TRUE(tagged && *tagged);
  EXPECT_EQ((*tagged)->offset, 5u);
  // The [0] header takes two bytes, so its contents begin at 7.
  EXPECT_EQ((*tagged)->contents.data(), der.data() + 7);
  auto wrong = in->Read(tags::kInteger);
  ASSERT_FALSE(wrong);
  // The failed read names both the expected and the found tag at the NULL's offset 10.
  EXPECT_EQ(wrong.error().Message(), "asn1: expected INTEGER at offset 10, found NULL");
  EXPECT_EQ(in->ExpectEnd("the sequence").error().Message(),
            "asn1: unexpected data after the sequence at offset 10");
}

TEST(DerReader, LimitsComeFromTheNamedStruct) {
  Bytes deep = Nested(5);
  EXPECT_TRUE(Validate(deep, Limits{.maxSize = 1024, .maxDepth = 5}));
  auto tooDeep = Validate(deep, Limits{.maxSize = 1024, .maxDepth = 4});
  ASSERT_FALSE(tooDeep);
  // SEQUENCEs of Nested(5) start at offsets 0, 2, 4, 6 and 8. A limit of 4 refuses the fifth, at
  // 8, while a limit of 5 admits all five.
  EXPECT_EQ(tooDeep.error().Message(), "asn1: nesting deeper than 4 levels at offset 8");
  auto tooBig = Validate(deep, Limits{.maxSize = deep.size() - 1, .maxDepth = 32});
  ASSERT_FALSE(tooBig);
  // maxSize is compared with the whole input. 12 bytes against a limit of 11 fails, and a limit
  // equal to the size passes.
  EXPECT_EQ(tooBig.error().Message(), "asn1: input of 12 bytes exceeds the limit of 11 bytes");
  EXPECT_TRUE(Validate(deep, Limits{.maxSize = deep.size(), .maxDepth = 32}));
}

TEST(DerReader, NeverReadsPastATruncatedBuffer) {
  // Every prefix of a valid element is refused, and a reader over a prefix stays inside it.
  Bytes der = FromHex("3082010a");
  // 266 content bytes: an OCTET STRING header of four bytes plus 262 (0x0106) zero bytes from
  // resize fill the SEQUENCE exactly, 270 bytes in all.
  der.resize(4 + 266);
  der[4] = 0x04;
  der[5] = 0x82;
  der[6] = 0x01;
  der[7] = 0x06;
  ASSERT_TRUE(Validate(der)) << Validate(der).error().Message();
  for (size_t n = 0; n < der.size(); ++n) {
    // Each prefix is its own buffer of exactly n bytes, from 0 up to one short of the full
    // element.
    Bytes prefix(der.begin(), der.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(Validate(prefix)) << n;
  }
}

TEST(DerReader, DecodesValues) {
  auto e = [](std::string_view hex) {
    // static so each buffer outlives the element whose views point into it. Growing keep moves the
    // inner vectors, which keeps their storage in place.
    static std::vector<Bytes> keep;
    keep.push_back(FromHex(hex));
    Reader r(keep.back());
    return *r.Read();
  };
  EXPECT_EQ(DecodeBoolean(e("0101ff")), true);
  EXPECT_EQ(DecodeInteger(e("02020080"))->Contents(), Bytes({0x00, 0x80}));
  // Nine content bytes starting 01 make 2^64, which does not fit in int64.
  EXPECT_FALSE(DecodeInt64(e("0209010000000000000000")));
  EXPECT_EQ(DecodeObjectIdentifier(e("06092a864886f70d010702"))->ToString(),
            "1.2.840.113549.1.7.2");
  // 0xF8 is 11111000, so the three unused low bits are zero and are accepted.
  auto bits = DecodeBitString(e("030203f8"));
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->unusedBits, 3);
  EXPECT_EQ(DecodeString(e("1603616263")), "abc");
  // IA5String content must be ASCII, so 0xFF is refused.
  EXPECT_FALSE(DecodeString(e("1601ff")));
  EXPECT_FALSE(DecodeOctetString(e("0500")));
  const auto t = sys_days{2026y / 3 / 5} + 9h + 7min + 3s;
  EXPECT_EQ(DecodeTime(e("170d" + base::HexEncode(AsBytes("260305090703Z")))), t);
  // The two-digit year 50 reads as 1950, while 26 above reads as 2026.
  EXPECT_EQ(DecodeTime(e("170d" + base::HexEncode(AsBytes("500101000000Z")))),
            base::TimePoint(sys_days{1950y / 1 / 1}));
  // Three fraction digits after the seconds add 125 ms.
  EXPECT_EQ(DecodeTime(e("1813" + base::HexEncode(AsBytes("20260305090703.125Z")))), t + 125ms);
  // 29 February is accepted in 2024, while the table refuses 30 February.
  EXPECT_EQ(DecodeTime(e("180f" + base::HexEncode(AsBytes("20240229000000Z")))),
            base::TimePoint(sys_days{2024y / 2 / 29}));
}

TEST(DerReader, WriterOutputReadsBack) {
  std::vector<Value> members;
  // The magnitude FF 01 has its top bit set, so the encoder must add a sign byte, and Magnitude
  // gives the two bytes back without it.
  members.push_back(IntegerValue(Integer::FromUnsigned(Bytes{0xFF, 0x01})));
  members.push_back(Implicit(0, OctetString({1, 2, 3})));
  // A tag number of 1000 needs the multi-byte tag form, so this checks that writer and reader
  // agree on it.
  members.push_back(Value::Leaf(ContextTag(1000, false), {9}));
  Bytes der = Sequence(std::move(members)).Encode();
  ASSERT_TRUE(Validate(der));
  Reader r(der);
  auto seq = r.Read(tags::kSequence);
  auto in = r.Enter(*seq);
  EXPECT_EQ(DecodeInteger(*in->Read())->Magnitude(), Bytes({0xFF, 0x01}));
  // ContextTag(n, false) matches the primitive form produced by implicitly tagging an OCTET
  // STRING, while ContextTag(n) elsewhere matches constructed elements such as a0 and a1.
  auto implicit = in->Read(ContextTag(0, false));
  ASSERT_TRUE(implicit);
  EXPECT_EQ(implicit->contents.size(), 3u);
  auto high = in->Read(ContextTag(1000, false));
  ASSERT_TRUE(high) << high.error().Message();
  EXPECT_EQ(high->contents[0], 9);
}

constexpr Limits kStrict{};
// Only non-minimal lengths are relaxed; indefinite lengths and more than eight length octets stay
// refused.
constexpr Limits kLenient{.acceptNonMinimalLengths = true};

TEST(DerReaderSteps, ReadAndEnterInOneCall) {
  // SEQUENCE { OID 1.2.840.113549.1.7.2, [0] { SET { INTEGER 5 } }, OCTET STRING ab,
  //            [1] { NULL, NULL } }
  Bytes der = FromHex("3021 06092a864886f70d010702 a005 3103 020105 0401ab a104 0500 0500");
  // Sets the outer length to the bytes after the two-byte header (27 here), so the length octet
  // written in the literal is overwritten.
  der[1] = static_cast<uint8_t>(der.size() - 2);
  Reader top(der);
  // A reader built over a buffer reports that whole buffer as its enclosing element.
  EXPECT_EQ(top.Enclosing().raw.data(), der.data());
  EXPECT_EQ(top.Enclosing().raw.size(), der.size());
  auto fields = top.ReadSequence();
  ASSERT_TRUE(fields) << fields.error().Message();
  EXPECT_TRUE(top.AtEnd());
  // Each entered element adds one level: the SEQUENCE gives 1, the [0] gives 2 and the SET gives
  // 3.
  EXPECT_EQ(fields->Depth(), 1);
  EXPECT_EQ(fields->Enclosing().tag, tags::kSequence);
  EXPECT_EQ(fields->Enclosing().raw.data(), der.data());
  EXPECT_EQ(fields->Enclosing().contents.size(), der.size() - 2);

  EXPECT_EQ(fields->ReadObjectIdentifier()->ToString(), "1.2.840.113549.1.7.2");
  auto explicit0 = fields->ReadExplicit(0);
  ASSERT_TRUE(explicit0) << explicit0.error().Message();
  // The OID header and its nine bytes fill offsets 2 to 12, so [0] starts at 13 and its SET at 15.
  EXPECT_EQ(explicit0->Enclosing().offset, 13u);
  auto set = explicit0->ReadSet();
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->Depth(), 3);
  EXPECT_EQ(set->Enclosing().raw.data(), der.data() + 15);
  EXPECT_EQ(set->ReadInt64(), 5);
  EXPECT_TRUE(set->ExpectEnd("the SET"));
  EXPECT_TRUE(explicit0->ExpectEnd("[0]"));

  // Optional forms: absent (nothing consumed), then present.
  auto absent = fields->ReadExplicitOptional(1);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // An absent optional list is an empty vector, not an error, and the OCTET STRING at 20 is read
  // next.
  auto noList = fields->ReadOptionalList(ContextTag(1));
  ASSERT_TRUE(noList);
  EXPECT_TRUE(noList->empty());
  auto octets = fields->ReadOctetString();
  ASSERT_TRUE(octets);
  EXPECT_EQ(Bytes(octets->begin(), octets->end()), Bytes({0xAB}));
  EXPECT_EQ(octets->data(), der.data() + 22);
  // Reader copies keep their own position, so this copy can read the list again after fields has
  // moved past it.
  Reader beforeList = *fields;
  auto list = fields->ReadOptionalList(ContextTag(1));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // List members are raw element views; the second NULL lies at 27 after the [1] header at 23 and
  // the first NULL at 25.
  EXPECT_EQ((*list)[1].data(), der.data() + 27);
  EXPECT_EQ((*list)[1].size(), 2u);
  EXPECT_TRUE(fields->AtEnd());
  EXPECT_EQ(beforeList.ReadList(ContextTag(1))->size(), 2u);
  auto present = fields->ReadExplicitOptional(1);
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);  // at the end

  // The third INTEGER is 2^63 with a leading zero byte. ReadInt64 refuses it without consuming it,
  // so ReadInteger then reads the same element, and Magnitude drops the sign byte.
  Bytes integers = FromHex("020100 02087fffffffffffffff 0209008000000000000000");
  Reader r(integers);
  EXPECT_EQ(r.ReadInt64(), 0);
  EXPECT_EQ(r.ReadInt64(), INT64_MAX);
  EXPECT_FALSE(r.ReadInt64());
  auto big = r.ReadInteger();
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Magnitude(), FromHex("8000000000000000"));
  EXPECT_TRUE(r.AtEnd());
}

struct StepCase {
  const char* name;
  Bytes input;
  Limits limits;
  int depth;  // SEQUENCEs entered before the step
  // The step under test; its result is reduced to success or error by Done.
  std::function<Result<void>(Reader&)> step;
  const char* error;  // the whole expected message
};

// Drops the value so steps with different result types fit one std::function signature.
template <class T>
Result<void> Done(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

class StepHostileInput : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepHostileInput, IsRefusedAndNothingIsConsumed) {
  const StepCase& c = GetParam();
  Reader r(c.input, c.limits);
  // Enters the given number of SEQUENCEs, replacing r with each inner reader, so the step runs
  // inside them and its error carries an inner offset.
  for (int i = 0; i < c.depth; ++i) {
    auto inner = r.ReadSequence();
    ASSERT_TRUE(inner) << inner.error().Message();
    r = *inner;
  }
  // Pointer and size of the remaining view are both compared afterwards, so a refused step must
  // not advance the reader at all.
  const BytesView before = r.Rest();
  auto got = c.step(r);
  ASSERT_FALSE(got) << c.name;
  EXPECT_EQ(got.error().Message(), c.error) << c.name;
  EXPECT_EQ(r.Rest().data(), before.data()) << c.name;
  EXPECT_EQ(r.Rest().size(), before.size()) << c.name;
}

std::vector<StepCase> StepCases() {
  const auto sequence = [](Reader& r) { return Done(r.ReadSequence()); };
  const auto int64 = [](Reader& r) { return Done(r.ReadInt64()); };
  const auto list = [](Reader& r) { return Done(r.ReadList(tags::kSequence)); };
  const auto optionalList = [](Reader& r) { return Done(r.ReadOptionalList(ContextTag(0))); };
  const auto oid = [](Reader& r) { return Done(r.ReadObjectIdentifier()); };
  const auto integer = [](Reader& r) { return Done(r.ReadInteger()); };
  const auto octets = [](Reader& r) { return Done(r.ReadOctetString()); };
  // A present but broken optional element is an error, not absent. A list fails whole if any
  // member overruns: in 3005 0500 020501 the INTEGER at 4 declares five bytes where one remains.
  // Lenient lengths are still checked against the data left.
  return {
      {"empty", {}, kStrict, 0, sequence, "asn1: data truncated (no element) at offset 0"},
      {"truncated", FromHex("3005020101"), kStrict, 0, sequence,
       "asn1: data truncated at offset 0 (element of 5 bytes, 3 remain)"},
      {"truncated length", FromHex("3082 01"), kStrict, 0, sequence,
       "asn1: data truncated in the length at offset 0"},
      {"wrong tag", FromHex("3100"), kStrict, 0, sequence,
       "asn1: expected SEQUENCE at offset 0, found SET"},
      {"set for sequence", FromHex("3000"), kStrict, 0, [](Reader& r) { return Done(r.ReadSet()); },
       "asn1: expected SET at offset 0, found SEQUENCE"},
      {"other explicit tag", FromHex("a100"), kStrict, 0,
       [](Reader& r) { return Done(r.ReadExplicit(0)); },
       "asn1: expected [0] at offset 0, found [1]"},
      {"primitive entered", FromHex("0400"), kStrict, 0,
       [](Reader& r) { return Done(r.ReadConstructed(tags::kOctetString)); },
       "asn1: OCTET STRING at offset 0 is not constructed"},
      {"optional explicit truncated", FromHex("a005 3000"), kStrict, 0,
       [](Reader& r) { return Done(r.ReadExplicitOptional(0)); },
       "asn1: data truncated at offset 0 (element of 5 bytes, 2 remain)"},
      {"long form for short length", FromHex("3081 03 020105"), kStrict, 0, sequence,
       "asn1: length not minimally encoded at offset 0"},
      {"leading zero length octet", FromHex("3082 0003 020105"), kStrict, 0, sequence,
       "asn1: length not minimally encoded at offset 0"},
      {"nine length octets, lenient", FromHex("3089 000000000000000003 020105"), kLenient, 0,
       sequence, "asn1: length too large at offset 0"},
      {"indefinite, lenient", FromHex("3080 020105 0000"), kLenient, 0, sequence,
       "asn1: indefinite length (not DER) at offset 0"},
      {"lenient lengths still bounded", FromHex("3084 00000010 020105"), kLenient, 0, sequence,
       "asn1: data truncated at offset 0 (element of 16 bytes, 3 remain)"},
      {"too deep", Nested(3), Limits{.maxSize = 64, .maxDepth = 1}, 1, sequence,
       "asn1: nesting deeper than 1 levels at offset 2"},
      {"too deep for a list", Nested(2), Limits{.maxSize = 64, .maxDepth = 0}, 0, list,
       "asn1: nesting deeper than 0 levels at offset 0"},
      {"oid with a non-minimal arc", FromHex("3005 06032a8001"), kStrict, 1, oid,
       "asn1: object identifier subidentifier not minimal at offset 2"},
      {"oid for an integer", FromHex("020105"), kStrict, 0, oid,
       "asn1: expected OBJECT IDENTIFIER at offset 0, found INTEGER"},
      {"integer too large for 64 bits", FromHex("300b 0209010000000000000000"), kStrict, 1, int64,
       "asn1: INTEGER too large at offset 2"},
      {"integer not minimal", FromHex("0202007f"), kStrict, 0, int64,
       "asn1: INTEGER not minimally encoded at offset 0"},
      {"empty integer", FromHex("0200"), kStrict, 0, integer, "asn1: empty INTEGER at offset 0"},
      {"octet string for null", FromHex("0500"), kStrict, 0, octets,
       "asn1: expected OCTET STRING at offset 0, found NULL"},
      {"list member overruns the list", FromHex("3005 0500 020501"), kStrict, 0, list,
       "asn1: data truncated at offset 4 (element of 5 bytes, 1 remain)"},
      {"optional list member malformed", FromHex("a004 0500 0481"), kStrict, 0, optionalList,
       "asn1: data truncated in the length at offset 4"},
      {"optional list behind a broken element", FromHex("30"), kStrict, 0, optionalList,
       "asn1: data truncated in the length at offset 0"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, StepHostileInput, ::testing::ValuesIn(StepCases()),
                         [](const auto& info) { return TestName(info.param.name); });

TEST(DerReaderLeniency, NonMinimalLengthsOnlyWhenTheLimitsSaySo) {
  struct Case {
    const char* name;
    const char* hex;  // SEQUENCE { INTEGER 5 } with the outer length as written
  } cases[] = {
      {"long form below 128", "3081 03 020105"},
      {"leading zero octet", "3082 0003 020105"},
      {"eight length octets", "3088 0000000000000003 020105"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = FromHex(c.hex);
    Reader strict(der);
    auto refused = strict.ReadSequence();
    ASSERT_FALSE(refused);
    // Each of these three lengths is refused with the same message by a reader given the default
    // limits.
    EXPECT_EQ(refused.error().Message(), "asn1: length not minimally encoded at offset 0");
    EXPECT_FALSE(Validate(der));

    // The limits are the second constructor argument; kLenient lets the same bytes read as
    // SEQUENCE { INTEGER 5 }.
    Reader lenient(der, kLenient);
    auto inner = lenient.ReadSequence();
    ASSERT_TRUE(inner) << inner.error().Message();
    // The element as it stands, header and all.
    EXPECT_EQ(inner->Enclosing().raw.size(), der.size());
    EXPECT_EQ(inner->ReadInt64(), 5);
    EXPECT_TRUE(inner->AtEnd());
    EXPECT_TRUE(lenient.AtEnd());
    EXPECT_TRUE(Validate(der, kLenient));
  }
  // Inside, the leniency travels with the reader; a reader over a piece of the input made
  // afresh is strict again.
  const Bytes nested = FromHex("3006 0481 03 616263");
  Reader lenient(nested, kLenient);
  auto outer = lenient.ReadSequence();
  ASSERT_TRUE(outer);
  auto octets = outer->ReadOctetString();
  ASSERT_TRUE(octets) << octets.error().Message();
  EXPECT_EQ(AsText(*octets), "abc");
  // Built without limits, this reader over the SEQUENCE contents refuses the 0481 03 length that
  // the entered reader accepted.
  Reader again(outer->Enclosing().contents);
  EXPECT_EQ(again.Read().error().Message(), "asn1: length not minimally encoded at offset 0");
}

TEST(DerReaderLeniency, TellsACutOffElementFromAMalformedOne) {
  struct Case {
    const char* hex;
    Limits limits;
    bool readable;
    bool truncated;
  } cases[] = {
      {"0500", {}, true, false},
      {"3005 020101", {}, false, true},
      {"0482 0100 00", {}, false, true},
      {"3082 01", {}, false, false},         // length octets missing
      {"3080 0000", {}, false, false},       // indefinite
      {"3081 05 020101", {}, false, false},  // not minimal
      {"3081 05 020101", kLenient, false, true},
      {"30", {}, false, false},
      {"", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes der = FromHex(c.hex);
    Reader r(der, c.limits);
    // NextIsTruncated is true only when the header parses and declares more bytes than remain. A
    // broken header, a missing length, an indefinite length or a length refused under strict
    // limits gives false; the same non-minimal length under kLenient gives true.
    EXPECT_EQ(r.NextIsTruncated(), c.truncated);
    EXPECT_EQ(r.Read().has_value(), c.readable);
  }
  const Bytes big = FromHex("3005 020101");
  Reader tooBig(big, Limits{.maxSize = 2});
  // The input exceeds maxSize, and that refusal is not reported as a cut-off element.
  EXPECT_FALSE(tooBig.NextIsTruncated());
}

}  // namespace
}  // namespace orvane::asn1
