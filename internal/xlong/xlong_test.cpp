/*
 * Tests the four builders and the reference record encodings against a small PKI made once per
 * process, with CRLs and OCSP responses created and signed through the OpenSSL API. Output is
 * walked back with asn1::Reader through Top and Children. ExpectOtherHash checks each reference
 * hash against the digest that the signer's key kind calls for, across the RSA, P-256 and P-384
 * cases in kSigners. Further tests feed truncated and garbage input, then check that the result
 * still validates as DER and that the fallback lines appear in the captured progress text.
 */
#include "internal/xlong/xlong.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/asn1/der.h"
#include "internal/asn1/digest.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/records.h"
#include "internal/asn1/revocation_refs.h"
#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/revocation/ocsp.h"
#include "internal/x509/x509.h"
#include "testing/pki.h"

namespace orvane::xlong {
namespace {

namespace pki = orvane::testing::pki;
using std::chrono::system_clock;

// Gives the identity's certificate as the CertificatePtr the builders take.
CertificatePtr Ptr(const pki::Identity& id) { return id.cert.shared(); }

Bytes B(std::initializer_list<uint8_t> b) { return Bytes(b); }

// A PKI shared by the tests: a root CA (RSA) and signers of the three key kinds, an OCSP
// responder delegated by the CA, and a P-384 CA.
struct Fixture {
  pki::Identity ca = pki::MakeRootCA("Orvane XL Test CA");
  pki::Identity rsa =
      pki::Issue(ca, pki::SignerProfile("RSA Signer", pki::NationalId(11)), pki::KeyKind::kRsa2048);
  pki::Identity p256 =
      pki::Issue(ca, pki::SignerProfile("P256 Signer", pki::NationalId(12)), pki::KeyKind::kP256);
  pki::Identity p384 =
      pki::Issue(ca, pki::SignerProfile("P384 Signer", pki::NationalId(13)), pki::KeyKind::kP384);
  // The responder is issued by the CA with the OCSPSigning extended key usage and a P-256 key, so
  // it acts as a delegated responder.
  pki::Identity responder = [this] {
    pki::CertProfile p = pki::SignerProfile("OCSP Responder", "");
    p.extKeyUsage = "OCSPSigning";
    return pki::Issue(ca, p, pki::KeyKind::kP256);
  }();
};

const Fixture& F() {
  // Built on first use and never destroyed, so every test shares one set of keys and certificates,
  // and key generation runs once per process.
  static const Fixture* f = new Fixture();
  return *f;
}

struct CrlSpec {
  bool v2 = true;
  // When set, a crlNumber extension with this value is added, and ExpectCrlRef then expects a
  // third identifier field.
  std::optional<long> number;
  time_t thisUpdate = 1700000000;  // 2023-11-14
};

// A CRL made and signed with the OpenSSL API.
Bytes MakeCrl(const pki::Identity& issuer, const CrlSpec& spec) {
  base::CrlPtr crl(X509_CRL_new());
  // Without this call the CRL has no version field: the v1 form, in which extractRawCRLIssuer
  // skips nothing before the algorithm.
  if (spec.v2) X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  base::Asn1TimePtr t(ASN1_TIME_set(nullptr, spec.thisUpdate));
  X509_CRL_set1_lastUpdate(crl.get(), t.get());
  // nextUpdate is a week after thisUpdate and reuses the same ASN1_TIME object.
  ASN1_TIME_set(t.get(), spec.thisUpdate + 7 * 86400);
  X509_CRL_set1_nextUpdate(crl.get(), t.get());
  if (spec.number) {
    base::Asn1IntegerPtr n(ASN1_INTEGER_new());
    ASN1_INTEGER_set(n.get(), *spec.number);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n.get(), 0, 0);
  }
  EXPECT_GT(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()), 0);
  auto der = base::I2d(i2d_X509_CRL, crl.get(), "encode CRL");
  EXPECT_TRUE(der.has_value());
  // An encoding failure yields empty bytes after the failed expectation, so a broken fixture shows
  // as a test failure rather than a crash.
  return der.value_or(Bytes{});
}

struct OcspSpec {
  Bytes nonce;
  // byKey selects the [2] key-hash ResponderID. withCerts false leaves the signer certificate out,
  // so ParseOCSP has nothing to verify with.
  bool byKey = false;
  bool withCerts = true;
  time_t thisUpdate = 1700001000;  // producedAt is the time of signing
};

