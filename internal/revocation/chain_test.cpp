/*
 * Tests for GetIssuerCertificates. Each test builds a small PKI with the testing pki helpers,
 * serves issuer certificates from a loopback HTTP server, and writes fallback files into drivers/
 * under a temporary working directory. It then runs one search through SearchIssuers and compares
 * the returned certificates, as DER strings, with the fixtures, and checks the captured printed
 * text. ChainTest switches the working directory in SetUp and restores it in TearDown; the
 * parameterized BodyDecoding and Fallback suites reuse it. Most checks match ordered substrings of
 * the output; a few compare the whole transcript exactly.
 */
#include "internal/revocation/chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/progress.h"
#include "internal/httpserver/server.h"
#include "internal/x509/x509.h"
#include "testing/loopback_server.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"

namespace orvane::revocation {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using namespace std::chrono_literals;

// Served with every DER fixture, so it appears verbatim in expected "Content-Type:" lines.
constexpr const char* kCertType = "application/pkix-cert";

// DER of a fixture as a plain string, so lists of certificates compare with ordinary string
// equality.
std::string DerText(const pki::Identity& id) { return std::string(AsText(id.cert.Der())); }

// A certificate whose DER cannot be produced becomes an empty string, which matches no fixture, so
// the comparison fails instead of the helper stopping.
std::string DerText(const CertificatePtr& cert) {
  auto der = x509::Der(cert.get());
  return der ? std::string(AsText(*der)) : std::string();
}

// The certificates' DER, to compare results with the fixtures.
std::vector<std::string> Ders(const Certificates& certs) {
  std::vector<std::string> out;
  // Keeps the result's order, so equality also checks the order of the chain.
  for (const auto& c : certs) out.push_back(DerText(c));
  return out;
}

// Expects each line (a whole line of the output) to appear, in this order.
void ExpectLinesInOrder(const std::string& out, const std::vector<std::string>& lines) {
  // Each entry is searched as a substring starting where the previous match ended, so an entry may
  // be a line prefix. The ASSERT ends only this helper; the calling test goes on.
  size_t pos = 0;
  for (const auto& line : lines) {
    size_t at = out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: \"" << line << "\"\nin:\n"
                                     << out;
    // Moving past the whole match keeps one stretch of output from satisfying two entries: for
    // "ab" with entries "ab" then "b", pos becomes 2 and the second find fails.
    pos = at + line.size();
  }
}

// Splits text into chunks of width, with sep between chunks and after the last one. Example:
// "abcde", width 2, "\n" gives "ab\ncd\ne\n". Empty text gives just sep.
std::string Wrapped(const std::string& text, size_t width, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    if (i > 0) out += sep;
    out += text.substr(i, width);
  }
  return out + sep;
}

// Printed at the end of a search that finds no issuer at all; several tests expect it as one
// block.
const std::string kAdvice =
    "⚠ No CA certificates found!\n"
    "  Certificate chain could not be built from AIA or local files.\n"
    "  Please ensure the signer certificate has valid AIA URLs,\n"
    "  or place CA files in drivers/ folder:\n"
    "  - eimzatrCert.cer (Intermediate CA)\n"
    "  - eimzatrKokCert.cer (Root CA)\n";

// The outcome of one search: the issuers found and both captured texts.
struct Search {
  Certificates certs;
  std::string out;    // every line, as standard output shows them
  std::string debug;  // the lines the debug log copies during a session
};

// A fresh ProgressCapture per call, so each Search holds only its own output. With the default
// limits, the tests below expect a depth of 8 levels and a 1048576-byte body cap.
Search SearchIssuers(const X509* cert, const IssuerSearchLimits& limits = {}) {
  base::ProgressCapture progress;
  Certificates certs = GetIssuerCertificates(cert, limits, progress);
  return {std::move(certs), progress.Text(), progress.DebugText()};
}

// Every test runs in a fresh working directory, where the drivers/ fallback is looked for
// (ctest runs each test in a process of its own).
class ChainTest : public ::testing::Test {
 protected:
  // The old directory is saved before switching, so TearDown can return to it. The search's
  // relative drivers/ lookups then resolve inside dir_.
  void SetUp() override {
    oldCwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(oldCwd_); }

  // dir_ is the working directory, so these files are the ones the search's drivers/ fallback
  // reads.
  void WriteDrivers(const std::string& name, const std::string& content) {
    orvane::testing::WriteTestFile(dir_.path() / "drivers" / name, content);
  }

