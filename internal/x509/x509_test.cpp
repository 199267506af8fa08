/*
 * Tests the x509 package on certificates it builds itself. MakeName and Make turn a CertSpec into
 * a certificate signed with one shared P-256 key, then pass it through Der and Parse, so every
 * test reads a certificate the way a parser would. NameTable runs each NameRow through NameRFC2253
 * and its subject and issuer forms, and through the openssl command via OpenSslSubject. It then
 * checks the row's Compared verdict against both texts. Other tests cover common names, serial
 * texts, validity and algorithm names, AIA and CRL addresses, prefix and bundle parsing, and
 * reference ownership. IssuerDownloadTest serves bodies from a loopback server and checks
 * DownloadIssuer's failure stages and the exact lines DecodeIssuer prints.
 */
#include "internal/x509/x509.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "testing/loopback_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::x509 {
namespace {

using namespace std::chrono;
using base::OpenSslPtr;

using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using BnPtr = OpenSslPtr<BIGNUM, BN_free>;
using ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
// A named function that takes a CRL_DIST_POINTS pointer, used as the deleter argument of
// DistPointsPtr.
void FreeDistPoints(CRL_DIST_POINTS* p) { CRL_DIST_POINTS_free(p); }
using DistPointsPtr = OpenSslPtr<CRL_DIST_POINTS, FreeDistPoints>;
using GeneralNamePtr = OpenSslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using DistPointPtr = OpenSslPtr<DIST_POINT, DIST_POINT_free>;

// ---- certificates built for the tests, with the names, serials and extensions at hand ----

// One attribute of a name as OpenSSL adds it.
struct Attr {
  std::string type;   // a short name ("CN") or a dotted OID
  std::string value;  // the value's bytes as its string type holds them (UTF-16BE for BMP)
  int stringType = MBSTRING_UTF8;  // V_ASN1_...; MBSTRING_UTF8 lets OpenSSL choose
  // set of X509_NAME_add_entry_by_OBJ: 0 starts an RDN of its own, -1 joins the RDN of the
  // attribute before it; 1 with insertAt joins the RDN of the attribute at that position.
  int set = 0;
  // Passed as the loc argument of X509_NAME_add_entry_by_OBJ; -1 appends the attribute after every
  // entry already in the name.
  int insertAt = -1;
};
using Attrs = std::vector<Attr>;

// Makes the attribute share the RDN of the one added just before it. For example, {CN a} then
// Joined({CN b}) gives one multi-valued RDN rather than two.
Attr Joined(Attr a) {
  a.set = -1;
  return a;
}

// UTF-16BE of text, the contents of a BMPString.
std::string Bmp(std::u16string_view text) {
  // Writes each UTF-16 code unit high byte first, two bytes per unit: u"Ay" becomes 00 41 00 79.
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

// Adds the attributes in the order given, so the vector's order is the DER order of the name. A
// type OBJ_txt2obj cannot read, or an add OpenSSL refuses, records a test failure and is skipped,
// so the name still holds the remaining attributes.
NamePtr MakeName(const Attrs& attrs) {
  NamePtr name(X509_NAME_new());
  for (const Attr& a : attrs) {
    // With no_name 0, OBJ_txt2obj accepts short names such as "CN", long names and dotted OIDs
    // alike, which is why Attr::type can be either.
    ObjectPtr type(OBJ_txt2obj(a.type.c_str(), 0));
    EXPECT_TRUE(type) << a.type;
    if (!type) continue;
    EXPECT_EQ(X509_NAME_add_entry_by_OBJ(name.get(), type.get(), a.stringType,
                                         reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), a.insertAt, a.set),
              1)
        << a.type << "=" << a.value;
  }
  // An empty attrs list gives an empty name, which the "empty" row relies on to get empty text
  // from both sides.
  return name;
}

struct CertSpec {
  Attrs subject;
  // Make passes the subject's attributes again when this is unset, so the issuer DER equals the
  // subject DER and SelfIssued holds.
  std::optional<Attrs> issuer;   // unset: the subject (self-issued)
  std::string serialHex = "01";  // BN_hex2bn: "-0102" gives a negative serial
  base::TimePoint notBefore = base::TimePoint(seconds(1700000000));
  base::TimePoint notAfter = base::TimePoint(seconds(1800000000));
  std::string aia;     // OpenSSL's configuration text of authorityInfoAccess; empty: none
  std::string aiaDer;  // or the extension's raw value in hex (a broken one)
  // Each distribution point's fullName: "URI:...", "email:...", "DNS:...".
  std::vector<std::vector<std::string>> crlPoints;
};

const KeyPtr& TestKey() {
  // Generated once on first use and shared by every certificate the tests build. The pointer is
  // never deleted.
  static const KeyPtr* key = new KeyPtr(EVP_EC_gen("P-256"));
  return *key;
}

// Splits at the first colon: "URI:..." gives GEN_URI, "email:..." gives GEN_EMAIL, and any other
// kind gives GEN_DNS. A spec without a colon wraps npos + 1 to 0, so the whole text becomes both
// kind and value and is read as a DNS name.
GeneralNamePtr GeneralName(const std::string& spec) {
  size_t colon = spec.find(':');
  std::string kind = spec.substr(0, colon), value = spec.substr(colon + 1);
  int type = kind == "URI" ? GEN_URI : kind == "email" ? GEN_EMAIL : GEN_DNS;
  return GeneralNamePtr(a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0));
}

// Each inner vector becomes one DIST_POINT whose name is a fullName (type 0) holding those general
// names in order. The finished list is DER-encoded into the certificate as the CRL distribution
// points extension. An ASSERT failure here returns from this function only, and Make carries on.
void AddCrlPoints(X509* x, const std::vector<std::vector<std::string>>& points) {
  DistPointsPtr list(sk_DIST_POINT_new_null());
  for (const auto& names : points) {
    DistPointPtr point(DIST_POINT_new());
    // The DIST_POINT_NAME and its GENERAL_NAMES are hung on point before the push, so point's
    // deleter frees them if anything below fails.
    point->distpoint = DIST_POINT_NAME_new();
    point->distpoint->type = 0;
    point->distpoint->name.fullname = GENERAL_NAMES_new();
    for (const std::string& spec : names) {
      GeneralNamePtr name = GeneralName(spec);
      ASSERT_TRUE(name) << spec;
      ASSERT_GT(sk_GENERAL_NAME_push(point->distpoint->name.fullname, name.get()), 0);
      (void)name.release();
    }
    ASSERT_GT(sk_DIST_POINT_push(list.get(), point.get()), 0);
    (void)point.release();
  }
  ASSERT_EQ(X509_add1_ext_i2d(x, NID_crl_distribution_points, list.get(), 0, X509V3_ADD_DEFAULT),
            1);
}