// A successful OCSP response for subject, signed with OCSP_basic_sign by signer.
Bytes MakeOcsp(const pki::Identity& subject, const pki::Identity& issuer,
               const pki::Identity& signer, const OcspSpec& spec) {
  base::OcspBasicPtr bs(OCSP_BASICRESP_new());
  // The CertID is built with SHA-1, independent of the reference hash; PrintNormalizedCertID
  // re-derives the hashes for its diagnostic only.
  base::OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), subject.cert.get(), issuer.cert.get()));
  base::Asn1TimePtr thisUpd(ASN1_TIME_set(nullptr, spec.thisUpdate));
  EXPECT_NE(OCSP_basic_add1_status(bs.get(), id.get(), V_OCSP_CERTSTATUS_GOOD, 0, nullptr,
                                   thisUpd.get(), nullptr),
            nullptr);
  if (!spec.nonce.empty()) {
    OCSP_basic_add1_nonce(bs.get(), const_cast<unsigned char*>(spec.nonce.data()),
                          static_cast<int>(spec.nonce.size()));
  }
  unsigned long flags = 0;
  if (spec.byKey) flags |= OCSP_RESPID_KEY;
  if (!spec.withCerts) flags |= OCSP_NOCERTS;
  EXPECT_EQ(
      OCSP_basic_sign(bs.get(), signer.cert.get(), signer.key.get(), EVP_sha256(), nullptr, flags),
      1);
  base::OcspResponsePtr resp(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs.get()));
  auto der = base::I2d(i2d_OCSP_RESPONSE, resp.get(), "encode OCSP response");
  EXPECT_TRUE(der.has_value());
  return der.value_or(Bytes{});
}

// Children of a constructed element (asserting success).
std::vector<asn1::Element> Children(const asn1::Element& e) {
  std::vector<asn1::Element> out;
  // The element's own header is read first, then Enter narrows to its contents, so only direct
  // children are returned.
  asn1::Reader top(e.raw);
  auto self = top.Read();
  EXPECT_TRUE(self);
  if (!self) return out;
  auto inner = top.Enter(*self);
  EXPECT_TRUE(inner);
  if (!inner) return out;
  // Reads siblings until the contents are used up; a read error is reported and stops the loop.
  while (!inner->AtEnd()) {
    auto c = inner->Read();
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) break;
    out.push_back(*c);
  }
  return out;
}

asn1::Element Top(BytesView der) {
  // Every builder output must validate as DER before it is walked.
  EXPECT_TRUE(asn1::Validate(der)) << asn1::Validate(der).error().Message();
  asn1::Reader r(der);
  auto e = r.Read();
  EXPECT_TRUE(e);
  return *e;
}

Bytes ToBytes(BytesView v) { return Bytes(v.begin(), v.end()); }

// Checks an OtherHash element: algorithm without parameters and the digest of data.
void ExpectOtherHash(const asn1::Element& e, asn1::HashFunc hash, BytesView data) {
  auto parts = Children(e);
  ASSERT_EQ(parts.size(), 2u);
  auto alg = Children(parts[0]);
  ASSERT_EQ(alg.size(), 1u) << "parameters must be absent";
  auto oid = asn1::DecodeObjectIdentifier(alg[0]);
  ASSERT_TRUE(oid);
  EXPECT_EQ(*oid, hash == asn1::HashFunc::kSHA384 ? asn1::kOIDSHA384 : asn1::kOIDSHA256);
  auto value = asn1::DecodeOctetString(parts[1]);
  ASSERT_TRUE(value);
  EXPECT_EQ(ToBytes(*value), asn1::Digest(hash, data));
  // SHA-256 gives 32 bytes and SHA-384 gives 48, so the length also shows which hash was chosen.
  EXPECT_EQ(value->size(), hash == asn1::HashFunc::kSHA384 ? 48u : 32u);
}

// The builders' lines of one test.
struct Quiet {
  // Captures every line the builders print so a test can search the text.
  base::ProgressCapture progress;
  std::string Out() const { return progress.Text(); }
};

struct SignerCase {
  const char* name;
  // Calling through a function delays building the fixture until a test runs, since kSigners is a
  // namespace-scope constant.
  const pki::Identity& (*signer)();
  asn1::HashFunc hash;
};
const SignerCase kSigners[] = {
    {"rsa", [] -> const pki::Identity& { return F().rsa; }, asn1::HashFunc::kSHA256},
    {"p256", [] -> const pki::Identity& { return F().p256; }, asn1::HashFunc::kSHA256},
    {"p384", [] -> const pki::Identity& { return F().p384; }, asn1::HashFunc::kSHA384},
};