  // An empty path leaves caIssuersUrl unset, giving a CA with no CA-issuer address. Otherwise the
  // address points at this test's loopback server.
  pki::CertProfile Ca(const std::string& cn, const std::string& caIssuersPath = "") {
    auto p = pki::IntermediateCAProfile(cn);
    if (!caIssuersPath.empty()) p.caIssuersUrl = server_.URL(caIssuersPath);
    return p;
  }
  // Takes a full URL rather than a path, so tests can pass non-HTTP schemes or several entries.
  // The empty default gives a certificate whose search prints "AIA URLs count: 0".
  pki::Identity Signer(const pki::Identity& issuer, const std::string& caIssuersUrl = "") {
    auto p = pki::SignerProfile("Test Signer", pki::NationalId(7));
    p.caIssuersUrl = caIssuersUrl;
    return pki::Issue(issuer, p, pki::KeyKind::kP256);
  }
  // A fixed serial, so expected lines can contain "(Serial: ABC)".
  pki::Identity Root() {
    auto p = pki::RootCAProfile("Test Root");
    p.serial = 0xABC;  // printed as "ABC": no leading zero
    return pki::SelfSigned(p, pki::Key::Generate(pki::KeyKind::kP256));
  }
  // Registers the identity's DER at path, with kCertType as the content type.
  void Serve(const std::string& path, const pki::Identity& id) {
    server_.Put(path, id.cert.Der(), kCertType);
  }

  // Made fresh for each test; it becomes the working directory in SetUp.
  orvane::testing::TempDir dir_;
  fs::path oldCwd_;
  orvane::testing::LoopbackServer server_;  // the CA-issuer files
};

// The only address serves the self-signed root. The result is just the root, and the transcript is
// matched exactly: a leading blank line, the download size, a hex preview of at most 100 bytes
// followed by "...", then the root notice and a count of 1.
TEST_F(ChainTest, SelfIssuedRootAtFirstAddressIsTheWholeChain) {
  pki::Identity root = Root();
  pki::Identity signer = Signer(root, server_.URL("/root.cer"));
  Serve("/root.cer", root);

  Search s = SearchIssuers(signer.cert.get());
  EXPECT_EQ(Ders(s.certs), std::vector<std::string>{DerText(root)});
  // Used both for the byte count and for the preview. substr(0, 100) returns the whole string when
  // the DER is shorter.
  std::string der = DerText(root);
  EXPECT_EQ(s.out,
            "\n=== GetIssuerCertificates: Test Signer ===\n"
            "Issuer: Test Root\n"
            "AIA URLs count: 1\n"
            "Downloading issuer certificate from AIA: " +
                server_.URL("/root.cer") +
                "\n"
                "  Downloaded " +
                std::to_string(der.size()) +
                " bytes, Content-Type: application/pkix-cert\n"
                "  First 100 bytes (hex): " +
                base::HexEncode(AsBytes(der.substr(0, 100))) +
                "...\n"
                "  ✓ DER parsing successful\n"
                "✓ Downloaded issuer: Test Root (Serial: ABC)\n"
                "✓ Reached root CA: Test Root\n"
                "✓ Certificate chain built: 1 issuer(s)\n");
}

// Each downloaded issuer gets a search of its own, shown by a nested header. The inner "built: 1
// issuer(s)" line precedes the outer "built: 2", so the deepest level reports first and the result
// lists issuers from nearest to root.
TEST_F(ChainTest, FollowsEachIssuerUpToTheRoot) {
  pki::Identity root = Root();
  pki::Identity inter = pki::Issue(root, Ca("Test Intermediate", "/root.cer"), pki::KeyKind::kP256);
  pki::Identity signer = Signer(inter, server_.URL("/int.cer"));
  Serve("/int.cer", inter);
  Serve("/root.cer", root);

  Search s = SearchIssuers(signer.cert.get());
  EXPECT_EQ(Ders(s.certs), (std::vector<std::string>{DerText(inter), DerText(root)}));
  ExpectLinesInOrder(s.out,
                     {"=== GetIssuerCertificates: Test Signer ===\n", "Issuer: Test Intermediate\n",
                      "✓ Downloaded issuer: Test Intermediate (Serial: ",
                      "=== GetIssuerCertificates: Test Intermediate ===\n", "Issuer: Test Root\n",
                      "✓ Reached root CA: Test Root\n", "✓ Certificate chain built: 1 issuer(s)\n",
                      "✓ Certificate chain built: 2 issuer(s)\n"});
  // Every level had a working address, so the drivers/ fallback is never entered.
  EXPECT_EQ(s.out.find("Falling back"), std::string::npos);
}