void AddExtension(X509* x, int nid, const std::string& conf) {
  X509V3_CTX ctx;
  // No configuration database is set, so the text must carry its values inline, such as
  // "DER:<hex>" for a raw extension value.
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, which fits the self-issued certificates
  // Make builds.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, conf.c_str()));
  ASSERT_TRUE(ext) << conf;
  ASSERT_EQ(X509_add_ext(x, ext.get(), -1), 1);
}

// The certificate as a token or a server would hand it over: built, encoded and parsed again.
CertificatePtr Make(const CertSpec& spec) {
  // Starts from an empty certificate that Own takes over, so it is freed when Make returns; only
  // the parsed copy leaves this function.
  CertificatePtr built = Own(X509_new());
  X509* x = built.get();
  // Version value 2 is X.509 v3, which the AIA and CRL extensions need.
  EXPECT_EQ(X509_set_version(x, 2), 1);
  BIGNUM* raw = nullptr;
  // BN_hex2bn returns the number of characters it consumed, so 0 means the text was not hex. A
  // leading "-" makes the number negative: "-0102" reads as -258.
  EXPECT_GT(BN_hex2bn(&raw, spec.serialHex.c_str()), 0) << spec.serialHex;
  BnPtr serial(raw);
  // Writes into the certificate's own serial INTEGER in place.
  EXPECT_TRUE(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)));
  NamePtr subject = MakeName(spec.subject);
  NamePtr issuer = MakeName(spec.issuer.value_or(spec.subject));
  EXPECT_EQ(X509_set_subject_name(x, subject.get()), 1);
  EXPECT_EQ(X509_set_issuer_name(x, issuer.get()), 1);
  // ASN1_TIME_set chooses UTCTime or GeneralizedTime by the year, so a far notAfter comes out as
  // GeneralizedTime.
  EXPECT_TRUE(ASN1_TIME_set(X509_getm_notBefore(x), system_clock::to_time_t(spec.notBefore)));
  EXPECT_TRUE(ASN1_TIME_set(X509_getm_notAfter(x), system_clock::to_time_t(spec.notAfter)));
  EXPECT_EQ(X509_set_pubkey(x, TestKey().get()), 1);
  if (!spec.aia.empty()) AddExtension(x, NID_info_access, spec.aia);
  // The "DER:" form puts the hex in as the extension's value unchecked, which lets a test give a
  // value that does not decode as AIA.
  if (!spec.aiaDer.empty()) AddExtension(x, NID_info_access, "DER:" + spec.aiaDer);
  if (!spec.crlPoints.empty()) AddCrlPoints(x, spec.crlPoints);
  // SHA-256 with the EC key gives the signature algorithm ecdsa-with-SHA256 that the algorithms
  // test expects.
  EXPECT_GT(X509_sign(x, TestKey().get(), EVP_sha256()), 0);
  auto der = Der(x);
  EXPECT_TRUE(der) << der.error().Message();
  // A certificate that fails to encode or parse again gives nullptr after the failure is recorded,
  // so callers ASSERT_TRUE on the result.
  auto parsed = Parse(der ? *der : Bytes{});
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return parsed ? *parsed : nullptr;
}

// A self-issued certificate (issuer equals subject) with Make's defaults for serial and validity.
CertificatePtr Named(const Attrs& subject) { return Make(CertSpec{.subject = subject}); }

// What OpenSSL's own command prints for the certificate's subject with -nameopt RFC2253.
std::string OpenSslSubject(BytesView der) {
  // Writes the DER to a temporary file and runs openssl x509 -subject -nameopt RFC2253 on it. One
  // trailing newline and the "subject=" prefix are removed. Each failure returns a text that
  // starts "cannot start openssl: ", "openssl failed: " or "unexpected: ", so it shows up as a
  // mismatch in the EXPECT that compares the result.
  orvane::testing::TempDir dir;
  orvane::testing::WriteTestFile(dir / "cert.der", std::string(AsText(der)));
  orvane::testing::Process openssl(
      {.binary = "openssl",
       .args = {"x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout", "-subject",
                "-nameopt", "RFC2253"},
       .stdoutPath = dir / "out",
       .stderrPath = dir / "err"});
  if (!openssl.Started()) return "cannot start openssl: " + openssl.StartError();
  if (openssl.Wait() != 0) return "openssl failed: " + openssl.Stderr();
  std::string out = openssl.Stdout();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string prefix = "subject=";
  // rfind(prefix, 0) == 0 tests whether out starts with prefix.
  return out.rfind(prefix, 0) == 0 ? out.substr(prefix.size()) : "unexpected: " + out;
}

std::string OpenSslSubject(const X509* cert) {
  auto der = Der(cert);
  // "no DER" stands in the comparison when the certificate cannot be encoded.
  return der ? OpenSslSubject(*der) : "no DER";
}

// ---- the RFC 2253 text, next to OpenSSL's ----

// How OpenSSL's text stands to ours.
enum class Compared {
  kSame,
  kHexCase,  // the same but for the "#" dumps, which OpenSSL writes in upper-case hex
  kOther,    // different, as the row's note says
};

struct NameRow {
  const char* name;
  Attrs attrs;  // in the order the name is written
  std::string ours;
  std::string openssl;  // what `openssl x509 -nameopt RFC2253` prints for the same name
  Compared compared;
  const char* why = "";  // where and why the two differ
};

// The hex after each "=#" in lower case.
std::string LowerDumps(std::string text) {
  // Lower-cases only the hex after "=#": dump turns on after the '#' and off at the next ',' or
  // '+', before that character is looked at. "1.2=#0C03,CN=Ab" becomes "1.2=#0c03,CN=Ab" and
  // leaves "CN=Ab" alone.
  bool dump = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',' || text[i] == '+') dump = false;
    if (dump) text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (text[i] == '#' && i > 0 && text[i - 1] == '=') dump = true;
  }
  return text;
}