TEST(CertificateRefsTest, HashesAndIssuerSerialPerSignerKey) {
  const Fixture& f = F();
  // The P-384 certificate is only one of the referenced certificates; the hash follows whichever
  // signer each case passes.
  Certificates certs = {Ptr(f.p384), Ptr(f.ca), Ptr(f.responder)};
  for (const SignerCase& c : kSigners) {
    SCOPED_TRACE(c.name);
    Bytes out = BuildCertificateRefs(certs, c.signer().cert.get(), base::DiscardProgress());
    auto ids = Children(Top(out));
    ASSERT_EQ(ids.size(), certs.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      auto parts = Children(ids[i]);
      ASSERT_EQ(parts.size(), 2u);
      Bytes der = *x509::Der(certs[i].get());
      ExpectOtherHash(parts[0], c.hash, der);
      // IssuerSerial must equal the record built from the certificate's issuer Name and serial,
      // byte for byte.
      asn1::IssuerAndSerial expected{asn1::GeneralNamesOfName(x509::IssuerNameDer(certs[i].get())),
                                     *asn1::SerialNumber(certs[i].get())};
      EXPECT_EQ(ToBytes(parts[1].raw), asn1::Encode(expected));
    }
  }
}

TEST(CertificateValuesTest, EachCertificateParsesBackWithOpenSSL) {
  const Fixture& f = F();
  // The null entry is skipped, so two values come back in the order of the others.
  Certificates certs = {Ptr(f.rsa), nullptr, Ptr(f.ca)};
  Bytes out = BuildCertificateValues(certs, base::DiscardProgress());
  auto values = Children(Top(out));
  ASSERT_EQ(values.size(), 2u);
  const X509* expected[] = {f.rsa.cert.get(), f.ca.cert.get()};
  for (size_t i = 0; i < values.size(); ++i) {
    auto cert = x509::Parse(values[i].raw);
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ(X509_cmp(cert->get(), expected[i]), 0);
  }
}

TEST(CertificateListsTest, EmptyListsGiveAnEmptySequence) {
  // Empty input still yields an empty SEQUENCE, never empty bytes.
  EXPECT_EQ(BuildCertificateRefs({}, F().rsa.cert.get(), base::DiscardProgress()), B({0x30, 0x00}));
  EXPECT_EQ(BuildCertificateValues({}, base::DiscardProgress()), B({0x30, 0x00}));
}

// The CrlOcspRef that an entry with neither CRL nor OCSP data becomes: only the explicit [1] over
// an empty OcspListID.
const Bytes kEmptyRef = B({0x30, 0x06, 0xA1, 0x04, 0x30, 0x02, 0x30, 0x00});

TEST(RevocationRefsTest, EntriesWithoutDataGiveTheEmptyOcspList) {
  Quiet q;
  EXPECT_EQ(BuildRevocationRefs({}, {}, F().rsa.cert.get(), q.progress), B({0x30, 0x00}));
  Bytes out =
      BuildRevocationRefs({CertRevData{}, CertRevData{}}, {}, F().rsa.cert.get(), q.progress);
  std::string text = q.Out();
  // Two 8-byte refs give contents of 16 = 0x10; with the two-byte header that is 18 bytes, the
  // size the debug line reports.
  Bytes expected = B({0x30, 0x10});
  expected.insert(expected.end(), kEmptyRef.begin(), kEmptyRef.end());
  expected.insert(expected.end(), kEmptyRef.begin(), kEmptyRef.end());
  EXPECT_EQ(out, expected);
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "    DEBUG: certRevocationData 2 entries, issuerCerts 0 entries\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("    \u26a0 WARNING: CrlOcspRef[1] has both CrlIds and "
                                         "OcspIds nil - adding empty [1] OcspListID to match "
                                         "ma3api\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("    DEBUG: CompleteRevocationRefs marshaled 18 bytes\n"));
}