// The intermediate has no address, so its own search falls back to drivers/. The files are
// appended after it as found: "Other CA" did not issue the intermediate, yet it is still taken.
TEST_F(ChainTest, LevelWithoutAddressBelowTheFirstAppendsTheFallbackFiles) {
  pki::Identity root = Root();
  pki::Identity inter = pki::Issue(root, Ca("Test Intermediate"), pki::KeyKind::kP256);
  pki::Identity other = pki::Issue(root, Ca("Other CA"), pki::KeyKind::kP256);
  pki::Identity signer = Signer(inter, server_.URL("/int.cer"));
  Serve("/int.cer", inter);
  WriteDrivers("eimzatrCert.cer", DerText(other));
  WriteDrivers("eimzatrKokCert.cer", DerText(root));

  Search s = SearchIssuers(signer.cert.get());
  EXPECT_EQ(Ders(s.certs),
            (std::vector<std::string>{DerText(inter), DerText(other), DerText(root)}));
  ExpectLinesInOrder(
      s.out,
      {"=== GetIssuerCertificates: Test Intermediate ===\n", "⚠ No AIA URL found in certificate!\n",
       "Falling back to loading certificates from drivers/ folder...\n",
       "✓ Loaded intermediate CA: Other CA\n", "✓ Loaded root CA: Test Root\n",
       "✓ Certificate chain built: 2 issuer(s)\n", "✓ Certificate chain built: 3 issuer(s)\n"});
}

// Bodies of the CA-issuer address and how they decode.
struct BodyCase {
  std::string name;
  // HTTP status of the reply at /ca.
  int status;
  std::string contentType;
  // From the root's and the intermediate's DER and PEM and a private key's PEM.
  std::function<std::string(const std::string& rootDer, const std::string& intDer,
                            const std::string& rootPem, const std::string& intPem,
                            const std::string& keyPem)>
      body;
  // True when the search must return exactly the root. False when it must return nothing and print
  // the parse failure and the advice.
  bool yieldsRoot;
  std::vector<std::string> lines;    // in order
  std::vector<std::string> missing;  // never printed
};

// Makes gtest print the case name rather than the raw bytes of the struct.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyDecoding : public ChainTest, public ::testing::WithParamInterface<BodyCase> {};

// The signer's address /ca answers with the case's body, and drivers/ is empty. A body that
// decodes to the root ends the walk there; anything else leaves an empty result. The case's own
// lines and missing strings are checked separately from the common lines, so their search starts
// again at the top of the output.
TEST_P(BodyDecoding, DecodesAsTheBodyAllows) {
  const BodyCase& c = GetParam();
  pki::Identity root = Root();
  pki::Identity inter = pki::Issue(root, Ca("Test Intermediate"), pki::KeyKind::kP256);
  // Used only for its PEM private key, a PEM block that is not a certificate.
  pki::Key key = pki::Key::Generate(pki::KeyKind::kP256);
  // PutReply sets the status and content type, which Serve cannot do.
  server_.PutReply("/ca",
                   httpserver::Response::Text(c.status,
                                              c.body(DerText(root), DerText(inter), root.cert.Pem(),
                                                     inter.cert.Pem(), key.PrivateKeyPem()),
                                              c.contentType));
  pki::Identity signer = Signer(inter, server_.URL("/ca"));

  Search s = SearchIssuers(signer.cert.get());
  if (c.yieldsRoot) {
    EXPECT_EQ(Ders(s.certs), std::vector<std::string>{DerText(root)});
    ExpectLinesInOrder(s.out, {"✓ Downloaded issuer: Test Root (Serial: ABC)\n",
                               "✓ Reached root CA: Test Root\n"});
  } else {
    EXPECT_TRUE(s.certs.empty());
    ExpectLinesInOrder(s.out,
                       {"⚠ Failed to parse downloaded certificate (tried DER, Base64): ",
                        "Falling back to loading certificates from drivers/ folder...\n", kAdvice});
  }
  ExpectLinesInOrder(s.out, c.lines);
  for (const auto& m : c.missing) EXPECT_EQ(s.out.find(m), std::string::npos) << m;
}

// Base64 on a single line; the cases wrap it themselves with Wrapped.
std::string B64(const std::string& der) { return base::Base64Encode(std::string_view(der)); }