std::vector<NameRow> NameRows() {
  const Attr tr{"C", "TR"};
  const std::string turkish = "Çağrı Şükrü Öğüt İĞ ı";
  constexpr auto same = Compared::kSame;
  constexpr auto hexCase = Compared::kHexCase;
  constexpr auto other = Compared::kOther;
  const char* nonAscii =
      "ours writes UTF-8 as it is; OpenSSL escapes every byte above 0x7F as \\XX";
  // Attrs are listed in DER order. ours follows NameRFC2253: the nine known types in a fixed
  // order, then other types last-first as dotted OID and hex. In the dumps, 13 is the
  // PrintableString tag and 0c the UTF8String tag, followed by the length and the value bytes.
  return {
      {"plain",
       {tr, {"O", "Orvane"}, {"OU", "Test"}, {"CN", "Ayse"}},
       "CN=Ayse,OU=Test,O=Orvane,C=TR",
       "CN=Ayse,OU=Test,O=Orvane,C=TR",
       same},
      {"empty", {}, "", "", same},
      {"all nine known types, written C first",
       {tr,
        {"ST", "Ankara"},
        {"L", "Cankaya"},
        {"street", "Ataturk Bulvari 1"},
        {"postalCode", "06100"},
        {"O", "Org"},
        {"OU", "Unit"},
        {"CN", "Name"},
        {"serialNumber", "12345678901"}},
       "SERIALNUMBER=12345678901,CN=Name,OU=Unit,O=Org,POSTALCODE=06100,STREET=Ataturk Bulvari "
       "1,L=Cankaya,ST=Ankara,C=TR",
       "serialNumber=12345678901,CN=Name,OU=Unit,O=Org,postalCode=06100,street=Ataturk Bulvari "
       "1,L=Cankaya,ST=Ankara,C=TR",
       other,
       "OpenSSL spells serialNumber, postalCode and street with its own short names"},
      {"written CN first",
       {{"CN", "Name"}, {"O", "Org"}, tr},
       "CN=Name,O=Org,C=TR",
       "C=TR,O=Org,CN=Name",
       other,
       "OpenSSL writes the RDNs last-first in DER order; ours has a fixed order of types"},
      {"two CNs",
       {tr, {"CN", "first"}, {"CN", "second"}},
       "CN=first+CN=second,C=TR",
       "CN=second,CN=first,C=TR",
       other,
       "ours joins the values of one type with + in the certificate's order; OpenSSL keeps each "
       "RDN and writes them last-first"},
      {"OU=a+OU=b in one RDN",
       {tr, {"OU", "a"}, Joined({"OU", "b"}), {"CN", "x"}},
       "CN=x,OU=a+OU=b,C=TR",
       "CN=x,OU=b+OU=a,C=TR",
       other,
       "OpenSSL writes the members of a multi-valued RDN last-first too; ours keeps the "
       "certificate's order"},
      {"OU=a joined in front of OU=b (set=1)",
       {tr, {"OU", "b"}, {"OU", "a", MBSTRING_UTF8, 1, 1}, {"CN", "x"}},
       "CN=x,OU=a+OU=b,C=TR",
       "CN=x,OU=b+OU=a,C=TR",
       other,
       "the RDN is a DER SET, encoded sorted (a before b); OpenSSL writes its members last-first"},
      {"CN and O in one RDN",
       {tr, {"CN", "Name"}, Joined({"O", "Org"})},
       "CN=Name,O=Org,C=TR",
       "CN=Name+O=Org,C=TR",
       other,
       "OpenSSL keeps the multi-valued RDN as one component (its DER SET order is O, CN, written "
       "last-first); ours gives each type its own component"},
      {"leading blank", {{"CN", " lead"}}, "CN=\\ lead", "CN=\\ lead", same},
      {"trailing blank", {{"CN", "trail "}}, "CN=trail\\ ", "CN=trail\\ ", same},
      {"one blank", {{"CN", " "}}, "CN=\\ ", "CN=\\ ", same},
      {"inner blanks", {{"CN", "a  b"}}, "CN=a  b", "CN=a  b", same},
      {"leading #", {{"CN", "#hash"}}, "CN=\\#hash", "CN=\\#hash", same},
      {"inner #", {{"CN", "a#b"}}, "CN=a#b", "CN=a#b", same},
      {"comma", {{"CN", "a,b"}}, "CN=a\\,b", "CN=a\\,b", same},
      {"plus", {{"CN", "a+b"}}, "CN=a\\+b", "CN=a\\+b", same},
      {"double quote", {{"CN", "a\"b"}}, "CN=a\\\"b", "CN=a\\\"b", same},
      {"backslash", {{"CN", "a\\b"}}, "CN=a\\\\b", "CN=a\\\\b", same},
      {"less than", {{"CN", "A<B"}}, "CN=A\\<B", "CN=A\\<B", same},
      {"greater than", {{"CN", "A>B"}}, "CN=A\\>B", "CN=A\\>B", same},
      {"semicolon", {{"CN", "a;b"}}, "CN=a\\;b", "CN=a\\;b", same},
      {"equals and ampersand", {{"CN", "R&D=1"}}, "CN=R&D=1", "CN=R&D=1", same},
      {"surname",
       {tr, {"2.5.4.4", "Yilmaz"}, {"CN", "Ayse Yilmaz"}},
       "CN=Ayse Yilmaz,C=TR,2.5.4.4=#130659696c6d617a",
       "CN=Ayse Yilmaz,SN=Yilmaz,C=TR",
       other,
       "OpenSSL names surname (SN) and keeps DER order; ours writes types without a short name "
       "as OID=#DER after the known ones"},
      {"givenName and surname",
       {tr, {"2.5.4.42", "Ayse"}, {"2.5.4.4", "Yilmaz"}},
       "C=TR,2.5.4.4=#130659696c6d617a,2.5.4.42=#130441797365",
       "SN=Yilmaz,GN=Ayse,C=TR",
       other,
       "OpenSSL names givenName (GN) and surname (SN); ours writes both as OID=#DER, the last in "
       "the certificate first"},
      {"emailAddress",
       {{"CN", "x"}, {"emailAddress", "a@b.example"}},
       "CN=x,1.2.840.113549.1.9.1=#0c0b6140622e6578616d706c65",
       "emailAddress=a@b.example,CN=x",
       other,
       "OpenSSL names emailAddress; ours writes it as OID=#DER, the IA5String re-encoded as a "
       "UTF8String since @ is no PrintableString character"},
      {"private OID, PrintableString",
       {{"1.3.6.1.4.1.55555.1", "hello", V_ASN1_PRINTABLESTRING}, {"CN", "x"}},
       "CN=x,1.3.6.1.4.1.55555.1=#130568656c6c6f",
       "CN=x,1.3.6.1.4.1.55555.1=#130568656C6C6F",
       hexCase},
      {"private OID, UTF8String that PrintableString allows",
       {{"1.3.6.1.4.1.55555.1", "hello", V_ASN1_UTF8STRING}},
       "1.3.6.1.4.1.55555.1=#130568656c6c6f",
       "1.3.6.1.4.1.55555.1=#0C0568656C6C6F",
       other,
       "OpenSSL dumps the DER as it stands; ours re-encodes a printable value as a "
       "PrintableString"},
      {"private OID, non-printable UTF8String",
       {{"1.3.6.1.4.1.55555.1", "a*b", V_ASN1_UTF8STRING}},
       "1.3.6.1.4.1.55555.1=#0c03612a62",
       "1.3.6.1.4.1.55555.1=#0C03612A62",
       hexCase},
      {"private OID, non-printable IA5String",
       {{"1.3.6.1.4.1.55555.1", "a*b", V_ASN1_IA5STRING}},
       "1.3.6.1.4.1.55555.1=#0c03612a62",
       "1.3.6.1.4.1.55555.1=#1603612A62",
       other,
       "OpenSSL dumps the IA5String as it stands; ours re-encodes it as a UTF8String"},
      {"private OID, a SEQUENCE value (no string)",
       {{"1.3.6.1.4.1.55555.1", std::string("\x30\x03\x02\x01\x05", 5), V_ASN1_SEQUENCE}},
       "1.3.6.1.4.1.55555.1=#3003020105",
       "1.3.6.1.4.1.55555.1=#3003020105",
       same},
      {"two private OIDs",
       {{"1.3.6.1.4.1.55555.1", "one", V_ASN1_PRINTABLESTRING},
        {"1.3.6.1.4.1.55555.2", "two", V_ASN1_PRINTABLESTRING}},
       "1.3.6.1.4.1.55555.2=#130374776f,1.3.6.1.4.1.55555.1=#13036f6e65",
       "1.3.6.1.4.1.55555.2=#130374776F,1.3.6.1.4.1.55555.1=#13036F6E65",
       hexCase},
      {"private OIDs around a CN",
       {{"1.3.6.1.4.1.55555.1", "one", V_ASN1_PRINTABLESTRING},
        {"CN", "x"},
        {"1.3.6.1.4.1.55555.2", "two", V_ASN1_PRINTABLESTRING}},
       "CN=x,1.3.6.1.4.1.55555.2=#130374776f,1.3.6.1.4.1.55555.1=#13036f6e65",
       "1.3.6.1.4.1.55555.2=#130374776F,CN=x,1.3.6.1.4.1.55555.1=#13036F6E65",
       other,
       "OpenSSL keeps DER order (last-first) across all types; ours puts the types without a "
       "short name after the known ones"},
      {"Turkish letters",
       {tr, {"CN", turkish}},
       "CN=" + turkish + ",C=TR",
       "CN=\\C3\\87a\\C4\\9Fr\\C4\\B1 \\C5\\9E\\C3\\BCkr\\C3\\BC \\C3\\96\\C4\\9F\\C3\\BCt "
       "\\C4\\B0\\C4\\9E \\C4\\B1,C=TR",
       other,
       nonAscii},
      {"Turkish letters around an escape",
       {{"CN", "ş,ç"}},
       "CN=ş\\,ç",
       "CN=\\C5\\9F\\,\\C3\\A7",
       other,
       nonAscii},
      {"BMPString, ASCII", {{"CN", Bmp(u"Test"), V_ASN1_BMPSTRING}}, "CN=Test", "CN=Test", same},
      {"BMPString with Turkish letters",
       {{"CN", Bmp(u"Ayşe"), V_ASN1_BMPSTRING}},
       "CN=Ayşe",
       "CN=Ay\\C5\\9Fe",
       other,
       "both convert the BMPString to UTF-8; OpenSSL then escapes the bytes above 0x7F"},
      {"T61String (read as Latin-1)",
       {{"CN", "Caf\xE9", V_ASN1_T61STRING}},
       "CN=Café",
       "CN=Caf\\C3\\A9",
       other,
       "both read the T61String as Latin-1; OpenSSL escapes the bytes above 0x7F"},
  };
}