// The CrlListID inside [0]: checks hash, issuer, time and number.
void ExpectCrlRef(const asn1::Element& a0, BytesView crl, asn1::HashFunc hash,
                  const CrlSpec& spec) {
  auto list = Children(a0);
  ASSERT_EQ(list.size(), 1u);
  // Layers: the [0] tag, the CrlListID, its crls SEQUENCE OF, then one CrlValidatedID of hash and
  // identifier.
  auto outer = Children(list[0]);
  ASSERT_EQ(outer.size(), 1u);
  auto crls = Children(outer[0]);
  ASSERT_EQ(crls.size(), 1u);
  auto id = Children(crls[0]);
  ASSERT_EQ(id.size(), 2u);
  ExpectOtherHash(id[0], hash, crl);
  auto ident = Children(id[1]);
  ASSERT_EQ(ident.size(), spec.number ? 3u : 2u);
  // The issuer is compared with the CA's subject DER, the Name that signs every CRL in these
  // tests.
  EXPECT_EQ(ToBytes(ident[0].raw), x509::SubjectNameDer(F().ca.cert.get()));
  EXPECT_EQ(ident[1].tag, asn1::tags::kUTCTime);
  // thisUpdate must come back to the second, written as UTCTime.
  EXPECT_EQ(*asn1::DecodeTime(ident[1]), system_clock::from_time_t(spec.thisUpdate));
  if (spec.number) {
    EXPECT_EQ(*asn1::DecodeInt64(ident[2]), *spec.number);
  }
}

void ExpectOcspRef(const asn1::Element& a1, BytesView ocsp, asn1::HashFunc hash,
                   const OcspSpec& spec) {
  auto list = Children(a1);
  ASSERT_EQ(list.size(), 1u);
  auto outer = Children(list[0]);
  ASSERT_EQ(outer.size(), 1u);
  auto responses = Children(outer[0]);
  ASSERT_EQ(responses.size(), 1u);
  auto id = Children(responses[0]);
  ASSERT_EQ(id.size(), spec.nonce.empty() ? 2u : 3u);
  auto ident = Children(id[0]);
  ASSERT_EQ(ident.size(), 2u);
  EXPECT_EQ(ToBytes(ident[0].raw), revocation::ExtractOCSPResponderID(ocsp)->fullBytes);
  // 0xA1 is the byName ResponderID and 0xA2 the byKey one, as chosen by the spec's byKey flag.
  EXPECT_EQ(ident[0].raw[0], spec.byKey ? 0xA2 : 0xA1);
  EXPECT_EQ(ident[1].tag, asn1::tags::kGeneralizedTime);
  auto produced = asn1::DecodeTime(ident[1]);
  ASSERT_TRUE(produced);
  // OCSP_basic_sign stamps producedAt at signing time, so it is checked only as recent, not
  // against a fixed value.
  EXPECT_LT(std::chrono::abs(*produced - system_clock::now()), std::chrono::hours(1));
  ExpectOtherHash(id[1], hash, revocation::ExtractBasicOCSPResponse(ocsp));
  if (!spec.nonce.empty()) {
    // The nonce field is a context [2] element whose contents equal the nonce bytes given.
    EXPECT_EQ(id[2].tag, asn1::ContextTag(2, false));
    EXPECT_EQ(ToBytes(id[2].contents), spec.nonce);
  }
}