// The attempts run DER, then PEM (seen only in the PEM-typed cases), then Base64, then the decoded
// bytes as a certificate bundle. A bundle yields its first certificate. Base64 split by CRLF or
// spaces is accepted; split by tabs it is not. A second bundle element that fails to parse, a
// single trailing DER byte, or an empty body all yield nothing.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyDecoding,
    ::testing::Values(
        BodyCase{"Der",
                 200,
                 "application/pkix-cert",
                 [](auto& r, auto&, auto&, auto&, auto&) { return r; },
                 true,
                 {"  ✓ DER parsing successful\n"},
                 {"Trying PEM", "Trying Base64"}},
        BodyCase{"NotFoundHtml",
                 404,
                 "text/html",
                 [](auto&, auto&, auto&, auto&, auto&) {
                   // Exactly 49 bytes including the final newline, the count the expected
                   // "Downloaded" line gives.
                   return std::string("<html><body><h1>404 Not Found</h1></body></html>\n");
                 },
                 false,
                 {"  Downloaded 49 bytes, Content-Type: text/html\n",
                  "  First 100 bytes (hex): 3c68746d6c3e",
                  "  DER parsing failed: ", "  Trying Base64 decode...\n",
                  "⚠ Failed to parse downloaded certificate (tried DER, Base64): "
                  "failed to parse certificate"},
                 {"Trying PEM", "bundle"}},
        BodyCase{
            "PemOfTwoCertificatesGivesTheFirst",
            200,
            "application/x-pem-file",
            [](auto&, auto&, auto& rp, auto& ip, auto&) { return rp + ip; },
            true,
            {"  DER parsing failed: ", "  Trying PEM decode...\n", "  ✓ PEM decode successful\n"},
            {"Trying Base64"}},
        BodyCase{"PemWhoseFirstBlockIsNoCertificate",
                 200,
                 "application/x-pem-file",
                 [](auto&, auto&, auto& rp, auto&, auto& kp) { return kp + rp; },
                 false,
                 {"  Trying PEM decode...\n", "  Trying Base64 decode...\n"},
                 {"PEM decode successful"}},
        BodyCase{"Base64WithCrLf",
                 200,
                 "text/plain",
                 [](auto& r, auto&, auto&, auto&, auto&) { return Wrapped(B64(r), 64, "\r\n"); },
                 true,
                 {"  DER parsing failed: ", "  Trying Base64 decode...\n"},
                 {"Trying PEM", "bundle"}},
        BodyCase{"Base64WithBlanks",
                 200,
                 "text/plain",
                 [](auto& r, auto&, auto&, auto&, auto&) { return Wrapped(B64(r), 16, " "); },
                 true,
                 {"  Trying Base64 decode...\n"},
                 {"bundle"}},
        BodyCase{"Base64WithTabs",
                 200,
                 "text/plain",
                 [](auto& r, auto&, auto&, auto&, auto&) { return Wrapped(B64(r), 64, "\t"); },
                 false,
                 {"  Trying Base64 decode...\n"},
                 {"bundle"}},
        BodyCase{
            "Base64BundleGivesTheFirst",
            200,
            "text/plain",
            [](auto& r, auto& i, auto&, auto&, auto&) { return Wrapped(B64(r + i), 76, "\n"); },
            true,
            {"  Trying Base64 decode...\n", "  Trying as certificate bundle...\n",
             "  Found 2 certificates in bundle, using first one\n"},
            {}},
        BodyCase{"Base64OfCertificateAndJunk",
                 200,
                 "text/plain",
                 [](auto& r, auto&, auto&, auto&, auto&) { return B64(r + "junk"); },
                 false,
                 {"  Trying as certificate bundle...\n",
                  "(tried DER, Base64): certificate 2 of the bundle: failed to parse certificate"},
                 {"Found"}},
        BodyCase{"DerWithTrailingBytes",
                 200,
                 "application/pkix-cert",
                 [](auto& r, auto&, auto&, auto&, auto&) { return r + "x"; },
                 false,
                 {"  DER parsing failed: failed to parse certificate: 1 bytes of trailing data\n"},
                 {}},
        BodyCase{"Empty",
                 200,
                 "application/pkix-cert",
                 [](auto&, auto&, auto&, auto&, auto&) { return std::string(); },
                 false,
                 {"  Downloaded 0 bytes, Content-Type: application/pkix-cert\n",
                  "  First 100 bytes (hex): ...\n"},
                 {}}),
    [](const auto& info) { return info.param.name; });

// The drivers/ folder when the certificate has no CA-issuer address.
struct FallbackCase {
  std::string name;
  // File name -> "root", "int", "pem" (the intermediate as PEM, which is not DER), "junk".
  std::map<std::string, std::string> files;
  // Kind names from files, in the order the result must list them.
  std::vector<std::string> expected;  // "root", "int"
  // Printed in this order.
  std::vector<std::string> lines;
  // Substrings that must not appear anywhere.
  std::vector<std::string> missing;
};

// Names the case in gtest output instead of dumping the struct.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class Fallback : public ChainTest, public ::testing::WithParamInterface<FallbackCase> {};