// Parameterised by NameRow, so each row of NameRows runs as a test case of its own.
class NameTable : public ::testing::TestWithParam<NameRow> {};

// Named uses the subject as issuer too, so the subject and issuer texts must both equal ours.
// kOther demands a difference even after OpenSSL's hex is lowered, so a row cannot be marked other
// when only the hex case differs. Every kOther row must also give its reason.
TEST_P(NameTable, OursAndOpenSsls) {
  const NameRow& row = GetParam();
  CertificatePtr cert = Named(row.attrs);
  ASSERT_TRUE(cert);
  EXPECT_EQ(SubjectRFC2253(cert.get()), row.ours);
  EXPECT_EQ(IssuerRFC2253(cert.get()), row.ours);
  EXPECT_EQ(NameRFC2253(X509_get_subject_name(cert.get())), row.ours);
  EXPECT_EQ(OpenSslSubject(cert.get()), row.openssl);
  switch (row.compared) {
    case Compared::kSame:
      EXPECT_EQ(row.ours, row.openssl) << "the row says they agree";
      break;
    case Compared::kHexCase:
      EXPECT_NE(row.ours, row.openssl);
      EXPECT_EQ(row.ours, LowerDumps(row.openssl)) << "the row says only the hex case differs";
      break;
    case Compared::kOther:
      EXPECT_NE(row.ours, LowerDumps(row.openssl)) << "the row says they differ: " << row.why;
      EXPECT_STRNE(row.why, "") << "a difference needs its reason";
      break;
  }
}

// Replaces each character that is not alphanumeric with '_' and appends the row index to keep
// names unique: "two CNs" at index 4 becomes "two_CNs_4".
std::string RowName(const ::testing::TestParamInfo<NameRow>& info) {
  std::string out;
  for (char c : std::string(info.param.name))
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Rows, NameTable, ::testing::ValuesIn(NameRows()), RowName);

