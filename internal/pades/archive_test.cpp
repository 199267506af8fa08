// The archive level over real services on loopback: a two-CA chain found through the
// certificates' CA-issuer addresses, `openssl ocsp` answering per request, CRLs signed by the
// CAs, the loopback TSA, a SoftHSM signer; the results read back by pdfsig, qpdf and openssl.
#include "internal/pades/archive.h"

#include <gtest/gtest.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/httpserver/server.h"
#include "internal/pades/reader.h"
#include "internal/pades/sign.h"
#include "internal/pades/syntax.h"
#include "testing/archive_chain.h"
#include "testing/loopback_server.h"
#include "testing/pdf_check.h"
#include "testing/pdf_writer.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/revocation_services.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace orvane::pades {
namespace {

namespace pki = orvane::testing::pki;
using orvane::testing::SoftHsm;
using orvane::testing::TsaServer;

constexpr const char* kPin = "1234";

std::string Text(BytesView b) { return std::string(AsText(b)); }

// The serial number (hex) the single response of a DER OCSPResponse answers for.
std::string OcspSubjectSerial(BytesView der) {
  const unsigned char* p = der.data();
  base::OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!resp) return "unparsable";
  base::OcspBasicPtr basic(OCSP_response_get1_basic(resp.get()));
  if (!basic || OCSP_resp_count(basic.get()) != 1) return "no single response";
  ASN1_INTEGER* serial = nullptr;
  OCSP_id_get0_info(
      nullptr, nullptr, nullptr, &serial,
      const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic.get(), 0))));
  base::BnPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  base::OpenSslFree<char> hex(BN_bn2hex(bn.get()));
  return hex ? std::string(hex.get()) : std::string();
}

// The text of object num in text ("num 0 obj" at a line start up to "endobj\n").
std::string ObjectText(const std::string& text, int64_t num) {
  const std::string head = base::Sprintf("%d 0 obj\n", num);
  size_t at = text.find(head);
  while (at != std::string::npos && at != 0 && text[at - 1] != '\n') at = text.find(head, at + 1);
  if (at == std::string::npos) return {};
  const size_t end = text.find("endobj\n", at);
  return end == std::string::npos ? std::string{} : text.substr(at, end + 7 - at);
}

