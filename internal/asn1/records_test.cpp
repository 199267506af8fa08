/*
 * Checks the DER encoders for CMS attributes and signer records against fixed hex encodings.
 * Attribute constructors wrap each value in a one-value SET, and EncodeDERSet sorts its members
 * while EncodeDERSequence keeps the given order. Each encoder writes lines to a progress sink only
 * when one is passed. FourAttrs gives a shared, repeatable attribute list built from the test PKI
 * at one fixed time, so the sorting and the diagnostic lines can be checked against known bytes.
 */
#include "internal/asn1/records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/test_pki.h"
#include "internal/base/encoding.h"
#include "internal/base/progress.h"

namespace orvane::asn1 {
namespace {

using namespace std::chrono;

std::string Hex(BytesView b) { return base::HexEncode(b); }

// A fixed time of 09:07:03 UTC with whole seconds, so the UTCTime text in the expectations is
// known in advance.
base::TimePoint March5() { return sys_days{2026y / 3 / 5} + 9h + 7min + 3s; }

// The signed attributes of the shared RSA signer over "content" with SHA-256 at March5. The tests
// below index four of them, the last being the 1.2.840.113549.1.9.16.2.47 attribute.
std::vector<Attribute> FourAttrs() {
  const auto& pki = testpki::SharedPki();
  return testpki::BaseSignedAttrs(pki.rsa, AsBytes("content"), HashFunc::kSHA256, March5());
}

TEST(Attributes, ConstructorsWriteOneValueSets) {
  Attribute ct = MakeAttr(kOIDContentType, kOIDData);
  EXPECT_EQ(ct.Type, kOIDContentType);
  EXPECT_EQ(Hex(ct.Value), "310b06092a864886f70d010701");
  Attribute md = MakeAttrBytes(kOIDMessageDigest, Bytes(32, 0xAA));
  EXPECT_EQ(Hex(md.Value), "31220420" + std::string(64, 'a'));
  // The added 750ms does not appear in the expected "260305090703Z", so the fraction is dropped
  // from the written time.
  Attribute st = MakeAttrTime(kOIDSigningTime, March5() + 750ms);
  EXPECT_EQ(Hex(st.Value), "310f170d" + Hex(AsBytes("260305090703Z")));
  // From 2050 the signing time must be a GeneralizedTime (RFC 5652 11.3).
  Attribute late = MakeAttrTime(kOIDSigningTime, sys_days{2050y / 1 / 2} + 3h);
  EXPECT_EQ(Hex(late.Value), "3111180f" + Hex(AsBytes("20500102030000Z")));
  // The whole attribute is a SEQUENCE of its type OID followed by the value SET produced above.
  EXPECT_EQ(Hex(Encode(ct)), "301806092a864886f70d010903310b06092a864886f70d010701");
}

// Both orders must give the same bytes because DER sorts SET OF members by their encodings. All
// members start with the 0x30 tag, so here the length octet decides the order: 0x18 < 0x1C < 0x2F
// < 0x81.
TEST(Attributes, SetIsSortedWhateverTheGivenOrder) {
  std::vector<Attribute> attrs = FourAttrs();
  std::vector<Attribute> reversed(attrs.rbegin(), attrs.rend());
  Bytes a = EncodeDERSet(attrs, nullptr);
  Bytes b = EncodeDERSet(reversed, nullptr);
  EXPECT_EQ(a, b);
  Reader r(a);
  auto set = r.Read(tags::kSet);
  ASSERT_TRUE(set);
  auto in = r.Enter(*set);
  std::vector<std::string> order;
  std::vector<uint8_t> lengthOctets;
  while (!in->AtEnd()) {
    auto e = in->Read(tags::kSequence);
    ASSERT_TRUE(e);
    // raw[1] is the first length octet after the one-octet SEQUENCE tag.
    lengthOctets.push_back(e->raw[1]);
    Reader f(e->contents);
    // The first field of each attribute is its type OID.
    order.push_back(DecodeObjectIdentifier(*f.Read())->ToString());
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.5",
                                      "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.16.2.47"}));
  ASSERT_EQ(lengthOctets.size(), 4u);
  EXPECT_EQ(lengthOctets[0], 0x18);
  EXPECT_EQ(lengthOctets[1], 0x1C);
  EXPECT_EQ(lengthOctets[2], 0x2F);
  // The last attribute's contents exceed 127 bytes, so its length takes the long form, whose first
  // octet is 0x81 or more.
  EXPECT_GE(lengthOctets[3], 0x81);
}