// A name built in memory holds whatever bytes are added. ValueText falls back to the raw bytes
// when UTF-8 conversion fails, and UnknownValueDer keeps the original DER (tag 0c, length 02, then
// the two bytes).
TEST(NameText, UTF8StringThatIsNotUtf8KeepsItsBytes) {
  // A name built in memory: its bytes are kept, in the text and in the common name.
  NamePtr name = MakeName(
      {{"CN", "a\xFF", V_ASN1_UTF8STRING}, {"1.3.6.1.4.1.55555.1", "b\xFE", V_ASN1_UTF8STRING}});
  EXPECT_EQ(NameRFC2253(name.get()), "CN=a\xFF,1.3.6.1.4.1.55555.1=#0c0262fe");
  EXPECT_EQ(LastCommonName(name.get()), "a\xFF");

  // A certificate carrying one never gets that far: OpenSSL converts every string of a name to
  // UTF-8 while parsing (to compare names), so both our Parse and openssl x509 refuse it.
  CertificatePtr cert = Named({{"CN", "aX", V_ASN1_UTF8STRING}});
  ASSERT_TRUE(cert);
  Bytes der = *Der(cert.get());
  // The DER of the UTF8String "aX", found once in the subject and once in the issuer because Named
  // copies the subject.
  const Bytes value = {0x0C, 0x02, 'a', 'X'};
  int patched = 0;
  for (auto it = std::search(der.begin(), der.end(), value.begin(), value.end()); it != der.end();
       it = std::search(it + 1, der.end(), value.begin(), value.end())) {
    // it[3] is the 'X' after the tag, the length and 'a'. The search restarts one byte on, so each
    // occurrence is patched once.
    it[3] = 0xFF;
    ++patched;
  }
  ASSERT_EQ(patched, 2) << "subject and issuer";
  auto parsed = Parse(der);
  // The patched certificate is refused by Parse, and by openssl x509 below, so only the in-memory
  // name above reaches the fallback path.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message().rfind("failed to parse certificate: ", 0), 0u)
      << parsed.error().Message();
  EXPECT_EQ(OpenSslSubject(der).rfind("openssl failed: ", 0), 0u) << OpenSslSubject(der);
}

TEST(NameText, NullNameAndCertificateGiveEmptyText) {
  EXPECT_EQ(NameRFC2253(nullptr), "");
  EXPECT_EQ(SubjectRFC2253(nullptr), "");
  EXPECT_EQ(IssuerRFC2253(nullptr), "");
}

// ---- common name and serialNumber ----