TEST(RevocationRefsTest, CrlAndOcspReferencesPerSignerKey) {
  const Fixture& f = F();
  const CrlSpec v2{true, 42, 1700000000};
  const CrlSpec v1{false, std::nullopt, 1600000000};
  // A 16-byte nonce, responder by name, certificate embedded: this covers nonce extraction and the
  // byName path.
  const OcspSpec withNonce{Bytes(16, 0x5A), false, true};
  // Signed by key with no certificates, so its ResponderID must come from the response itself and
  // no signature check is made.
  const OcspSpec byKeyNoCerts{{}, true, false};
  const Bytes crlV2 = MakeCrl(f.ca, v2);
  const Bytes crlV1 = MakeCrl(f.ca, v1);
  const Bytes ocspNonce = MakeOcsp(f.rsa, f.ca, f.responder, withNonce);
  // Signed by the CA directly rather than by the delegated responder.
  const Bytes ocspKey = MakeOcsp(f.p256, f.ca, f.ca, byKeyNoCerts);
  std::vector<CertRevData> data = {
      {crlV2, ocspNonce},  // both
      {crlV1, {}},         // CRL only
      {{}, ocspKey},       // OCSP only
      {},                  // neither
  };
  // Entry 0 has the CA as issuer, entry 1 a null issuer, and entries 2 and 3 none, so only entry 0
  // produces the normalized CertID line.
  Certificates issuers = {Ptr(f.ca), nullptr};  // shorter than the data, one absent entry
  for (const SignerCase& c : kSigners) {
    SCOPED_TRACE(c.name);
    Quiet q;
    Bytes out = BuildRevocationRefs(data, issuers, c.signer().cert.get(), q.progress);
    std::string text = q.Out();
    auto refs = Children(Top(out));
    ASSERT_EQ(refs.size(), 4u);

    auto both = Children(refs[0]);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].raw[0], 0xA0);
    ExpectCrlRef(both[0], crlV2, c.hash, v2);
    ExpectOcspRef(both[1], ocspNonce, c.hash, withNonce);

    auto crlOnly = Children(refs[1]);
    ASSERT_EQ(crlOnly.size(), 2u);
    ExpectCrlRef(crlOnly[0], crlV1, c.hash, v1);
    // A CRL-only entry still carries the empty [1].
    EXPECT_EQ(ToBytes(crlOnly[1].raw), B({0xA1, 0x04, 0x30, 0x02, 0x30, 0x00}));

    auto ocspOnly = Children(refs[2]);
    ASSERT_EQ(ocspOnly.size(), 1u);
    ExpectOcspRef(ocspOnly[0], ocspKey, c.hash, byKeyNoCerts);

    // The entry with neither part equals kEmptyRef.
    EXPECT_EQ(ToBytes(refs[3].raw), kEmptyRef);

    EXPECT_THAT(text, ::testing::HasSubstr("    DEBUG: Extracted raw CRL issuer ("));
    EXPECT_THAT(text, ::testing::HasSubstr("    DEBUG: Extracted ocspNonce (16 bytes)\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("    DEBUG: Normalized CertID ("));
    // Both CRLs are well formed, so the raw issuer walk must never fall back.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("WARNING: Failed to extract raw")));
  }
}

TEST(RevocationRefsTest, UnreadableDataIsReferencedByHashAndNeverWritesInvalidDer) {
  const Fixture& f = F();
  const Bytes crl = MakeCrl(f.ca, {});
  const Bytes ocsp = MakeOcsp(f.rsa, f.ca, f.responder, {Bytes(8, 1)});
  // Every truncation of both, and some garbage.
  std::vector<CertRevData> data;
  // Prefixes of length 1, 8, 15 and so on, each shorter than the whole, each as its own entry.
  for (size_t n = 1; n < crl.size(); n += 7)
    data.push_back({Bytes(crl.begin(), crl.begin() + n), {}});
  for (size_t n = 1; n < ocsp.size(); n += 7)
    data.push_back({{}, Bytes(ocsp.begin(), ocsp.begin() + n)});
  // 0x84 announces four length bytes worth 0xFFFFFFFF, far more than follows, so WholeElement
  // refuses the element at the outermost level.
  data.push_back(
      {B({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}), B({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF})});
  // Single bytes, shorter than any element header.
  data.push_back({B({0x01}), B({0xA0})});
  Quiet q;
  // The P-384 signer makes every hash SHA-384, which is checked below for each CRL entry.
  Bytes out = BuildRevocationRefs(data, {}, f.p384.cert.get(), q.progress);
  std::string text = q.Out();
  auto refs = Children(Top(out));
  ASSERT_EQ(refs.size(), data.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(i);
    auto parts = Children(refs[i]);
    ASSERT_FALSE(parts.empty());
    if (!data[i].CrlBytes.empty()) {
      // Hash only: an unknown issuer is left out rather than written as a non-Name.
      ASSERT_EQ(parts[0].raw[0], 0xA0);
      // Down through [0], the CrlListID, its crls and the one CrlValidatedID, which must hold the
      // hash alone.
      auto id = Children(Children(Children(Children(parts[0])[0])[0])[0]);
      ASSERT_EQ(id.size(), 1u);
      ExpectOtherHash(id[0], asn1::HashFunc::kSHA384, data[i].CrlBytes);
    }
    // No ResponderID can be had: the OCSP part is left out, the empty [1] remains.
    EXPECT_EQ(ToBytes(parts.back().raw), B({0xA1, 0x04, 0x30, 0x02, 0x30, 0x00}));
  }
  // At least one OCSP truncation loses both the ResponderID and the BasicOCSPResponse and so takes
  // the error branch.
  EXPECT_THAT(text, ::testing::HasSubstr("    \u26a0 ERROR: Failed to extract BasicOCSPResponse "
                                         "for hashing\n"));
}

TEST(RevocationRefsTest, CrlTimeBeyondUtcTimeIsLeftOut) {
  const Fixture& f = F();
  CrlSpec late;
  late.thisUpdate = 2600000000;  // 2052
  std::vector<CertRevData> data = {{MakeCrl(f.ca, late), {}}};
  Quiet q;
  Bytes out = BuildRevocationRefs(data, {}, f.rsa.cert.get(), q.progress);
  std::string text = q.Out();
  // Only the empty [1] is left: EncodeRef refuses a CrlTime that UTCTime cannot hold, so the CRL
  // part is dropped rather than written.
  EXPECT_EQ(out, Bytes({0x30, 0x08, 0x30, 0x06, 0xA1, 0x04, 0x30, 0x02, 0x30, 0x00}));
  EXPECT_THAT(text, ::testing::HasSubstr("    DEBUG: CrlIds marshal error: "));
}

TEST(RevocationValuesTest, EmptyListsAndEmptyEntries) {
  Quiet q;
  EXPECT_EQ(BuildRevocationValues({}, {}, q.progress), B({0x30, 0x00}));
  // A non-empty list of empty entries still gives the tagged part, holding an empty SEQUENCE.
  EXPECT_EQ(BuildRevocationValues({{}, {}}, {}, q.progress),
            B({0x30, 0x04, 0xA0, 0x02, 0x30, 0x00}));
  EXPECT_EQ(BuildRevocationValues({}, {{}}, q.progress), B({0x30, 0x04, 0xA1, 0x02, 0x30, 0x00}));
  q.Out();
}

TEST(RevocationValuesTest, ValuesParseBackWithOpenSSL) {
  const Fixture& f = F();
  const Bytes crl1 = MakeCrl(f.ca, {true, 1, 1700000000});
  const Bytes crl2 = MakeCrl(f.ca, {false, std::nullopt, 1700000000});
  const Bytes ocsp = MakeOcsp(f.rsa, f.ca, f.responder, {Bytes(16, 3)});
  // Half a CRL is not one valid DER element and is skipped. The empty entry is skipped silently,
  // so crl2 keeps its input index 3 in the lines.
  const Bytes broken(crl1.begin(), crl1.begin() + crl1.size() / 2);
  // Dropping the last byte leaves no extractable BasicOCSPResponse, which gives the warning for
  // index 0.
  const Bytes brokenOcsp(ocsp.begin(), ocsp.begin() + ocsp.size() - 1);
  Quiet q;
  Bytes out = BuildRevocationValues({crl1, {}, broken, crl2}, {brokenOcsp, ocsp}, q.progress);
  std::string text = q.Out();
  auto parts = Children(Top(out));
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].raw[0], 0xA0);
  auto crls = Children(Children(parts[0])[0]);
  ASSERT_EQ(crls.size(), 2u);
  EXPECT_EQ(ToBytes(crls[0].raw), crl1);
  EXPECT_EQ(ToBytes(crls[1].raw), crl2);
  for (const auto& e : crls) {
    const unsigned char* p = e.raw.data();
    base::CrlPtr parsed(d2i_X509_CRL(nullptr, &p, static_cast<long>(e.raw.size())));
    ASSERT_NE(parsed, nullptr);
    // The embedded bytes must still verify under the CA key, showing they pass through unchanged.
    EXPECT_EQ(X509_CRL_verify(parsed.get(), X509_get0_pubkey(f.ca.cert.get())), 1);
  }
  ASSERT_EQ(parts[1].raw[0], 0xA1);
  auto basics = Children(Children(parts[1])[0]);
  ASSERT_EQ(basics.size(), 1u);
  // The embedded element is the BasicOCSPResponse, not the whole OCSPResponse.
  EXPECT_EQ(ToBytes(basics[0].raw), revocation::ExtractBasicOCSPResponse(ocsp));
  const unsigned char* p = basics[0].raw.data();
  base::OcspBasicPtr bs(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(basics[0].raw.size())));
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(OCSP_resp_count(bs.get()), 1);
  EXPECT_THAT(text, ::testing::HasSubstr("    \u26a0 WARNING: Failed to extract BasicOCSPResponse "
                                         "for RevocationValues[0]\n      This may cause hash "
                                         "mismatch if BuildRevocationRefs also failed "
                                         "extraction\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("    DEBUG: RevocationValues CRL[3] hash: "));
  EXPECT_THAT(text, ::testing::HasSubstr("(using original OCSP, NOT normalized)\n"));
}

TEST(RevocationValuesTest, EveryTruncationStillGivesValidDer) {
  const Fixture& f = F();
  const Bytes crl = MakeCrl(f.ca, {true, 5, 1700000000});
  const Bytes ocsp = MakeOcsp(f.rsa, f.ca, f.responder, {});
  Quiet q;
  // n starts at 0, so empty entries are tried too; std::min keeps the shorter input whole once n
  // passes its size.
  for (size_t n = 0; n <= std::max(crl.size(), ocsp.size()); n += 3) {
    Bytes c(crl.begin(), crl.begin() + std::min(n, crl.size()));
    Bytes o(ocsp.begin(), ocsp.begin() + std::min(n, ocsp.size()));
    // Each output must validate even when both inputs are cut short or empty.
    Bytes out = BuildRevocationValues({c}, {o}, q.progress);
    ASSERT_TRUE(asn1::Validate(out)) << n;
  }
  q.Out();
}

TEST(RevocationRefRecordsTest, Encodings) {
  // A fixed two-byte digest keeps the expected encodings short.
  const asn1::OtherHash hash{asn1::AlgorithmWithoutParams(asn1::kOIDSHA256), Bytes(2, 0xAB)};
  const Bytes name = B({0x30, 0x00});
  const base::TimePoint t = system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20
  const Bytes responder = B({0xA2, 0x03, 0x04, 0x01, 0x07});
  const std::string hashHex =
      "3011300b0609608648016503040201"
      "0402abab";

  asn1::CrlValidatedID crl{hash, asn1::CrlIdentifier{name, t, asn1::Integer::FromInt64(5)}};
  // With no identifier, only the OtherHash remains inside the SEQUENCE.
  asn1::CrlValidatedID crlHashOnly{hash, std::nullopt};
  asn1::OcspResponsesID ocsp{{responder, t}, hash, B({0x01, 0x02})};
  struct Case {
    const char* name;
    Result<Bytes> got;
    std::string hex;
  } cases[] = {
      {"crl id", asn1::EncodeRef(crl),
       "3029" + hashHex + "30143000170d3233313131343232313332305a020105"},
      {"crl hash only", asn1::EncodeRef(crlHashOnly), "3013" + hashHex},
      {"crl list", asn1::EncodeRef(asn1::CrlListID{{crlHashOnly}}),
       "30173015"
       "3013" +
           hashHex},
      {"ocsp id", asn1::EncodeRef(ocsp),
       "302f"
       "3016a203040107180f32303233313131343232313332305a" +
           hashHex + "82020102"},
      {"ocsp list empty", asn1::EncodeRef(asn1::OcspListID{}), "30023000"},
      {"ref empty", asn1::EncodeRef(asn1::CrlOcspRef{}), "3000"},
      {"ref ocsp", asn1::EncodeRef(asn1::CrlOcspRef{std::nullopt, asn1::OcspListID{}}),
       "3006a10430023000"},
      {"refs", asn1::EncodeRef(asn1::CompleteRevocationRefs{{asn1::CrlOcspRef{}}}), "30023000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got) << c.got.error().Message();
    EXPECT_EQ(base::HexEncode(*c.got), c.hex);
    // Every expected encoding must also pass DER validation.
    EXPECT_TRUE(asn1::Validate(*c.got));
  }
  // What the types cannot hold is an error, never bytes.
  asn1::CrlValidatedID late{hash,
                            asn1::CrlIdentifier{name, system_clock::from_time_t(2600000000), {}}};
  // A time past UTCTime's range, an empty issuer and an empty responder must each give an error
  // rather than bytes.
  EXPECT_FALSE(asn1::EncodeRef(late));
  asn1::CrlValidatedID noIssuer{hash, asn1::CrlIdentifier{{}, t, {}}};
  EXPECT_FALSE(asn1::EncodeRef(noIssuer));
  asn1::OcspResponsesID noResponder{{{}, t}, hash, {}};
  EXPECT_FALSE(asn1::EncodeRef(noResponder));
}

}  // namespace
}  // namespace orvane::xlong