TEST(Attributes, SequenceKeepsTheGivenOrder) {
  std::vector<Attribute> attrs = FourAttrs();
  // Swapping puts the largest attribute first, an order that a sort would undo.
  std::swap(attrs[0], attrs[3]);
  base::ProgressCapture progress;
  Bytes seq = EncodeDERSequence(attrs, &progress);
  std::string out = progress.Text();
  Reader r(seq);
  auto in = r.Enter(*r.Read(tags::kSequence));
  for (const Attribute& a : attrs) {
    auto e = in->Read(tags::kSequence);
    ASSERT_TRUE(e);
    // Each element matches the attribute's own encoding, so the sequence encoder writes the
    // members as given and does not reorder them.
    EXPECT_EQ(Bytes(e->raw.begin(), e->raw.end()), Encode(a));
  }
  EXPECT_TRUE(in->AtEnd());
  // One line per attribute, nothing else.
  std::string expected;
  for (size_t i = 0; i < attrs.size(); ++i) {
    expected += "  Attr[" + std::to_string(i) + "] OID: " + attrs[i].Type.ToString() +
                ", encoded: " + std::to_string(Encode(attrs[i]).size()) + " bytes\n";
  }
  EXPECT_EQ(out, expected);
  // The encoder's lines are diagnostics of the standard output only.
  EXPECT_EQ(progress.DebugText(), "");
}

// Zero members give a zero-length SET or SEQUENCE, and nothing is printed for them.
TEST(Attributes, EmptyListsAreEmptyContainers) {
  base::ProgressCapture progress;
  EXPECT_EQ(Hex(EncodeDERSet({}, &progress)), "3100");
  EXPECT_EQ(Hex(EncodeDERSequence({}, &progress)), "3000");
  EXPECT_EQ(progress.Text(), "");
}