TEST(CommonName, LastValueInTheOrderWritten) {
  // cn and serialNumber are the last value of each type in DER order; an empty text means the name
  // has none.
  struct Case {
    const char* name;
    Attrs attrs;
    std::string cn;
    std::string serialNumber;
  };
  const Case cases[] = {
      {"two of each",
       {{"serialNumber", "11111111110"},
        {"CN", "first"},
        {"CN", "second"},
        {"serialNumber", "22222222220"}},
       "second",
       "22222222220"},
      {"in one RDN", {{"CN", "a"}, Joined({"CN", "b"})}, "b", ""},
      {"none", {{"C", "TR"}, {"O", "Org"}}, "", ""},
      {"PrintableString", {{"CN", "Plain", V_ASN1_PRINTABLESTRING}}, "Plain", ""},
      {"BMPString", {{"CN", Bmp(u"Ayşe Yılmaz"), V_ASN1_BMPSTRING}}, "Ayşe Yılmaz", ""},
      {"T61String", {{"CN", "Caf\xE9", V_ASN1_T61STRING}}, "Café", ""},
      {"IA5String serialNumber",
       {{"serialNumber", "12345678901", V_ASN1_IA5STRING}},
       "",
       "12345678901"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatePtr cert = Named(c.attrs);
    ASSERT_TRUE(cert);
    // Both ways in must agree: through the certificate and straight from its subject name.
    EXPECT_EQ(SubjectCommonName(cert.get()), c.cn);
    EXPECT_EQ(LastCommonName(X509_get_subject_name(cert.get())), c.cn);
    EXPECT_EQ(SubjectSerialNumber(cert.get()), c.serialNumber);
  }
}

TEST(CommonName, IssuerIsReadFromTheIssuerName) {
  // The issuer holds two CNs, so the last written, "Issuing CA", is its common name. The RFC 2253
  // text joins both with + in certificate order, and the different issuer DER makes the
  // certificate not self-issued.
  CertificatePtr cert = Make(CertSpec{.subject = {{"CN", "Subject"}},
                                      .issuer = Attrs{{"CN", "Old CA"}, {"CN", "Issuing CA"}}});
  ASSERT_TRUE(cert);
  EXPECT_EQ(SubjectCommonName(cert.get()), "Subject");
  EXPECT_EQ(IssuerCommonName(cert.get()), "Issuing CA");
  EXPECT_EQ(IssuerRFC2253(cert.get()), "CN=Old CA+CN=Issuing CA");
  EXPECT_FALSE(SelfIssued(cert.get()));
  EXPECT_EQ(SubjectCommonName(nullptr), "");
  EXPECT_EQ(IssuerCommonName(nullptr), "");
  EXPECT_EQ(SubjectSerialNumber(nullptr), "");
  EXPECT_EQ(LastCommonName(nullptr), "");
}

// ---- serial number ----

TEST(Serial, DecimalHexAndDer) {
  // Each case traces one serial through SerialDecimal, SerialHex and SerialDer. "00FF" reads as
  // 255 and prints in hex as "FF" with the leading zero gone, while the DER keeps a 00 byte so the
  // INTEGER stays positive. "-0102" is -258, "-102" in hex, and FEFE in two's complement.
  struct Case {
    std::string serialHex;  // as BN_hex2bn reads it
    std::string decimal;
    std::string hex;
    std::string der;  // hex of the DER INTEGER
  };
  const Case cases[] = {
      {"0", "0", "0", "020100"},
      {"1", "1", "1", "020101"},
      {"0A", "10", "A", "02010a"},
      {"00FF", "255", "FF", "020200ff"},  // the sign rule puts a zero byte before 0xFF
      {"7E5D1C0B2A394857667584930A1B2C3D4E5F6071",
       "721409249370504257424722248853710079342317363313",
       "7E5D1C0B2A394857667584930A1B2C3D4E5F6071", "02147e5d1c0b2a394857667584930a1b2c3d4e5f6071"},
      {"-0102", "-258", "-102", "0202fefe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serialHex);
    CertificatePtr cert = Make(CertSpec{.subject = {{"CN", "s"}}, .serialHex = c.serialHex});
    ASSERT_TRUE(cert);
    EXPECT_EQ(SerialDecimal(cert.get()), c.decimal);
    EXPECT_EQ(SerialHex(cert.get()), c.hex);
    auto der = SerialDer(cert.get());
    ASSERT_TRUE(der) << der.error().Message();
    EXPECT_EQ(base::HexEncode(*der), c.der);
  }
  // A null certificate gets the fixed fallback texts, and SerialDer returns an error instead of
  // empty bytes.
  EXPECT_EQ(SerialDecimal(nullptr), "<nil>");
  EXPECT_EQ(SerialHex(nullptr), "?");
  EXPECT_FALSE(SerialDer(nullptr));
}

// ---- validity, algorithms ----

TEST(Certificate, ValidityAndAlgorithms) {
  // The later notAfter is written as GeneralizedTime, as the comment below notes, so FromAsn1Time
  // is tested on both time forms.
  CertificatePtr cert = Make(CertSpec{.subject = {{"CN", "v"}},
                                      .notBefore = base::TimePoint(seconds(1700000000)),
                                      .notAfter = base::TimePoint(seconds(2600000000))});
  ASSERT_TRUE(cert);
  EXPECT_EQ(NotBefore(cert.get()), base::TimePoint(seconds(1700000000)));
  EXPECT_EQ(NotAfter(cert.get()), base::TimePoint(seconds(2600000000)));  // GeneralizedTime
  EXPECT_EQ(KeyAlgorithmName(cert.get()), "EC");
  EXPECT_EQ(SignatureAlgorithmName(cert.get()), "ecdsa-with-SHA256");
  EXPECT_EQ(KeyAlgorithmName(nullptr), "unknown");
  EXPECT_EQ(SignatureAlgorithmName(nullptr), "unknown");
  EXPECT_EQ(NotBefore(nullptr), base::TimePoint{});
}

// ---- addresses ----

TEST(Addresses, OcspCaIssuersAndCrlPointsInOrder) {
  struct Case {
    const char* name;
    CertSpec spec;
    std::vector<std::string> ocsp, caIssuers, crl;
  };
  // The AIA text mixes OCSP and caIssuers entries with email and DNS names that are not URIs. Only
  // the URIs of each method come back, in certificate order. CRL points contribute only their URI
  // names, across points in order, and the point holding just a DNS name adds nothing.
  const Case cases[] = {
      {"several, with names that are no URI skipped",
       {.subject = {{"CN", "a"}},
        .aia = "OCSP;URI:http://ocsp1.example/,caIssuers;URI:http://ca1.example/ca.cer,"
               "OCSP;email:ocsp@example.org,OCSP;URI:http://ocsp2.example/,"
               "caIssuers;DNS:ca.example,caIssuers;URI:ldap://ca2.example/cn=CA",
        .crlPoints = {{"URI:http://crl1.example/a.crl", "email:crl@example.org",
                       "URI:http://crl1.example/b.crl"},
                      {"DNS:crl.example"},
                      {"URI:http://crl2.example/c.crl"}}},
       {"http://ocsp1.example/", "http://ocsp2.example/"},
       {"http://ca1.example/ca.cer", "ldap://ca2.example/cn=CA"},
       {"http://crl1.example/a.crl", "http://crl1.example/b.crl", "http://crl2.example/c.crl"}},
      {"none", {.subject = {{"CN", "a"}}}, {}, {}, {}},
      {"only CA issuers",
       {.subject = {{"CN", "a"}}, .aia = "caIssuers;URI:http://ca.example/"},
       {},
       {"http://ca.example/"},
       {}},
      {"unreadable extension", {.subject = {{"CN", "a"}}, .aiaDer = "0102"}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificatePtr cert = Make(c.spec);
    ASSERT_TRUE(cert);
    EXPECT_EQ(OCSPURLs(cert.get()), c.ocsp);
    EXPECT_EQ(CAIssuerURLs(cert.get()), c.caIssuers);
    EXPECT_EQ(CRLDistributionPoints(cert.get()), c.crl);
  }
  EXPECT_TRUE(OCSPURLs(nullptr).empty());
  EXPECT_TRUE(CAIssuerURLs(nullptr).empty());
  EXPECT_TRUE(CRLDistributionPoints(nullptr).empty());
}

// ---- parsing and owners ----

TEST(Parse, OneCertificatePrefixesAndBundles) {
  CertificatePtr a = Named({{"CN", "A"}});
  CertificatePtr b = Named({{"CN", "B"}});
  ASSERT_TRUE(a && b);
  Bytes derA = *Der(a.get()), derB = *Der(b.get());

  auto one = Parse(derA);
  ASSERT_TRUE(one) << one.error().Message();
  // The parsed certificate encodes back to exactly the bytes it was parsed from.
  EXPECT_EQ(*Der(one->get()), derA);
  EXPECT_EQ(SubjectNameDer(one->get()), IssuerNameDer(one->get()));
  EXPECT_TRUE(SelfIssued(one->get()));
  EXPECT_FALSE(SelfIssued(nullptr));
  EXPECT_TRUE(SubjectNameDer(nullptr).empty());

  // Two DER certificates back to back, as a bundle from a CA-issuer server would hold them.
  Bytes two = derA;
  two.insert(two.end(), derB.begin(), derB.end());
  size_t used = 0;
  auto prefix = ParsePrefix(two, &used);
  ASSERT_TRUE(prefix) << prefix.error().Message();
  // used stops at the end of the first certificate, which is how ParseBundle steps on to the next
  // one.
  EXPECT_EQ(used, derA.size());
  EXPECT_EQ(SubjectCommonName(prefix->get()), "A");

  auto bundle = ParseBundle(two);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  ASSERT_EQ(bundle->size(), 2u);
  EXPECT_EQ(SubjectCommonName((*bundle)[0].get()), "A");
  EXPECT_EQ(SubjectCommonName((*bundle)[1].get()), "B");

  struct Refused {
    const char* name;
    Bytes input;
    // An expected text ending in ": " is matched as a prefix, because OpenSSL's reasons follow it
    // and their wording is OpenSSL's.
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  Bytes trailing = derA;
  trailing.push_back(0x00);
  Bytes truncated(derA.begin(), derA.begin() + derA.size() / 2);
  const Refused refused[] = {
      {"trailing byte", trailing, "failed to parse certificate: 1 bytes of trailing data"},
      {"two certificates", two,
       "failed to parse certificate: " + std::to_string(derB.size()) + " bytes of trailing data"},
      {"truncated", truncated, "failed to parse certificate: "},
      {"not a certificate", {0x30, 0x03, 0x02, 0x01, 0x01}, "failed to parse certificate: "},
      {"empty", {}, "failed to parse certificate: no data"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto parsed = Parse(r.input);
    ASSERT_FALSE(parsed);
    const std::string& text = parsed.error().Message();
    if (r.error.ends_with(": ")) {
      EXPECT_EQ(text.rfind(r.error, 0), 0u) << text;
      EXPECT_GT(text.size(), r.error.size()) << "OpenSSL's reasons are carried";
    } else {
      EXPECT_EQ(text, r.error);
    }
  }

  // Two good certificates followed by half of one: the bundle fails on the third, and the error
  // says so before Parse's own message.
  Bytes broken = two;
  broken.insert(broken.end(), truncated.begin(), truncated.end());
  auto bad = ParseBundle(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message().rfind("certificate 3 of the bundle: failed to parse certificate: ", 0),
      0u)
      << bad.error().Message();
  // An empty input is a bundle of none, unlike Parse, which refuses empty data.
  auto none = ParseBundle({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Owners, OwnAndShareHoldTheirOwnReferences) {
  EXPECT_EQ(Own(nullptr), nullptr);
  EXPECT_EQ(Share(nullptr), nullptr);
  CertificatePtr shared;
  {
    CertificatePtr original = Named({{"CN", "kept"}});
    ASSERT_TRUE(original);
    // Share takes a reference of its own, so the certificate outlives original's owner at the end
    // of this block.
    shared = Share(original.get());
  }
  // The first owner has gone; the shared reference still holds the certificate.
  EXPECT_EQ(SubjectCommonName(shared.get()), "kept");
}

// ---- the issuer download and its decoding ----

class IssuerDownloadTest : public ::testing::Test {
 protected:
  // Two self-issued certificates with different CNs, so a test can tell which one DecodeIssuer
  // returned.
  void SetUp() override {
    a_ = Named({{"C", "TR"}, {"CN", "Issuer A"}});
    b_ = Named({{"C", "TR"}, {"CN", "Issuer B"}});
    derA_ = *Der(a_.get());
    derB_ = *Der(b_.get());
  }

  // The lines DecodeIssuer prints for the body, and what it decoded.
  std::optional<CertificatePtr> Decode(const IssuerDownload& download) {
    // Cleared first, so Lines holds only this call's output. Progress::Logged writes into
    // capture_, and the DerBody test checks that the debug text matches the text.
    capture_.Clear();
    return DecodeIssuer(download, base::Progress::Logged(capture_));
  }
  // Standard PEM framing with 64-character Base64 lines.
  std::string Pem(const Bytes& der) {
    std::string b64 = base::Base64Encode(der), out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
  }
  std::string Head(std::string_view body, std::string_view type) {
    return base::Sprintf("  Downloaded %d bytes, Content-Type: %s", body.size(), type);
  }
  // The expected hex line is built with HexEncode over at most the first 100 bytes and ends in
  // "...", even for a shorter body.
  std::string Hex(std::string_view body) {
    return "  First 100 bytes (hex): " + base::HexEncode(AsBytes(body.substr(0, 100))) + "...";
  }
  // A line that starts with prefix and carries a reason after it.
  void ExpectStarts(const std::string& line, const std::string& prefix) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_GT(line.size(), prefix.size()) << line;
  }

  CertificatePtr a_, b_;
  Bytes derA_, derB_;
  base::ProgressCapture capture_;
  orvane::testing::LoopbackServer server_;
};

// A DER body parses on the first try, so exactly three lines come out: head, hex and DER success.
TEST_F(IssuerDownloadTest, DerBody) {
  server_.Put("/ca.cer", derA_, "application/pkix-cert");
  auto download = DownloadIssuer(server_.URL("/ca.cer"));
  ASSERT_TRUE(download) << download.error().error.Message();
  EXPECT_EQ(download->body, AsText(derA_));
  EXPECT_EQ(download->contentType, "application/pkix-cert");
  auto cert = Decode(*download);
  ASSERT_TRUE(cert);
  EXPECT_EQ(*Der(cert->get()), derA_);
  EXPECT_EQ(capture_.Lines(),
            (std::vector<std::string>{Head(download->body, "application/pkix-cert"),
                                      Hex(download->body), "  ✓ DER parsing successful"}));
  EXPECT_EQ(capture_.DebugText(), capture_.Text()) << "every line goes to the debug log";
}

TEST_F(IssuerDownloadTest, PemWithTwoCertificatesGivesTheFirst) {
  // Text before the first block makes DER parsing fail. FirstPemBlock reads only the first block,
  // so A comes back and B is ignored.
  const std::string body = "issuer chain\n" + Pem(derA_) + Pem(derB_);
  server_.Put("/chain.pem", ToBytes(body), "application/x-pem-file");
  auto download = DownloadIssuer(server_.URL("/chain.pem"));
  ASSERT_TRUE(download) << download.error().error.Message();
  auto cert = Decode(*download);
  ASSERT_TRUE(cert);
  EXPECT_EQ(*Der(cert->get()), derA_);
  auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 5u) << capture_.Text();
  EXPECT_EQ(lines[0], Head(body, "application/x-pem-file"));
  EXPECT_EQ(lines[1], Hex(body));
  ExpectStarts(lines[2], "  DER parsing failed: failed to parse certificate: ");
  EXPECT_EQ(lines[3], "  Trying PEM decode...");
  EXPECT_EQ(lines[4], "  ✓ PEM decode successful");
}

// DecodeIssuer strips only line feeds, carriage returns and blanks before Base64 decoding.
// CRLF-split text decodes, and a single certificate gives no success line, hence four lines.
// Tab-split text keeps its tabs, so the decode yields nothing and the bundle step never runs.
TEST_F(IssuerDownloadTest, Base64LinesSplitByCrLfDecodeButNotByTabs) {
  const std::string b64 = base::Base64Encode(derA_);
  auto split = [&](const std::string& by) {
    std::string out;
    for (size_t i = 0; i < b64.size(); i += 60) out += b64.substr(i, 60) + by;
    return out;
  };
  {
    SCOPED_TRACE("CR LF");
    auto cert = Decode({split("\r\n"), "text/plain"});
    ASSERT_TRUE(cert);
    EXPECT_EQ(*Der(cert->get()), derA_);
    auto lines = capture_.Lines();
    ASSERT_EQ(lines.size(), 4u) << capture_.Text();
    ExpectStarts(lines[2], "  DER parsing failed: ");
    EXPECT_EQ(lines[3], "  Trying Base64 decode...");
  }
  {
    SCOPED_TRACE("tabs");
    auto cert = Decode({split("\t"), "text/plain"});
    EXPECT_FALSE(cert);
    auto lines = capture_.Lines();
    ASSERT_EQ(lines.size(), 5u) << capture_.Text();
    ExpectStarts(lines[2], "  DER parsing failed: failed to parse certificate: ");
    EXPECT_EQ(lines[3], "  Trying Base64 decode...");
    // The Base64 road ends at the decoding; the last parse error is the DER one.
    EXPECT_EQ(lines[4], "⚠ Failed to parse downloaded certificate (tried DER, Base64): " +
                            lines[2].substr(std::string("  DER parsing failed: ").size()));
  }
}

TEST_F(IssuerDownloadTest, Base64BundleOfTwoGivesTheFirst) {
  Bytes two = derA_;
  two.insert(two.end(), derB_.begin(), derB_.end());
  // Base64 of A followed by B: the single Parse fails on trailing data, and the bundle step
  // returns A and reports the count.
  const std::string body = base::Base64Encode(two);
  server_.Put("/bundle.b64", ToBytes(body), "text/plain");
  auto download = DownloadIssuer(server_.URL("/bundle.b64"));
  ASSERT_TRUE(download) << download.error().error.Message();
  auto cert = Decode(*download);
  ASSERT_TRUE(cert);
  EXPECT_EQ(*Der(cert->get()), derA_);
  auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 6u) << capture_.Text();
  EXPECT_EQ(lines[3], "  Trying Base64 decode...");
  EXPECT_EQ(lines[4], "  Trying as certificate bundle...");
  EXPECT_EQ(lines[5], "  Found 2 certificates in bundle, using first one");
}

// DownloadIssuer hands over a 404 body like any other. The page has no PEM marker, and no bundle
// line follows the Base64 attempt, so the last error shown is the DER one.
TEST_F(IssuerDownloadTest, NotFoundPageFailsEveryDecoding) {
  const std::string page = "<html><body><h1>404 Not Found</h1></body></html>\n";
  server_.SetHandler("/missing.cer", [page](const httpserver::Request&) {
    return httpserver::Response::Text(404, page, "text/html");
  });
  auto download = DownloadIssuer(server_.URL("/missing.cer"));
  ASSERT_TRUE(download) << "the status is not examined";
  EXPECT_EQ(download->body, page);
  EXPECT_FALSE(Decode(*download));
  auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 5u) << capture_.Text();
  EXPECT_EQ(lines[0], Head(page, "text/html"));
  ExpectStarts(lines[2], "  DER parsing failed: failed to parse certificate: ");
  EXPECT_EQ(lines[3], "  Trying Base64 decode...");
  ExpectStarts(lines[4],
               "⚠ Failed to parse downloaded certificate (tried DER, Base64): failed to parse "
               "certificate: ");
}

TEST_F(IssuerDownloadTest, FailuresTellTransportFromBody) {
  server_.Put("/big.cer", Bytes(1000, 0x30));
  // A 1000-byte body with a 100-byte cap is cut and reported as a body-stage failure naming the
  // limit.
  auto big = DownloadIssuer(server_.URL("/big.cer"), {.maxBodyBytes = 100});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().stage, IssuerDownloadFailure::Stage::kBody);
  EXPECT_EQ(big.error().error.Message(), "response body too large (limit 100 bytes)");

  // A body exactly at the cap is accepted whole, so the limit is inclusive.
  auto exact = DownloadIssuer(server_.URL("/big.cer"), {.maxBodyBytes = 1000});
  ASSERT_TRUE(exact) << exact.error().error.Message();
  EXPECT_EQ(exact->body.size(), 1000u);

  // A loopback port expected to have no listener, so the GET fails before any reply head arrives;
  // the error starts with "GET <url>: ".
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(orvane::testing::FreeLoopbackPort()) + "/ca.cer";
  auto refused = DownloadIssuer(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, IssuerDownloadFailure::Stage::kTransport);
  EXPECT_EQ(refused.error().error.Message().rfind("GET " + closed + ": ", 0), 0u)
      << refused.error().error.Message();

  // A URL whose scheme is not HTTP fails at the transport stage as well.
  auto ldap = DownloadIssuer("ldap://127.0.0.1/cn=CA");
  ASSERT_FALSE(ldap);
  EXPECT_EQ(ldap.error().stage, IssuerDownloadFailure::Stage::kTransport);
}

// "junk!" fails DER and Base64 alike, giving five lines. The newline in the Content-Type is
// printed as \n, so the forged text stays inside the head line and never becomes a line of its
// own.
TEST_F(IssuerDownloadTest, LineFeedsFromOutsideAreEscaped) {
  // A Content-Type with a line break, meant to forge a success line of its own.
  auto cert = Decode({"junk!", "text/plain\n  ✓ DER parsing successful"});
  EXPECT_FALSE(cert);
  auto lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 5u) << capture_.Text();
  EXPECT_EQ(lines[0],
            "  Downloaded 5 bytes, Content-Type: text/plain\\n  ✓ DER parsing successful");
  for (const std::string& line : lines) EXPECT_NE(line, "  ✓ DER parsing successful");

  // A URL with a line break: the transport failure names it, and the caller's line stays one.
  auto failed = DownloadIssuer(server_.URL("/a\n✓ Downloaded issuer: Fake"));
  ASSERT_FALSE(failed);
  capture_.Clear();
  base::Progress::Logged(capture_).Printf("⚠ Failed to download from AIA: %v\n",
                                          failed.error().error);
  ASSERT_EQ(capture_.Lines().size(), 1u) << capture_.Text();
  EXPECT_EQ(capture_.Text().find("\n✓"), std::string::npos) << capture_.Text();
}

}  // namespace
}  // namespace orvane::x509