// The signer has no address, so the search goes straight to drivers/. Kind names map to content
// through the map; at() throws on an unknown kind, so a typo in a case fails the test.
TEST_P(Fallback, LoadsTheInstalledFiles) {
  const FallbackCase& c = GetParam();
  pki::Identity root = Root();
  pki::Identity inter = pki::Issue(root, Ca("Test Intermediate"), pki::KeyKind::kP256);
  std::map<std::string, std::string> content = {{"root", DerText(root)},
                                                {"int", DerText(inter)},
                                                {"pem", inter.cert.Pem()},
                                                {"junk", "junk"}};
  for (const auto& [file, kind] : c.files) WriteDrivers(file, content.at(kind));
  pki::Identity signer = Signer(inter);

  Search s = SearchIssuers(signer.cert.get());
  std::vector<std::string> expected;
  for (const auto& kind : c.expected) expected.push_back(content.at(kind));
  // An empty expected list checks that nothing was loaded.
  EXPECT_EQ(Ders(s.certs), expected);
  ExpectLinesInOrder(s.out, {"AIA URLs count: 0\n", "⚠ No AIA URL found in certificate!\n",
                             "Falling back to loading certificates from drivers/ folder...\n"});
  ExpectLinesInOrder(s.out, c.lines);
  for (const auto& m : c.missing) EXPECT_EQ(s.out.find(m), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Fallback,
    ::testing::Values(
        FallbackCase{"RootOnly",
                     {{"eimzatrKokCert.cer", "root"}},
                     {"root"},
                     {"⚠ Intermediate CA not found: drivers/eimzatrCert.cer\n",
                      "✓ Loaded root CA: Test Root\n", "✓ Certificate chain built: 1 issuer(s)\n"},
                     {"No CA certificates found"}},
        FallbackCase{"Both",
                     {{"eimzatrCert.cer", "int"}, {"eimzatrKokCert.cer", "root"}},
                     {"int", "root"},
                     {"✓ Loaded intermediate CA: Test Intermediate\n",
                      "✓ Loaded root CA: Test Root\n", "✓ Certificate chain built: 2 issuer(s)\n"},
                     {}},
        FallbackCase{"IntermediateOnly",
                     {{"eimzatrCert.cer", "int"}},
                     {"int"},
                     {"✓ Loaded intermediate CA: Test Intermediate\n",
                      "⚠ Root CA not found: drivers/eimzatrKokCert.cer\n"},
                     {"fallback)"}},
        FallbackCase{"IssuerFileOnly",
                     {{"issuer.cer", "int"}},
                     {"int"},
                     {"⚠ Intermediate CA not found: drivers/eimzatrCert.cer\n",
                      "⚠ Root CA not found: drivers/eimzatrKokCert.cer\n",
                      "✓ Loaded issuer (fallback): Test Intermediate\n",
                      "✓ Certificate chain built: 1 issuer(s)\n"},
                     {}},
        FallbackCase{
            "UnparsableFilesThenIssuerFile",
            {{"eimzatrCert.cer", "pem"}, {"eimzatrKokCert.cer", "junk"}, {"issuer.cer", "root"}},
            {"root"},
            {"⚠ Failed to parse intermediate CA: failed to parse certificate",
             "⚠ Failed to parse root CA: failed to parse certificate",
             "✓ Loaded issuer (fallback): Test Root\n"},
            {}},
        FallbackCase{"IssuerFileUnreadWhenRootLoads",
                     {{"eimzatrKokCert.cer", "root"}, {"issuer.cer", "int"}},
                     {"root"},
                     {"✓ Loaded root CA: Test Root\n"},
                     {"fallback)"}},
        FallbackCase{"BrokenIssuerFileIsSilent",
                     {{"issuer.cer", "junk"}},
                     {},
                     {"⚠ Root CA not found: drivers/eimzatrKokCert.cer\n", kAdvice},
                     {"issuer.cer", "fallback)"}}),
    [](const auto& info) { return info.param.name; });

// The complete transcript when there is no address and no file: header, two not-found warnings,
// then the advice.
TEST_F(ChainTest, NothingFoundGivesAnEmptyListAndTheAdvice) {
  pki::Identity root = Root();
  pki::Identity signer = Signer(root);
  Search s = SearchIssuers(signer.cert.get());
  EXPECT_TRUE(s.certs.empty());
  EXPECT_EQ(s.out,
            "\n=== GetIssuerCertificates: Test Signer ===\n"
            "Issuer: Test Root\n"
            "AIA URLs count: 0\n"
            "⚠ No AIA URL found in certificate!\n"
            "Falling back to loading certificates from drivers/ folder...\n"
            "⚠ Intermediate CA not found: drivers/eimzatrCert.cer\n"
            "⚠ Root CA not found: drivers/eimzatrKokCert.cer\n" +
                kAdvice);
}

// The second entry would succeed, yet the hit counts show it is never requested. The 404 body is
// still downloaded and reported as 19 bytes before the search falls back.
TEST_F(ChainTest, OnlyTheFirstAddressIsTried) {
  pki::Identity root = Root();
  Serve("/root.cer", root);
  server_.PutReply("/missing.cer", httpserver::Response::NotFound());
  // Two caIssuers entries: the fixture takes OpenSSL's extension syntax as it stands.
  pki::Identity signer =
      Signer(root, server_.URL("/missing.cer") + ",caIssuers;URI:" + server_.URL("/root.cer"));

  Search s = SearchIssuers(signer.cert.get());
  EXPECT_TRUE(s.certs.empty());
  EXPECT_EQ(server_.Hits("/missing.cer"), 1);
  EXPECT_EQ(server_.Hits("/root.cer"), 0);
  ExpectLinesInOrder(
      s.out, {"AIA URLs count: 2\n",
              "Downloading issuer certificate from AIA: " + server_.URL("/missing.cer") + "\n",
              "  Downloaded 19 bytes, Content-Type: text/plain; charset=utf-8\n",
              "Falling back to loading certificates from drivers/ folder...\n"});
}

// Each scheme fails inside the download, reported as "GET <url>: ", before any "Downloaded" line.
// The root file in drivers/ is then loaded. Port 1 on the loopback address is used for the network
// schemes.
TEST_F(ChainTest, AddressesOtherThanHttpFailAndFallBack) {
  pki::Identity root = Root();
  WriteDrivers("eimzatrKokCert.cer", DerText(root));
  for (std::string url : {"ldap://127.0.0.1:1/cn=Test%20Root?cACertificate", "file:///etc/passwd",
                          "ftp://127.0.0.1:1/root.cer"}) {
    // Labels any failure with the URL of that iteration.
    SCOPED_TRACE(url);
    pki::Identity signer = Signer(root, url);
    Search s = SearchIssuers(signer.cert.get());
    EXPECT_EQ(Ders(s.certs), std::vector<std::string>{DerText(root)});
    ExpectLinesInOrder(s.out, {"Downloading issuer certificate from AIA: " + url + "\n",
                               "⚠ Failed to download from AIA: GET " + url + ": ",
                               "Falling back to loading certificates from drivers/ folder...\n",
                               "✓ Loaded root CA: Test Root\n"});
    EXPECT_EQ(s.out.find("Downloaded "), std::string::npos);
  }
}

// A's address serves B and B's serves A. The walk runs signer to A (first hit on /a.cer), then B
// (/b.cer), then fetches A again (second hit). That repeat is seen as met before, so the result is
// [A, B] and neither the fallback nor the advice is used.
TEST_F(ChainTest, LoopOfAddressesEndsWithTheChainSoFar) {
  pki::Identity root = Root();
  auto profileA = Ca("CA A", "/b.cer");
  profileA.serial = 0x111;
  pki::Identity a = pki::Issue(root, profileA, pki::KeyKind::kP256);
  pki::Identity b = pki::Issue(root, Ca("CA B", "/a.cer"), pki::KeyKind::kP256);
  Serve("/a.cer", a);
  Serve("/b.cer", b);
  WriteDrivers("eimzatrKokCert.cer", DerText(root));  // must not be consulted
  pki::Identity signer = Signer(a, server_.URL("/a.cer"));

  Search s = SearchIssuers(signer.cert.get());
  EXPECT_EQ(Ders(s.certs), (std::vector<std::string>{DerText(a), DerText(b)}));
  EXPECT_EQ(server_.Hits("/a.cer"), 2);
  EXPECT_EQ(server_.Hits("/b.cer"), 1);
  ExpectLinesInOrder(
      s.out,
      {"=== GetIssuerCertificates: CA B ===\n",
       "⚠ Issuer certificate met before, chain ends here: CA A (Serial: 111)\n",
       "✓ Certificate chain built: 1 issuer(s)\n", "✓ Certificate chain built: 2 issuer(s)\n"});
  EXPECT_EQ(s.out.find("Falling back"), std::string::npos);
  EXPECT_EQ(s.out.find("No CA certificates found"), std::string::npos);

  // A re-issued copy of A (same subject and serial, another key) ends the walk as well.
  pki::Identity a2 = pki::Issue(root, profileA, pki::KeyKind::kP256);
  ASSERT_NE(DerText(a2), DerText(a));
  Serve("/a.cer", a2);
  s = SearchIssuers(a.cert.get());
  EXPECT_EQ(Ders(s.certs), std::vector<std::string>{DerText(b)});
  ExpectLinesInOrder(s.out,
                     {"⚠ Issuer certificate met before, chain ends here: CA A (Serial: 111)\n",
                      "✓ Certificate chain built: 1 issuer(s)\n"});
}

// The signer's address serves the signer itself, which is met before. The result is empty and the
// advice is printed, but the fallback, and with it the root file, is never reached.
TEST_F(ChainTest, AddressServingTheCertificateItselfFindsNothing) {
  pki::Identity root = Root();
  WriteDrivers("eimzatrKokCert.cer", DerText(root));  // must not be consulted
  pki::Identity signer = Signer(root, server_.URL("/self.cer"));
  Serve("/self.cer", signer);

  Search s = SearchIssuers(signer.cert.get());
  EXPECT_TRUE(s.certs.empty());
  EXPECT_EQ(server_.Hits("/self.cer"), 1);
  ExpectLinesInOrder(s.out,
                     {"⚠ Issuer certificate met before, chain ends here: Test Signer", kAdvice});
  EXPECT_EQ(s.out.find("Falling back"), std::string::npos);
}

TEST_F(ChainTest, WalkStopsAtTheDepthLimit) {
  constexpr int kLevels = 8;
  pki::Identity root = Root();
  Serve("/root.cer", root);
  // levels[k] is "Level k+1"; its CA-issuer address serves the next level, the last one's
  // the root.
  std::vector<pki::Identity> levels;
  // Built top down. k=8 is issued by the root with address /root.cer and is served at /8.cer. k=7
  // is issued by Level 8 with address /8.cer and is served at /7.cer. This continues down to Level
  // 1 at /1.cer, whose address is /2.cer. insert at begin() keeps levels[0] as Level 1.
  for (int k = kLevels; k >= 1; --k) {
    const pki::Identity& issuer = levels.empty() ? root : levels.front();
    std::string next = k == kLevels ? "/root.cer" : "/" + std::to_string(k + 1) + ".cer";
    levels.insert(levels.begin(),
                  pki::Issue(issuer, Ca("Level " + std::to_string(k), next), pki::KeyKind::kP256));
    Serve("/" + std::to_string(k) + ".cer", levels.front());
  }
  pki::Identity signer = Signer(levels.front(), server_.URL("/1.cer"));

  // Nine issuers above the signer: the eight levels, not the root.
  Search s = SearchIssuers(signer.cert.get());
  std::vector<std::string> expected;
  for (const auto& l : levels) expected.push_back(DerText(l));
  // Level 8 is the eighth issuer, so the default limit of 8 stops the walk before /root.cer is
  // fetched.
  EXPECT_EQ(Ders(s.certs), expected);
  EXPECT_EQ(server_.Hits("/root.cer"), 0);
  ExpectLinesInOrder(
      s.out,
      {"⚠ Issuer chain reached the limit of 8 levels, chain ends here: Level 8\n",
       "✓ Certificate chain built: 1 issuer(s)\n", "✓ Certificate chain built: 8 issuer(s)\n"});
  EXPECT_EQ(s.out.find("Falling back"), std::string::npos);

  // Eight issuers above Level 1: the whole chain, root included.
  s = SearchIssuers(levels.front().cert.get());
  // One level higher, the eight issuers are Levels 2 through 8 plus the root, so the walk reaches
  // the root and the limit is never hit.
  expected.erase(expected.begin());
  expected.push_back(DerText(root));
  EXPECT_EQ(Ders(s.certs), expected);
  EXPECT_NE(s.out.find("✓ Reached root CA: Test Root\n"), std::string::npos);
  EXPECT_EQ(s.out.find("limit of"), std::string::npos);

  // A smaller limit.
  s = SearchIssuers(signer.cert.get(), {.maxDepth = 2});
  // With maxDepth 2 only Levels 1 and 2 come back, and the message names the last one kept.
  EXPECT_EQ(Ders(s.certs), (std::vector<std::string>{DerText(levels[0]), DerText(levels[1])}));
  EXPECT_NE(s.out.find("⚠ Issuer chain reached the limit of 2 levels, chain ends here: Level 2\n"),
            std::string::npos);
}

TEST_F(ChainTest, BodyOverTheCapIsRefused) {
  pki::Identity root = Root();
  std::string der = DerText(root);
  // 1048577 bytes, one over the default cap of 1048576, so the body is refused before any
  // "Downloaded" line.
  server_.Put("/big.cer", Bytes(1024 * 1024 + 1, 'A'), kCertType);
  Serve("/root.cer", root);
  pki::Identity big = Signer(root, server_.URL("/big.cer"));
  pki::Identity exact = Signer(root, server_.URL("/root.cer"));

  Search s = SearchIssuers(big.cert.get());
  EXPECT_TRUE(s.certs.empty());
  ExpectLinesInOrder(
      s.out, {"⚠ Failed to read response body: response body too large (limit 1048576 bytes)\n",
              "Falling back to loading certificates from drivers/ folder...\n"});
  EXPECT_EQ(s.out.find("Downloaded "), std::string::npos);

  // The cap itself is allowed; one byte less is not.
  s = SearchIssuers(exact.cert.get(), {.maxBodyBytes = der.size()});
  EXPECT_EQ(Ders(s.certs), std::vector<std::string>{der});
  s = SearchIssuers(exact.cert.get(), {.maxBodyBytes = der.size() - 1});
  EXPECT_TRUE(s.certs.empty());
  EXPECT_NE(s.out.find("⚠ Failed to read response body: response body too large (limit " +
                       std::to_string(der.size() - 1) + " bytes)\n"),
            std::string::npos);

  // Fallback files are held to the same cap.
  WriteDrivers("eimzatrKokCert.cer", der);
  pki::Identity noAddress = Signer(root);
  s = SearchIssuers(noAddress.cert.get(), {.maxBodyBytes = der.size() - 1});
  EXPECT_TRUE(s.certs.empty());
  EXPECT_NE(s.out.find("⚠ Root CA not found: drivers/eimzatrKokCert.cer\n"), std::string::npos);
}

TEST_F(ChainTest, SlowServerTimesOut) {
  pki::Identity root = Root();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The handler blocks until released or 60 s have passed, far beyond the 300 ms timeout.
  server_.SetHandler("/slow.cer", [released](const httpserver::Request&) {
    released.wait_for(60s);
    return httpserver::Response::NotFound();
  });
  WriteDrivers("eimzatrKokCert.cer", DerText(root));
  pki::Identity signer = Signer(root, server_.URL("/slow.cer"));

  Search s = SearchIssuers(signer.cert.get(), {.downloadTimeout = 300ms});
  // Released only after the search returns, so the timeout is what ends the download; releasing
  // then lets the handler finish without waiting out the 60 s.
  release->set_value();
  EXPECT_EQ(Ders(s.certs), std::vector<std::string>{DerText(root)});
  ExpectLinesInOrder(s.out,
                     {"⚠ Failed to download from AIA: GET " + server_.URL("/slow.cer") + ": ",
                      "✓ Loaded root CA: Test Root\n"});
}

TEST_F(ChainTest, NullCertificateGivesAnEmptyList) {
  // No header and no fallback: a single warning line and an empty list.
  Search s = SearchIssuers(nullptr);
  EXPECT_TRUE(s.certs.empty());
  EXPECT_EQ(s.out, "⚠ GetIssuerCertificates: no certificate given\n");
}

// Every line of the search is one the debug log copies during a session.
TEST_F(ChainTest, EveryLineIsMarkedForTheDebugLog) {
  pki::Identity root = Root();
  pki::Identity signer = Signer(root);

  Search s = SearchIssuers(signer.cert.get());
  // The debug copy keeps each line, header and advice included, in order.
  ExpectLinesInOrder(s.debug,
                     {"=== GetIssuerCertificates: Test Signer ===", "Issuer: Test Root",
                      "AIA URLs count: 0", "⚠ No AIA URL found in certificate!",
                      "Falling back to loading certificates from drivers/ folder...\n",
                      "⚠ Intermediate CA not found: drivers/eimzatrCert.cer",
                      "⚠ No CA certificates found!\n", "  - eimzatrKokCert.cer (Root CA)\n"});
  // One debug-log line per line printed: nothing stays on standard output only.
  EXPECT_EQ(s.debug, s.out);
}

// Names and addresses come from certificates and servers: their line breaks and escape
// sequences stay inside the line that shows them.
TEST_F(ChainTest, NamesAndAddressesNeverStartALine) {
  pki::Identity root = Root();
  // The subject contains a line break, a carriage return and an escape sequence that would forge
  // output lines if printed raw.
  auto p = pki::SignerProfile("Evil\n✓ Reached root CA: Forged\r\x1b[2K", pki::NationalId(7));
  // The address embeds a line break; it is expected to be printed as \n.
  p.caIssuersUrl = server_.URL("/none\n✓ Certificate chain built: 9 issuer(s)");
  pki::Identity signer = pki::Issue(root, p, pki::KeyKind::kP256);

  Search s = SearchIssuers(signer.cert.get());
  EXPECT_TRUE(s.certs.empty());
  // Control characters are shown as the escapes \n, \r and \x1b inside the header and download
  // lines.
  ExpectLinesInOrder(
      s.out, {"\n=== GetIssuerCertificates: Evil\\n✓ Reached root CA: Forged\\r\\x1b[2K ===\n",
              "Downloading issuer certificate from AIA: " + server_.URL("/none") +
                  "\\n✓ Certificate chain built: 9 issuer(s)\n"});
  // None of the raw sequences may appear anywhere in the output.
  for (const std::string& line :
       {std::string("\n✓ Reached root CA"), std::string("\n✓ Certificate chain built"),
        std::string("\r"), std::string("\x1b")}) {
    EXPECT_EQ(s.out.find(line), std::string::npos) << line << "\n" << s.out;
  }
}

}  // namespace
}  // namespace orvane::revocation