// A caller that passes no sink gets no lines: the encoders never print on their own.
TEST(Attributes, WithoutASinkNothingIsPrinted) {
  ::testing::internal::CaptureStdout();
  // The bytes with and without a sink are compared below, so passing a sink changes only the
  // printing.
  Bytes set = EncodeDERSet(FourAttrs(), nullptr);
  Bytes seq = EncodeDERSequence(FourAttrs(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  base::ProgressCapture progress;
  EXPECT_EQ(EncodeDERSet(FourAttrs(), &progress), set);
  EXPECT_EQ(EncodeDERSequence(FourAttrs(), &progress), seq);
  EXPECT_NE(progress.Text(), "");
}

// For each member, the set encoder prints the type and length, up to 32 leading bytes in hex, and
// where the 0x31 SET tag first appears within the first 30 bytes.
TEST(Attributes, SetPrintsItsDiagnosticLines) {
  Attribute ct = MakeAttr(kOIDContentType, kOIDData);
  // A value that is not a SET: the check reports it.
  Attribute odd{kOIDMessageDigest, Bytes{0x04, 0x01, 0x00}};
  base::ProgressCapture progress;
  EncodeDERSet({ct, odd}, &progress);
  std::string out = progress.Text();
  // For ct, the 2-octet SEQUENCE header and the 11-octet type OID element put the value SET at
  // position 13. The odd value is shorter than 32 bytes, so it is shown whole.
  EXPECT_EQ(out,
            "  Attr[0] OID: 1.2.840.113549.1.9.3, encoded: 26 bytes\n"
            "    First 32 bytes: 301806092a864886f70d010903310b06092a864886f70d010701\n"
            "    \u2713 SET tag (0x31) found at position 13\n"
            "  Attr[1] OID: 1.2.840.113549.1.9.4, encoded: 16 bytes\n"
            "    First 32 bytes: 300e06092a864886f70d010904040100\n"
            "    \u2717 SET tag (0x31) NOT FOUND in first 30 bytes!\n");
  std::vector<Attribute> four = FourAttrs();
  // Clear drops the first run's lines, so only the four-attribute run is searched.
  progress.Clear();
  EncodeDERSet(four, &progress);
  out = progress.Text();
  Bytes scv2 = Encode(four[3]);
  EXPECT_NE(out.find("  Attr[3] OID: 1.2.840.113549.1.9.16.2.47, encoded: " +
                     std::to_string(scv2.size()) +
                     " bytes\n    First 32 bytes: " + Hex(BytesView(scv2).subspan(0, 32)) +
                     "\n    \u2713 SET tag (0x31) found at position 16\n"),
            std::string::npos)
      << out;
}

// The policy value is a SET holding one SEQUENCE of the policy OID, a SEQUENCE of the hash
// algorithm and the hash, and a SEQUENCE of qualifiers. The only qualifier pairs the SPURI OID
// with an IA5String URI.
TEST(Attributes, SignaturePolicyIdentifier) {
  auto attr = MakeNationalPolicyAttr();
  ASSERT_TRUE(attr) << attr.error().Message();
  EXPECT_EQ(attr->Type, kOIDSignaturePolicyIdentifier);
  Reader r(attr->Value);
  auto set = r.Read(tags::kSet);
  ASSERT_TRUE(set);
  auto values = r.Enter(*set);
  auto id = values->Read(tags::kSequence);
  ASSERT_TRUE(id);
  EXPECT_TRUE(values->AtEnd());
  auto f = values->Enter(*id);
  EXPECT_EQ(DecodeObjectIdentifier(*f->Read())->ToString(), "2.16.792.1.61.0.1.5070.3.3.1");
  auto hash = f->Read(tags::kSequence);
  ASSERT_TRUE(hash);
  auto hf = f->Enter(*hash);
  EXPECT_EQ(Hex(hf->Read()->raw), "300b0609608648016503040201");  // SHA-256, no parameters
  EXPECT_EQ(Hex(*DecodeOctetString(*hf->Read())),
            "ff39bd29463383f69b2052ac47439e06ce7c3b8646e888b6e5ae3e46ba08117a");
  auto quals = f->Read(tags::kSequence);
  ASSERT_TRUE(quals);
  EXPECT_TRUE(f->AtEnd());
  auto q = f->Enter(*quals);
  auto info = q->Read(tags::kSequence);
  auto qf = q->Enter(*info);
  EXPECT_EQ(DecodeObjectIdentifier(*qf->Read())->ToString(), "1.2.840.113549.1.9.16.5.1");
  auto uri = qf->Read(tags::kIA5String);
  ASSERT_TRUE(uri);
  EXPECT_EQ(AsText(uri->contents), NationalPolicyURI());
  EXPECT_TRUE(NationalPolicyURI().ends_with("/EimzaPolitikalari/216792161015070321.pdf"))
      << NationalPolicyURI();

  // The hash algorithm stays SHA-256 whatever the hash's length; the URI must be ASCII.
  auto other = MakeAttrSignaturePolicy(kOIDSignaturePolicyIdentifier, kOIDData, Bytes(5, 1), "x:y");
  ASSERT_TRUE(other);
  // The 5-byte hash still follows the same SHA-256 identifier, as a 5-octet OCTET STRING.
  EXPECT_NE(Hex(other->Value)
                .find("300b06096086480165030402010405"
                      "0101010101"),
            std::string::npos);
  auto bad = MakeAttrSignaturePolicy(kOIDSignaturePolicyIdentifier, kOIDData, Bytes(32, 1),
                                     "http://\xc3\xa7.example/");
  // The "ç" bytes are not ASCII, so building the IA5String fails, and the error is prefixed with
  // the field it came from.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "signature policy URI: asn1: text is not an IA5String (non-ASCII byte)");
}

// The fields are written as version, issuerAndSerial, digestAlgorithm, authenticated attributes,
// digestEncryptionAlgorithm, encryptedDigest, then unsigned attributes. Empty attribute fields are
// left out.
TEST(Records, SignerInfoFieldsInOrderWithOptionalsLeftOut) {
  SignerInfo si;
  si.Version = 1;
  // FromUnsigned prefixes 0x80 with a zero octet ("02020080") so the INTEGER stays positive.
  si.IssuerAndSerial = {Bytes{0x30, 0x00}, Integer::FromUnsigned(Bytes{0x80})};
  si.DigestAlgorithm = AlgorithmWithoutParams(kOIDSHA256);
  si.DigestEncryptionAlgorithm = AlgorithmWithNullParam(kOIDSHA256WithRSA);
  si.EncryptedDigest = {0xAB, 0xCD};
  const std::string head =
      "020101"
      "3006"
      "3000"
      "02020080"
      "300b0609608648016503040201";
  const std::string tail =
      "300d06092a864886f70d01010b0500"
      "0402abcd";
  EXPECT_EQ(Hex(Encode(si)), "302b" + head + tail);
  // The attribute fields are placed as given. Their four extra octets raise the length from 0x2b
  // (43) to 0x2f (47).
  si.AuthenticatedAttrs = {0xA0, 0x00};
  si.UnsignedAttrs = {0xA1, 0x00};
  EXPECT_EQ(Hex(Encode(si)), "302f" + head + "a000" + tail + "a100");
}

TEST(Records, ESSCertIDv2AndPolicyRecords) {
  ESSCertIDv2 id;
  id.CertHash = {1, 2};
  // With only the hash set, the hash algorithm and issuerSerial are both left out.
  EXPECT_EQ(Hex(Encode(id)), "300404020102");
  id.HashAlgorithm = AlgorithmWithoutParams(kOIDSHA384);
  // GeneralNamesOfName wraps the Name in a [4] directoryName inside a SEQUENCE, as "3004a4023000"
  // shows.
  id.IssuerSerial = IssuerAndSerial{GeneralNamesOfName(Bytes{0x30, 0x00}), Integer::FromInt64(7)};
  EXPECT_EQ(Hex(Encode(id)),
            "301c"
            "300b0609608648016503040202"
            "04020102"
            "3009"
            "3004a4023000"
            "020107");
  SigningCertificateV2 scv2;
  scv2.Certs.push_back(ESSCertIDv2{std::nullopt, {9}, std::nullopt});
  EXPECT_EQ(Hex(Encode(scv2)), "300730053003040109");
  OtherHash oh{AlgorithmWithoutParams(kOIDSHA256), {7}};
  EXPECT_EQ(Hex(Encode(oh)), "3010300b0609608648016503040201040107");
  // An empty qualifier writes only its OID.
  SigPolicyQualifierInfo q{kOIDSPURI, {}};
  EXPECT_EQ(Hex(Encode(q)), "300d060b2a864886f70d0109100501");
}

}  // namespace
}  // namespace orvane::asn1