// The data of the stream object num in text.
std::string StreamData(const std::string& text, int64_t num) {
  const std::string obj = ObjectText(text, num);
  const size_t begin = obj.find("stream\n");
  const size_t end = obj.rfind("\nendstream");
  if (begin == std::string::npos || end == std::string::npos) return "not a stream";
  return obj.substr(begin + 7, end - begin - 7);
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

using orvane::testing::ChainCase;
using orvane::testing::Ocsp;

class ArchiveTest : public ::testing::Test, protected orvane::testing::ArchiveChain {
 protected:
  static void SetUpTestSuite() {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  }
  void SetUp() override {
    options_.timestamp.timeout = std::chrono::milliseconds(10'000);
    options_.progress = progress_;
  }

  // root -> issuing CA -> signer with the services the case names, the signer on a token.
  void MakeChain(const ChainCase& c) {
    ArchiveChain::MakeChain(c);
    auto made = hsm_.CreateTokenWith("archive", kPin, signer_);
    ASSERT_TRUE(made) << made.error().Message();
  }

  // pdfsig lists the fields in order: the signatures (ETSI.CAdES.detached) valid, the
  // document timestamps (named "DocTimeStamp...") signed by the authority, the last one over
  // the whole file. Poppler reports "Unable to validate this type of signature" for the
  // subfilter ETSI.RFC3161, so their validation is openssl's. Fields signed by others are
  // named in others with their signers' common names.
  void ExpectPdfsigLists(BytesView pdf, const std::vector<std::string>& fields,
                         const std::map<std::string, std::string>& others = {}) {
    auto listed = testing::Pdfsig(pdf);
    ASSERT_TRUE(listed) << listed.error().Message();
    std::vector<std::string> names;
    for (const auto& s : *listed) {
      SCOPED_TRACE(s.fieldName);
      names.push_back(s.fieldName);
      EXPECT_TRUE(s.isSigned);
      if (s.fieldName.starts_with("DocTimeStamp")) {
        EXPECT_EQ(s.commonName, "Orvane Test Time Stamp Authority");
      } else {
        EXPECT_EQ(s.signatureType, "ETSI.CAdES.detached");
        EXPECT_TRUE(s.Valid()) << s.validation;
        EXPECT_EQ(s.commonName,
                  others.contains(s.fieldName) ? others.at(s.fieldName) : "Ayşe Yılmaz Arşiv");
      }
    }
    EXPECT_EQ(names, fields);
    if (!listed->empty()) {
      EXPECT_TRUE(listed->back().totalDocumentSigned);
    }
  }

  Result<Bytes> SignEsa(BytesView pdf) { return SignAt(pdf, "esa"); }
  // The timestamp source for every level but bes.
  Result<Bytes> SignAt(BytesView pdf, std::string_view level) {
    auto token = testing::OpenTokenSession(SoftHsm::kModulePath, "archive", kPin);
    if (!token) return std::unexpected(token.error());
    return SignPDF(*token, pdf, level, level == "bes" ? "" : tsa_.URL(), "", "", options_);
  }

  SoftHsm hsm_;
  TsaServer tsa_;
  base::ProgressCapture progress_;
  Options options_;
};

struct DssExpectation {
  ChainCase chain;
  std::vector<std::string> ocspFor;  // whose status the OCSP responses give, in order
  std::vector<std::string> crlFor;   // whose the CRLs give, in order
};

class ArchiveDssTest : public ArchiveTest, public ::testing::WithParamInterface<DssExpectation> {};

TEST_P(ArchiveDssTest, SecondUpdateHoldsTheChainItsRevocationDataAndTheDocumentTimestamp) {
  const DssExpectation& want = GetParam();
  MakeChain(want.chain);
  const Bytes input = CreateSamplePDF("Arşiv imzası");
  auto archived = SignEsa(input);
  ASSERT_TRUE(archived) << archived.error().Message() << "\n" << progress_.Text();
  const std::string out = progress_.Text();
  const std::string pdf = Text(*archived);

  // The two signatures in file order: the signature, then the document timestamp.
  auto sigs = testing::EmbeddedSignatures(*archived);
  ASSERT_TRUE(sigs) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 2u);
  const BytesView first = (*sigs)[0].Revision(*archived);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), first.begin()));
  auto firstContext = ParsePDF(first);
  ASSERT_TRUE(firstContext) << firstContext.error().Message();
  const int64_t c0 = firstContext->NextObjNum;
  const std::string update = pdf.substr(first.size());

  // A CRL that gives the status of two certificates of the chain (the root's, for the issuing
  // CA and for the root itself) is one value, stored once.
  std::vector<std::string> crlStored;
  for (const std::string& of : want.crlFor) {
    if (std::none_of(crlStored.begin(), crlStored.end(),
                     [&](const std::string& o) { return crls_.at(o) == crls_.at(of); })) {
      crlStored.push_back(of);
    }
  }
  // Object numbers: certificates, OCSP responses, CRLs, then DSS, widget, catalog, timestamp.
  const int64_t firstOcsp = c0 + 3;
  const int64_t firstCrl = firstOcsp + static_cast<int64_t>(want.ocspFor.size());
  const int64_t c = firstCrl + static_cast<int64_t>(crlStored.size());
  std::string dss =
      base::Sprintf("%d 0 obj\n<<\n/Certs [%d 0 R %d 0 R %d 0 R ]\n", c, c0, c0 + 1, c0 + 2);
  auto refs = [](const char* key, int64_t from, size_t n) {
    std::string line = base::Sprintf("%s [", key);
    for (size_t i = 0; i < n; ++i) line += base::Sprintf("%d 0 R ", from + static_cast<int64_t>(i));
    return line + "]\n";
  };
  if (!want.ocspFor.empty()) dss += refs("/OCSPs", firstOcsp, want.ocspFor.size());
  if (!crlStored.empty()) dss += refs("/CRLs", firstCrl, crlStored.size());
  dss += ">>\nendobj\n";
  EXPECT_EQ(ObjectText(update, c), dss);

  // The streams are the chain's own bytes, unfiltered.
  const std::vector<Bytes> certs = {signer_.cert.Der(), ca_.cert.Der(), root_.cert.Der()};
  for (size_t i = 0; i < certs.size(); ++i) {
    SCOPED_TRACE(base::Sprintf("certificate %d", i));
    const int64_t num = c0 + static_cast<int64_t>(i);
    EXPECT_EQ(StreamData(update, num), Text(certs[i]));
    EXPECT_TRUE(ObjectText(update, num)
                    .starts_with(base::Sprintf("%d 0 obj\n<< /Length %d >>\nstream\n", num,
                                               certs[i].size())));
  }
  const std::map<std::string, const pki::Identity*> who = {
      {"signer", &signer_}, {"ca", &ca_}, {"root", &root_}};
  for (size_t i = 0; i < want.ocspFor.size(); ++i) {
    SCOPED_TRACE("OCSP for " + want.ocspFor[i]);
    const std::string data = StreamData(update, firstOcsp + static_cast<int64_t>(i));
    EXPECT_EQ(OcspSubjectSerial(AsBytes(data)),
              orvane::testing::SerialHex(who.at(want.ocspFor[i])->cert.get()));
  }
  for (size_t i = 0; i < crlStored.size(); ++i) {
    SCOPED_TRACE("CRL for " + crlStored[i]);
    EXPECT_EQ(StreamData(update, firstCrl + static_cast<int64_t>(i)), Text(crls_.at(crlStored[i])));
  }

  // The widget, the catalog and the timestamp dictionary.
  const int64_t page = firstContext->FirstPageObjNum;
  EXPECT_EQ(ObjectText(update, c + 1),
            base::Sprintf("%d 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Sig /V %d 0 R\n   /T "
                          "(DocTimeStamp1) /Rect [0 0 0 0] /F 132 /P %d 0 R >>\nendobj\n",
                          c + 1, c + 3, page));
  const std::string ts = ObjectText(update, c + 3);
  EXPECT_TRUE(ts.starts_with(base::Sprintf(
      "%d 0 obj\n<< /Type /DocTimeStamp /SubFilter /ETSI.RFC3161 /Filter /Adobe.PPKLite\n   "
      "/ByteRange [",
      c + 3)))
      << ts.substr(0, 200);
  EXPECT_TRUE(ts.ends_with("> >>\nendobj\n"));
  EXPECT_NE(ObjectText(update, c + 2).find(base::Sprintf("/DSS %d 0 R", c)), std::string::npos);

  // Cross-reference: the page's own entry, then one subsection from c0 over the new objects;
  // /Prev is the first update's, /Size covers everything, /Info and /ID carried.
  EXPECT_NE(update.find(base::Sprintf("xref\n%d 1\n", page)), std::string::npos) << update;
  EXPECT_NE(update.find(base::Sprintf(" n \n%d %d\n", c0, c + 4 - c0)), std::string::npos);
  EXPECT_NE(update.find(base::Sprintf("trailer\n<< /Size %d /Root %d 0 R /Prev %d", c + 4, c + 2,
                                      firstContext->PrevXRefOffset)),
            std::string::npos);
  if (!firstContext->IDValue.empty()) {
    EXPECT_NE(update.find(" /ID " + firstContext->IDValue), std::string::npos);
  }
  auto context = ParsePDF(*archived);
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_EQ(context->NextObjNum, c + 4);

  // qpdf: clean; the catalog's entries; both fields on the first page.
  EXPECT_TRUE(testing::QpdfCheckClean(*archived));
  auto catalog = testing::QpdfCatalog(*archived);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  std::vector<std::string> keys;
  for (const auto& [key, value] : *catalog) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/AcroForm", "/DSS", "/Pages", "/Type"}));
  auto fields = testing::QpdfFormFields(*archived);
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].fullName, "Signature1");
  EXPECT_EQ((*fields)[1].fullName, "DocTimeStamp1");
  for (const auto& f : *fields) EXPECT_EQ(f.pagePos, 1) << f.fullName;

  // pdfsig: the signature, valid, and the document timestamp by the authority over the whole
  // file (poppler does not validate ETSI.RFC3161: openssl ts does, below).
  ExpectPdfsigLists(*archived, {"Signature1", "DocTimeStamp1"});

  // openssl: the signature over its ranges; the document timestamp over the two ranges.
  EXPECT_TRUE(testing::OpensslCmsVerifies(*archived, (*sigs)[0], chainPem_));
  auto sigTimestamp = testing::SignatureTimestampToken((*sigs)[0].cms);
  EXPECT_TRUE(sigTimestamp && !sigTimestamp->has_value());
  const auto verdict = testing::OpensslTsVerify((*sigs)[1].cms, (*sigs)[1].SignedContent(*archived),
                                                tsa_.ChainPem());
  EXPECT_TRUE(verdict.ok) << verdict.output;

  // Progress: the three steps, the chain, one line per revocation answer.
  for (const char* line :
       {"\n=== PAdES-LTV: Step 1 - Creating BES Signature ===\n",
        "BES signed PDF: ", "\n=== PAdES-LTV: Step 2 - Collecting Validation Data ===\n",
        "\n=== PAdES ESA: Collecting Certificate Chain ===\n", "Certificate chain: 2 issuer(s)\n",
        "\n=== PAdES ESA: Collecting Revocation Data ===\n",
        "\n=== PAdES-LTV: Step 3 - Adding DSS + Document Timestamp ===\n",
        "Getting document timestamp over ",
        "Document timestamp token: ", "Document timestamp token (with revocation): "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(Count(out, "  ✓ OCSP received ("), want.ocspFor.size()) << out;
  EXPECT_EQ(Count(out, "  ✓ CRL received ("), want.crlFor.size()) << out;
  // The loopback TSA's certificate names no OCSP responder: a warning, the token as received.
  EXPECT_NE(out.find("WARNING: failed to inject TSA revocation values: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ArchiveDssTest,
    ::testing::Values(DssExpectation{.chain = {.name = "OcspForSignerAndCaCrlForRoot"},
                                     .ocspFor = {"signer", "ca"},
                                     .crlFor = {"root"}},
                      DssExpectation{.chain = {.name = "FailingCaOcspFallsBackToItsCrl",
                                               .caOcsp = Ocsp::kFailing,
                                               .caCrl = true},
                                     .ocspFor = {"signer"},
                                     .crlFor = {"ca", "root"}},
                      DssExpectation{.chain = {.name = "SignerWithCrlOnly",
                                               .signerOcsp = Ocsp::kNone,
                                               .signerCrl = true,
                                               .caOcsp = Ocsp::kNone,
                                               .rootCrl = false},
                                     .ocspFor = {},
                                     .crlFor = {"signer"}},
                      DssExpectation{.chain = {.name = "OcspOnlyNoCrls", .rootCrl = false},
                                     .ocspFor = {"signer", "ca"},
                                     .crlFor = {}}),
    [](const auto& info) { return info.param.chain.name; });

struct RefusalCase {
  ChainCase chain;
  std::string errorStart;
  int ocspRequests = 0;
};

class ArchiveRefusalTest : public ArchiveTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ArchiveRefusalTest, FailsWithThePhraseCallersRecognise) {
  const RefusalCase& want = GetParam();
  MakeChain(want.chain);
  auto archived = SignEsa(CreateSamplePDF("Arşiv imzası"));
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().Message().starts_with(want.errorStart))
      << archived.error().Message();
  EXPECT_EQ(ocspHits_, want.ocspRequests);
  EXPECT_EQ(tsa_.RequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ArchiveRefusalTest,
    ::testing::Values(
        RefusalCase{.chain = {.name = "NoChain", .signerAIA = false},
                    .errorStart = "collectIssuerCertsAndRevocation: CA certificates required for "
                                  "PAdES ESA but could not be retrieved (check AIA or place files "
                                  "in drivers/)",
                    .ocspRequests = 0},
        RefusalCase{.chain = {.name = "SignerOcspFailing", .signerOcsp = Ocsp::kFailing},
                    .errorStart = "collectIssuerCertsAndRevocation: signer OCSP required for "
                                  "PAdES ESA: ",
                    .ocspRequests = 1},
        RefusalCase{.chain = {.name = "SignerWithoutRevocationData", .signerOcsp = Ocsp::kNone},
                    .errorStart = "collectIssuerCertsAndRevocation: revocation data required for "
                                  "PAdES ESA: ",
                    .ocspRequests = 0}),
    [](const auto& info) { return info.param.chain.name; });

// The items of the newest document security store's arrays, as the reader finds them.
std::map<std::string, std::vector<std::string>> StoreArrays(const Bytes& pdf) {
  std::map<std::string, std::vector<std::string>> arrays;
  auto context = ParsePDF(pdf);
  if (!context) return arrays;
  auto catalog = ReadObject(*context, context->RootObjNum);
  if (!catalog) return arrays;
  auto dict = ParseDictionary(*catalog);
  if (!dict || !dict->Get("/DSS")) return arrays;
  auto ref = ParseReference(*dict->Get("/DSS"));
  if (!ref) return arrays;
  auto store = ReadObject(*context, ref->Num);
  if (!store) return arrays;
  auto storeDict = ParseDictionary(*store);
  if (!storeDict) return arrays;
  for (const auto& entry : storeDict->Entries) {
    if (auto items = ParseArray(entry.Value)) arrays[entry.Key] = *items;
  }
  return arrays;
}

TEST_F(ArchiveTest, SignedTwiceStaysValidWithEverySignatureAndTimestamp) {
  MakeChain({.name = "twice"});
  auto once = SignEsa(CreateSamplePDF("İki kez"));
  ASSERT_TRUE(once) << once.error().Message() << "\n" << progress_.Text();
  auto twice = SignEsa(*once);
  ASSERT_TRUE(twice) << twice.error().Message() << "\n" << progress_.Text();
  EXPECT_TRUE(std::equal(once->begin(), once->end(), twice->begin()));

  EXPECT_TRUE(testing::QpdfCheckClean(*twice));
  ExpectPdfsigLists(*twice, {"Signature1", "DocTimeStamp1", "Signature2", "DocTimeStamp2"});
  // The second store lists what the first one did, ahead of its own data, and holds each
  // distinct value once: the chain and the CRL, byte for byte the same, are not stored again
  // (an OCSP response made at another moment is another value).
  auto firstStore = StoreArrays(*once);
  auto secondStore = StoreArrays(*twice);
  ASSERT_TRUE(firstStore.contains("/Certs"));
  ASSERT_TRUE(firstStore.contains("/OCSPs"));
  ASSERT_TRUE(firstStore.contains("/CRLs"));
  EXPECT_EQ(firstStore.size(), secondStore.size());
  const std::string text = Text(*twice);
  for (const auto& [key, before] : firstStore) {
    SCOPED_TRACE(key);
    const auto& after = secondStore[key];
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    std::set<std::string> values;
    for (const std::string& item : after) {
      auto ref = ParseReference(item);
      ASSERT_TRUE(ref) << item;
      const std::string data = StreamData(text, ref->Num);
      ASSERT_NE(data, "not a stream") << item;
      EXPECT_TRUE(values.insert(data).second) << item << " repeats a value the store holds";
    }
    if (key != "/OCSPs") {
      EXPECT_EQ(after.size(), before.size());
    }
  }
  EXPECT_EQ(secondStore["/Certs"].size(), 3u);  // signer, issuing CA, root
  auto sigs = testing::EmbeddedSignatures(*twice);
  ASSERT_TRUE(sigs) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 4u);
  for (size_t i = 0; i < sigs->size(); ++i) {
    SCOPED_TRACE(base::Sprintf("signature %d", i));
    const auto& sig = (*sigs)[i];
    if (i % 2 == 0) {
      EXPECT_TRUE(testing::OpensslCmsVerifies(*twice, sig, chainPem_));
    } else {
      const auto verdict =
          testing::OpensslTsVerify(sig.cms, sig.SignedContent(*twice), tsa_.ChainPem());
      EXPECT_TRUE(verdict.ok) << verdict.output;
    }
  }
}

// An earlier store whose first items decode to far more than the reading may: each decodes to
// the reader's whole stream limit and together to twice its running budget. The store is read
// as far as it can equal a new value, so the chain it lists after them is still recognised and
// not stored again.
TEST_F(ArchiveTest, AnEarlierStoreOfStreamsDecodingPastTheBudgetIsNotHeldAndStillRecognised) {
  MakeChain({.name = "bombs"});
  auto once = SignEsa(CreateSamplePDF("Bombalar"));
  ASSERT_TRUE(once) << once.error().Message() << "\n" << progress_.Text();
  auto before = StoreArrays(*once);
  ASSERT_EQ(before["/Certs"].size(), 3u);

  constexpr size_t kStream = 4 << 20;
  constexpr int kBombs = 8;
  options_.reader.maxDecodedStream = kStream;
  options_.reader.maxDecodedTotal = kStream * kBombs / 2;
  auto context = ParsePDF(*once);
  ASSERT_TRUE(context) << context.error().Message();
  auto catalog = ReadObject(*context, context->RootObjNum);
  ASSERT_TRUE(catalog);
  auto dss = ParseReference(*ParseDictionary(*catalog)->Get("/DSS"));
  ASSERT_TRUE(dss);
  // An update that lists the streams ahead of the store's certificates.
  orvane::testing::pdf::Writer w(Text(*once));
  const std::string bomb = orvane::testing::pdf::Deflate(std::string(kStream, '\0'));
  std::string certs;
  const int first = static_cast<int>(context->NextObjNum);
  for (int i = 0; i < kBombs; ++i) {
    w.Stream(first + i, "/Filter /FlateDecode", bomb);
    certs += base::Sprintf("%d 0 R ", first + i);
  }
  for (const std::string& item : before["/Certs"]) certs += item + " ";
  std::string store = "<< /Certs [" + certs + "]";
  for (const char* key : {"/OCSPs", "/CRLs"}) {
    store += base::Sprintf(" %s [", key);
    for (const std::string& item : before[key]) store += item + " ";
    store += "]";
  }
  w.Object(static_cast<int>(dss->Num), store + " >>");
  w.StartXRef(w.Table(base::Sprintf("/Size %d /Root %s /Prev %d", first + kBombs, context->RootRef,
                                    context->PrevXRefOffset),
                      false));
  const Bytes bombed = ToBytes(w.Text());

  auto twice = SignEsa(bombed);
  ASSERT_TRUE(twice) << twice.error().Message() << "\n" << progress_.Text();
  auto after = StoreArrays(*twice);
  EXPECT_EQ(after["/Certs"].size(), kBombs + 3u) << "the chain was stored again";
  ExpectPdfsigLists(*twice, {"Signature1", "DocTimeStamp1", "Signature2", "DocTimeStamp2"});
}

// testing/pdf/certified_p1.pdf and certified_p2.pdf: the sample certified by another producer,
// its DocMDP transform allowing no changes (/P 1) or form filling and signing (/P 2).
TEST_F(ArchiveTest, ACertificationThatAllowsNoChangesIsRefusedAtEveryLevel) {
  MakeChain({.name = "locked"});
  const Bytes locked = testing::CorpusFile("certified_p1.pdf").value();
  const std::pair<const char*, const char*> cases[] = {
      {"bes", "ParsePDF: the document is certified and allows no changes"},
      {"t", "ParsePDF: the document is certified and allows no changes"},
      {"esa", "BES signature: ParsePDF: the document is certified and allows no changes"},
  };
  for (const auto& [level, error] : cases) {
    SCOPED_TRACE(level);
    Bytes input = locked;
    auto signedPdf = SignAt(input, level);
    ASSERT_FALSE(signedPdf);
    EXPECT_EQ(signedPdf.error().Message(), error);
    EXPECT_EQ(input, locked);
  }
  EXPECT_EQ(ocspHits_, 0);
  EXPECT_EQ(tsa_.RequestCount(), 0);
}

TEST_F(ArchiveTest, ACertificationThatAllowsSigningSignsAtTAndEsaAndAgain) {
  MakeChain({.name = "certified"});
  const Bytes original = testing::CorpusFile("certified_p2.pdf").value();
  const std::string certifiedCa = Text(testing::CorpusFile("certified_ca.pem").value());
  auto perms = testing::QpdfCatalog(original);
  ASSERT_TRUE(perms && perms->contains("/Perms"));
  const std::string permsValue = perms->at("/Perms");

  // Every signature of the document verified by pdfsig and openssl (the certification against
  // its own root), every document timestamp by openssl ts; the certification, the earlier
  // widgets of the first page and the revision signed before stay as they were.
  auto expectVerified = [&](const Bytes& pdf, const Bytes& before,
                            const std::vector<std::string>& fields) {
    EXPECT_TRUE(std::equal(before.begin(), before.end(), pdf.begin()));
    EXPECT_TRUE(testing::QpdfCheckClean(pdf));
    ExpectPdfsigLists(pdf, fields, {{"Corpus1", "Corpus Certifier"}});
    auto sigs = testing::EmbeddedSignatures(pdf);
    ASSERT_TRUE(sigs) << sigs.error().Message();
    ASSERT_EQ(sigs->size(), fields.size());
    for (size_t i = 0; i < sigs->size(); ++i) {
      SCOPED_TRACE(fields[i]);
      const auto& sig = (*sigs)[i];
      if (fields[i].starts_with("DocTimeStamp")) {
        const auto verdict =
            testing::OpensslTsVerify(sig.cms, sig.SignedContent(pdf), tsa_.ChainPem());
        EXPECT_TRUE(verdict.ok) << verdict.output;
      } else {
        EXPECT_TRUE(testing::OpensslCmsVerifies(pdf, sig, i == 0 ? certifiedCa : chainPem_));
      }
    }
    auto catalog = testing::QpdfCatalog(pdf);
    ASSERT_TRUE(catalog) << catalog.error().Message();
    EXPECT_EQ(catalog->contains("/Perms") ? catalog->at("/Perms") : "absent", permsValue);
    auto oldAnnots = testing::QpdfPageAnnotations(before, 0);
    auto newAnnots = testing::QpdfPageAnnotations(pdf, 0);
    ASSERT_TRUE(oldAnnots && newAnnots);
    for (const auto& ref : *oldAnnots) {
      EXPECT_NE(std::find(newAnnots->begin(), newAnnots->end(), ref), newAnnots->end())
          << "widget " << ref << " left the first page";
    }
  };

  Bytes input = original;
  auto atT = SignAt(input, "t");
  ASSERT_TRUE(atT) << atT.error().Message() << "\n" << progress_.Text();
  EXPECT_EQ(input, original);
  expectVerified(*atT, original, {"Corpus1", "Signature1"});
  auto archived = SignEsa(*atT);
  ASSERT_TRUE(archived) << archived.error().Message() << "\n" << progress_.Text();
  expectVerified(*archived, *atT, {"Corpus1", "Signature1", "Signature2", "DocTimeStamp1"});
  auto again = SignEsa(*archived);
  ASSERT_TRUE(again) << again.error().Message() << "\n" << progress_.Text();
  expectVerified(
      *again, *archived,
      {"Corpus1", "Signature1", "Signature2", "DocTimeStamp1", "Signature3", "DocTimeStamp2"});
}

// Object numbers end at 8,388,607 (ISO 32000-1 C.2). The archive road writes two updates: a
// document without room for the least the second needs (its store, widget, catalog and
// timestamp after the signature's three objects) is refused before it is signed; one with room
// for the signature but not for the store it collects is refused before the document timestamp
// is asked for; and one with room for both is archived into a document every reader follows.
TEST_F(ArchiveTest, UpdatesNumberedPastTheHighestObjectNumberAreRefused) {
  MakeChain({.name = "numbers"});
  static constexpr int64_t kHighest = 8'388'607;
  const std::string tooLarge =
      "document too large for an update: its objects would be numbered up to ";
  const std::string past = base::Sprintf(", past the highest object number %d", kHighest);
  auto expectRefused = [&](const Result<Bytes>& archived, const std::string& start) {
    ASSERT_FALSE(archived) << "archived";
    const std::string& message = archived.error().Message();
    EXPECT_TRUE(message.starts_with(start)) << message;
    EXPECT_TRUE(message.ends_with(past)) << message;
  };

  // No room for the second update: refused before the token signs or a service is asked.
  auto early = SignEsa(ToBytes(orvane::testing::pdf::DocumentOfSize(kHighest - 5)));
  expectRefused(early, "BES signature: " + tooLarge + std::to_string(kHighest + 1));
  EXPECT_EQ(ocspHits_, 0);
  EXPECT_EQ(tsa_.RequestCount(), 0);

  // Room for the signature, not for the store: refused before the document timestamp.
  auto late = SignEsa(ToBytes(orvane::testing::pdf::DocumentOfSize(kHighest - 7)));
  expectRefused(late, tooLarge);
  EXPECT_GT(ocspHits_, 0);
  EXPECT_EQ(tsa_.RequestCount(), 0);

  // Room for both: archived, read by every reader, and refused when there is no more room.
  auto archived = SignEsa(ToBytes(orvane::testing::pdf::DocumentOfSize(kHighest - 20)));
  ASSERT_TRUE(archived) << archived.error().Message() << "\n" << progress_.Text();
  EXPECT_TRUE(testing::QpdfCheckClean(*archived));
  ExpectPdfsigLists(*archived, {"Signature1", "DocTimeStamp1"});
  auto context = ParsePDF(*archived);
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
  EXPECT_LE(context->NextObjNum, kHighest + 1);
  const int timestamps = tsa_.RequestCount();
  auto again = SignEsa(*archived);
  ASSERT_FALSE(again) << "archived again";
  EXPECT_NE(again.error().Message().find(tooLarge), std::string::npos) << again.error().Message();
  EXPECT_EQ(tsa_.RequestCount(), timestamps);
}

TEST_F(ArchiveTest, UnreadableDocumentFailsInTheFirstUpdateBeforeAnyRequest) {
  MakeChain({.name = "garbage"});
  auto archived = SignEsa(ToBytes("not a pdf at all"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().Message(), "BES signature: ParsePDF: PDF too small: 16 bytes");
  EXPECT_EQ(progress_.Text(),
            "\n=== PAdES: Parsing PDF ===\n\n=== PAdES-LTV: Step 1 - Creating BES Signature ===\n");
  EXPECT_EQ(ocspHits_, 0);
  EXPECT_EQ(tsa_.RequestCount(), 0);
}

TEST(ArchiveFormTest, UpdatedAcroFormKeepsTheFormAndAppendsTheWidget) {
  struct Case {
    std::string name;
    std::string catalog;
    std::string want;
  };
  const Case cases[] = {
      {"NoForm", "<< /Type /Catalog /Pages 2 0 R >>", "<< /Fields [9 0 R] /SigFlags 3 >>"},
      // Items naming objects the sample defines (an item naming none would be left out).
      {"InlineFields", "<< /AcroForm << /Fields [ 4 0 R  5 0 R ] /DA (x) /SigFlags 1 >> >>",
       "<< /Fields [4 0 R 5 0 R 9 0 R] /DA (x) /SigFlags 3 >>"},
      {"EmptyFields", "<< /AcroForm << /Fields [] >> >>", "<< /Fields [9 0 R] /SigFlags 3 >>"},
      {"NoFields", "<< /AcroForm << /NeedAppearances true >> >>",
       "<< /NeedAppearances true /Fields [9 0 R] /SigFlags 3 >>"},
  };
  const Bytes sample = CreateSamplePDF("form");
  auto context = ParsePDF(sample);
  ASSERT_TRUE(context) << context.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = buildUpdatedAcroForm(*context, c.catalog, 9);
    ASSERT_TRUE(form) << form.error().Message();
    EXPECT_EQ(*form, c.want);
  }
}

TEST(ArchiveFormTest, DSSCatalogKeepsEveryEntryAndSetsFormAndStore) {
  const Bytes sample = CreateSamplePDF("catalog");
  auto context = ParsePDF(sample);
  ASSERT_TRUE(context) << context.error().Message();
  auto catalog = buildDSSCatalog(*context, 20, 17, 18);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  auto original = ReadObject(*context, context->RootObjNum);
  ASSERT_TRUE(original);
  EXPECT_TRUE(catalog->starts_with("20 0 obj\n<< ")) << *catalog;
  EXPECT_NE(catalog->find("/AcroForm << /Fields [18 0 R] /SigFlags 3 >> /DSS 17 0 R >>"),
            std::string::npos)
      << *catalog;
  EXPECT_NE(catalog->find("/Pages " + extractPagesRef(*context).value_or("?")), std::string::npos);
}

}  // namespace
}  // namespace orvane::pades
