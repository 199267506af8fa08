// The corpus of real PDF files (testing/pdf/, see make_corpus.sh there) signed with SoftHSM
// tokens and checked by verifiers that share no code with ours: pdfsig (poppler), qpdf, and
// openssl cms / ts over the bytes the signature covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/progress.h"
#include "internal/pades/sign.h"
#include "testing/archive_chain.h"
#include "testing/pdf_check.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/tsa_server.h"

namespace orvane::pades {
namespace {

namespace pki = orvane::testing::pki;
using orvane::testing::CorpusFile;
using orvane::testing::EmbeddedSignatures;
using orvane::testing::IndependentlyVerified;
using orvane::testing::SignedPdfExpectation;
using orvane::testing::SoftHsm;
using orvane::testing::TsaServer;

constexpr const char* kPin = "1234";

Bytes Corpus(std::string_view name) {
  auto bytes = CorpusFile(name);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes.value_or(Bytes{});
}

std::string CorpusText(std::string_view name) {
  Bytes b = Corpus(name);
  return std::string(AsText(b));
}

bool StartsWith(BytesView whole, BytesView prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// What the updates of one signing add to the first page and the form, and what they leave out.
struct Added {
  size_t fields = 1;  // a signature field each, its widget on the first page (two at esa)
  // Annotations of the first page that name objects the document does not define: left out.
  std::vector<std::string> dropped = {};
  // What qpdf reads in place of the original: the intact file a damaged one was made from,
  // since qpdf's repair of a damaged file need not find its newest revision. Empty: the
  // original.
  BytesView intact = {};
  // The original's fields where qpdf's form view cannot read them (it stops on an /AcroForm
  // that names a freed object); empty: qpdf's.
  std::vector<std::string> originalFields = {};
};

// What an update must keep of the document it signs, beside what the verifiers check: the
// caller's bytes as a prefix, the catalog's entries, the trailer's /Info and /ID, every
// earlier form field, and the first page's annotations with the new widgets among them.
void ExpectKeepsTheDocument(BytesView original, BytesView signedPdf, const Added& added = {}) {
  EXPECT_TRUE(StartsWith(signedPdf, original));
  if (!added.intact.empty()) original = added.intact;
  auto before = testing::QpdfCatalog(original);
  auto after = testing::QpdfCatalog(signedPdf);
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_TRUE(after) << after.error().Message();
  for (const auto& [key, value] : *before) {
    if (key == "/AcroForm" || key == "/DSS") continue;
    auto found = after->find(key);
    EXPECT_TRUE(found != after->end() && found->second == value)
        << "catalog entry " << key << " " << value << " became "
        << (found == after->end() ? "absent" : found->second);
  }
  EXPECT_TRUE(after->contains("/AcroForm"));

  auto oldTrailer = testing::QpdfDictionary(original, "trailer");
  auto newTrailer = testing::QpdfDictionary(signedPdf, "trailer");
  ASSERT_TRUE(oldTrailer && newTrailer);
  for (const char* key : {"/Info", "/ID"}) {
    if (!oldTrailer->contains(key)) continue;
    EXPECT_TRUE(newTrailer->contains(key)) << key << " was not carried into the update";
    if (newTrailer->contains(key)) {
      EXPECT_EQ(newTrailer->at(key), oldTrailer->at(key)) << key;
    }
  }

  std::vector<std::string> oldNames = added.originalFields;
  if (oldNames.empty()) {
    auto oldFields = testing::QpdfFormFields(original);
    ASSERT_TRUE(oldFields) << oldFields.error().Message();
    for (const auto& f : *oldFields) oldNames.push_back(f.fullName);
  }
  auto newFields = testing::QpdfFormFields(signedPdf);
  ASSERT_TRUE(newFields) << newFields.error().Message();
  std::vector<testing::PdfFormField> fresh;
  for (const auto& name : oldNames) {
    EXPECT_TRUE(std::any_of(newFields->begin(), newFields->end(),
                            [&](const auto& f) { return f.fullName == name; }))
        << "form field " << name << " was lost";
  }
  for (const auto& f : *newFields) {
    if (std::find(oldNames.begin(), oldNames.end(), f.fullName) == oldNames.end()) {
      fresh.push_back(f);
    }
  }
  ASSERT_EQ(fresh.size(), added.fields) << "new fields with names no earlier field has";
  for (const auto& f : fresh) {
    EXPECT_EQ(f.fieldType, "/Sig");
    EXPECT_EQ(f.pagePos, 1) << "the widget of " << f.fullName
                            << " is not in the first page's /Annots";
  }

  auto oldAnnots = testing::QpdfPageAnnotations(original, 0);
  auto newAnnots = testing::QpdfPageAnnotations(signedPdf, 0);
  ASSERT_TRUE(oldAnnots) << oldAnnots.error().Message();
  ASSERT_TRUE(newAnnots) << newAnnots.error().Message();
  size_t kept = 0;
  for (const auto& ref : *oldAnnots) {
    const bool there = std::find(newAnnots->begin(), newAnnots->end(), ref) != newAnnots->end();
    if (std::find(added.dropped.begin(), added.dropped.end(), ref) != added.dropped.end()) {
      EXPECT_FALSE(there) << "annotation " << ref << " names no object and stayed";
      continue;
    }
    EXPECT_TRUE(there) << "annotation " << ref << " left the first page";
    ++kept;
  }
  EXPECT_EQ(newAnnots->size(), kept + added.fields);
}

// --- The fixture on a document signed by another producer (openssl cms, make_corpus.sh). ---

TEST(PdfCheckTest, TheCorpusSignedFileVerifiesIndependently) {
  Bytes pdf = Corpus("signed.pdf");
  EXPECT_TRUE(IndependentlyVerified(
      pdf, {.signers = {"Corpus Signer"}, .chainPem = CorpusText("signed_ca.pem")}));
  auto fields = testing::QpdfFormFields(pdf);
  ASSERT_TRUE(fields) << fields.error().Message();
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].fullName, "Corpus1");
  EXPECT_EQ((*fields)[0].fieldType, "/Sig");
  EXPECT_EQ((*fields)[0].pagePos, 1);
}

TEST(PdfCheckTest, TheCorpusSignedFileKeepsTheDocumentItSigned) {
  ExpectKeepsTheDocument(Corpus("sample.pdf"), Corpus("signed.pdf"));
}

TEST(PdfCheckTest, EveryVerifierSeesAChangedByte) {
  Bytes pdf = Corpus("signed.pdf");
  auto sigs = EmbeddedSignatures(pdf);
  ASSERT_TRUE(sigs) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 1u);
  std::string chain = CorpusText("signed_ca.pem");
  EXPECT_TRUE(testing::OpensslCmsVerifies(pdf, (*sigs)[0], chain));
  // A byte of the page's content stream: the file stays well formed, the digest changes.
  std::string_view text = AsText(pdf);
  size_t at = text.find("(Orvane");
  ASSERT_NE(at, std::string_view::npos);
  pdf[at + 1] = 'X';
  EXPECT_FALSE(testing::PdfsigValid(pdf, {"Corpus Signer"}));
  EXPECT_FALSE(testing::OpensslCmsVerifies(pdf, (*sigs)[0], chain));
  EXPECT_TRUE(testing::QpdfCheckClean(pdf));
}

TEST(PdfCheckTest, UnsignedCorpusFilesAreCleanAndHaveNoSignature) {
  for (const char* name : {"sample.pdf", "incremental.pdf", "objstreams.pdf", "linearized.pdf",
                           "linearized_objstreams.pdf", "acroform.pdf", "cairo.pdf", "pagetree.pdf",
                           "info_id.pdf", "annots_ref.pdf", "rich.pdf"}) {
    SCOPED_TRACE(name);
    Bytes pdf = Corpus(name);
    EXPECT_LE(pdf.size(), 20u * 1024);
    EXPECT_TRUE(testing::QpdfCheckClean(pdf));
    auto sigs = EmbeddedSignatures(pdf);
    ASSERT_TRUE(sigs) << sigs.error().Message();
    EXPECT_TRUE(sigs->empty());
    auto listed = testing::Pdfsig(pdf);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_TRUE(
        std::none_of(listed->begin(), listed->end(), [](const auto& s) { return s.isSigned; }));
  }
}

// --- The reader over the corpus, against qpdf's reading of the same files. ---

TEST(PdfCorpusTest, TheSampleFileIsWhatCreateSamplePDFMakes) {
  EXPECT_EQ(CreateSamplePDF("Orvane e-Imza test belgesi"), Corpus("sample.pdf"));
}

TEST(PdfCorpusTest, TheReaderFindsWhatQpdfFinds) {
  for (const char* name : {"sample.pdf", "incremental.pdf", "objstreams.pdf", "linearized.pdf",
                           "linearized_objstreams.pdf", "acroform.pdf", "cairo.pdf", "pagetree.pdf",
                           "info_id.pdf", "annots_ref.pdf", "rich.pdf", "signed.pdf"}) {
    SCOPED_TRACE(name);
    Bytes pdf = Corpus(name);
    auto context = ParsePDF(pdf);
    ASSERT_TRUE(context) << context.error().Message();
    auto trailer = testing::QpdfDictionary(pdf, "trailer");
    auto page = testing::QpdfPage(pdf, 0);
    ASSERT_TRUE(trailer) << trailer.error().Message();
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_TRUE(context->ChainFollowed);
    EXPECT_EQ("\"" + context->RootRef + "\"", trailer->at("/Root"));
    EXPECT_EQ(context->FirstPageRef, *page);
    EXPECT_GE(context->NextObjNum, std::stoll(trailer->at("/Size")));
    EXPECT_EQ(context->XRefIsStream, trailer->contains("/Type"));  // /Type /XRef
    EXPECT_EQ(!context->InfoValue.empty(), trailer->contains("/Info"));
    EXPECT_EQ(!context->IDValue.empty(), trailer->contains("/ID"));
  }
}

// --- SignPDF over the corpus. ---

struct Signer {
  std::string label;
  pki::KeyKind kind;
  std::string commonName;
};
const Signer kRsa{"rsa", pki::KeyKind::kRsa2048, "Ayşe Yılmaz RSA"};
const Signer kP256{"p256", pki::KeyKind::kP256, "Ayşe Yılmaz P-256"};
const Signer kP384{"p384", pki::KeyKind::kP384, "Ayşe Yılmaz P-384"};

// One SoftHSM holding the three tokens, made before any session opens (SoftHSM reads its
// tokens when the module starts), and the loopback TSA, for the whole suite.
class PadesCorpusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SoftHsm::Available()) return;
    hsm_ = new SoftHsm();
    tsa_ = new TsaServer();
    ca_ = new pki::Identity(pki::MakeRootCA("Orvane Corpus Root CA"));
    for (const Signer& s : {kRsa, kP256, kP384}) {
      pki::Identity id =
          pki::Issue(*ca_, pki::SignerProfile(s.commonName, pki::NationalId(42)), s.kind);
      auto made = hsm_->CreateTokenWith(s.label, kPin, id);
      ASSERT_TRUE(made) << made.error().Message();
    }
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete tsa_;
    delete hsm_;
    ca_ = nullptr;
    tsa_ = nullptr;
    hsm_ = nullptr;
  }

  void SetUp() override {
    if (hsm_ == nullptr) GTEST_SKIP() << "SoftHSM2 is not installed";
    options_.progress = progress_;
    options_.timestamp.timeout = std::chrono::milliseconds(10'000);
  }

  Result<Bytes> Sign(const Signer& signer, BytesView pdf, std::string_view level) {
    auto token = testing::OpenTokenSession(SoftHsm::kModulePath, signer.label, kPin);
    if (!token) return std::unexpected(token.error());
    std::string source = level == "bes" ? "" : tsa_->URL();
    return SignPDF(*token, pdf, level, source, "", "", options_);
  }

  static SignedPdfExpectation Expect(std::vector<std::string> signers, std::string_view level) {
    SignedPdfExpectation e{.signers = std::move(signers), .chainPem = ca_->cert.Pem()};
    if (level != "bes") e.tsaChainPem = tsa_->ChainPem();
    return e;
  }

  static SoftHsm* hsm_;
  static TsaServer* tsa_;
  static pki::Identity* ca_;
  base::ProgressCapture progress_;
  Options options_;
};

SoftHsm* PadesCorpusTest::hsm_ = nullptr;
TsaServer* PadesCorpusTest::tsa_ = nullptr;
pki::Identity* PadesCorpusTest::ca_ = nullptr;

struct CorpusCase {
  const char* file;
  // Signers already in the file, as pdfsig names them, and their root for openssl.
  std::vector<std::string> earlierSigners = {};
  const char* earlierChain = nullptr;
};

const CorpusCase kCorpus[] = {
    {"sample.pdf"},
    {"incremental.pdf"},
    {"objstreams.pdf"},
    {"linearized.pdf"},
    {"linearized_objstreams.pdf"},
    {"acroform.pdf"},
    {"cairo.pdf"},
    {"pagetree.pdf"},
    {"info_id.pdf"},
    {"annots_ref.pdf"},
    {"rich.pdf"},
    {"signed.pdf", {"Corpus Signer"}, "signed_ca.pem"},
};

TEST_F(PadesCorpusTest, EveryCorpusFileSignsAndVerifiesAtBesAndT) {
  for (const CorpusCase& c : kCorpus) {
    for (const char* level : {"bes", "t"}) {
      SCOPED_TRACE(std::string(c.file) + " at " + level);
      Bytes original = Corpus(c.file);
      Bytes input = original;
      auto signedPdf = Sign(kRsa, input, level);
      ASSERT_TRUE(signedPdf) << signedPdf.error().Message();
      EXPECT_EQ(input, original) << "the caller's bytes changed";
      std::vector<std::string> signers = c.earlierSigners;
      signers.push_back(kRsa.commonName);
      EXPECT_TRUE(IndependentlyVerified(*signedPdf, Expect(signers, level)));
      ExpectKeepsTheDocument(original, *signedPdf);
      if (c.earlierChain != nullptr) {
        auto sigs = EmbeddedSignatures(*signedPdf);
        ASSERT_TRUE(sigs) << sigs.error().Message();
        ASSERT_EQ(sigs->size(), 2u);
        EXPECT_TRUE(
            testing::OpensslCmsVerifies(*signedPdf, (*sigs)[0], CorpusText(c.earlierChain)));
      }
    }
  }
}

TEST_F(PadesCorpusTest, EveryKeyKindSignsTheSample) {
  for (const Signer* signer : {&kRsa, &kP256, &kP384}) {
    for (const char* level : {"bes", "t"}) {
      SCOPED_TRACE(signer->label + " at " + level);
      Bytes original = Corpus("sample.pdf");
      auto signedPdf = Sign(*signer, original, level);
      ASSERT_TRUE(signedPdf) << signedPdf.error().Message();
      EXPECT_TRUE(IndependentlyVerified(*signedPdf, Expect({signer->commonName}, level)));
      auto listed = testing::Pdfsig(*signedPdf);
      ASSERT_TRUE(listed && !listed->empty());
      EXPECT_EQ(listed->back().hashAlgorithm,
                signer->kind == pki::KeyKind::kP384 ? "SHA-384" : "SHA-256");
    }
  }
}

TEST_F(PadesCorpusTest, SigningASignedFileAgainKeepsBothSignaturesValid) {
  for (const char* file : {"sample.pdf", "objstreams.pdf", "acroform.pdf", "linearized.pdf"}) {
    for (const char* level : {"bes", "t"}) {
      SCOPED_TRACE(std::string(file) + " at " + level);
      auto once = Sign(kRsa, Corpus(file), level);
      ASSERT_TRUE(once) << once.error().Message();
      auto twice = Sign(kP256, *once, level);
      ASSERT_TRUE(twice) << twice.error().Message();
      EXPECT_TRUE(
          IndependentlyVerified(*twice, Expect({kRsa.commonName, kP256.commonName}, level)));
      ExpectKeepsTheDocument(*once, *twice);
      auto sigs = EmbeddedSignatures(*twice);
      ASSERT_TRUE(sigs) << sigs.error().Message();
      ASSERT_EQ(sigs->size(), 2u);
      // The first signature's revision is the first result, byte for byte, and still verifies.
      EXPECT_EQ(Bytes((*sigs)[0].Revision(*twice).begin(), (*sigs)[0].Revision(*twice).end()),
                *once);
      EXPECT_TRUE(testing::OpensslCmsVerifies(*twice, (*sigs)[0], ca_->cert.Pem()));
    }
  }
}

TEST_F(PadesCorpusTest, AnEncryptedFileIsRefusedAndLeftUntouched) {
  for (const char* level : {"bes", "t"}) {
    SCOPED_TRACE(level);
    Bytes original = Corpus("encrypted.pdf");
    Bytes input = original;
    auto signedPdf = Sign(kRsa, input, level);
    ASSERT_FALSE(signedPdf);
    EXPECT_NE(signedPdf.error().Message().find("encrypted PDF documents cannot be signed"),
              std::string::npos)
        << signedPdf.error().Message();
    EXPECT_EQ(input, original);
    EXPECT_EQ(input, Corpus("encrypted.pdf"));
  }
}

// --- Damaged documents (make_corpus.sh): signed at t and at esa, then signed again. ---

struct DamagedCase {
  const char* file;
  // Annotations of the first page that name objects the document does not define.
  std::vector<std::string> dropped = {};
  const char* intact = nullptr;          // the file it was damaged from
  std::vector<std::string> fields = {};  // Added::originalFields
  // qpdf reads the file with warnings, and the signed file with the same ones (the objects it
  // stumbles on are copied as they are); otherwise it reads the signed file cleanly.
  bool qpdfWarns = false;
};

// The tree of chain_notype.pdf leads to no page, and its chain's /Root and /Size are newer
// than its last trailer's; shifted.pdf and stream_update_shifted.pdf have no chain at all, so
// cross-reference repair serves (the latter's newest catalog, form and page tree are named only by
// the dictionary of its cross-reference stream, which stands after its last trailer).
const DamagedCase kDamaged[] = {
    {.file = "chain_notype.pdf"},
    {.file = "startxref_off.pdf", .intact = "incremental.pdf"},
    {.file = "xref_offsets.pdf", .intact = "acroform.pdf"},
    {.file = "shifted.pdf", .intact = "revised.pdf"},
    {.file = "stream_update_shifted.pdf", .intact = "stream_update.pdf"},
    // The form is freed; its text field's widget stays on the page, where qpdf finds the field
    // once the update gives the document a form.
    {.file = "freed_acroform.pdf", .fields = {"Name"}},
    {.file = "freed_annot.pdf", .dropped = {"7 0 R"}},
    // A trailer /Size no document can have; a table that lists object 0 alone; both behind a
    // startxref past the end of the file.
    {.file = "size_impossible.pdf"},
    {.file = "short_table.pdf"},
    // A store of streams that decode to gigabytes, every offset off.
    {.file = "dss_bombs.pdf"},
    // Direct annotations, one with its appearance stream inside /AP.
    {.file = "fpdf_annots.pdf", .qpdfWarns = true},
};

constexpr std::string_view kArchiveSigner = "Ayşe Yılmaz Arşiv";

class DamagedPdfTest : public ::testing::Test, protected orvane::testing::ArchiveChain {
 protected:
  static void SetUpTestSuite() {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  }
  void SetUp() override {
    MakeChain({.name = "damaged"});
    auto made = hsm_.CreateTokenWith("damaged", kPin, signer_);
    ASSERT_TRUE(made) << made.error().Message();
    options_.progress = progress_;
    options_.timestamp.timeout = std::chrono::milliseconds(10'000);
  }

  Result<Bytes> Sign(BytesView pdf, std::string_view level) {
    auto token = testing::OpenTokenSession(SoftHsm::kModulePath, "damaged", kPin);
    if (!token) return std::unexpected(token.error());
    return SignPDF(*token, pdf, level, tsa_.URL(), "", "", options_);
  }

  // qpdf reads the document cleanly (or with the warnings it gives for warnsAs); pdfsig finds
  // the signatures valid (the document timestamps signed by the authority, which poppler does
  // not validate; empty fields of the document allowed) and the last one covering the file;
  // openssl verifies each signature over its byte ranges, and each document timestamp.
  void ExpectVerified(BytesView pdf, size_t signatures, BytesView warnsAs = {}) {
    if (warnsAs.empty()) {
      EXPECT_TRUE(testing::QpdfCheckClean(pdf));
    } else {
      auto warnings = testing::QpdfCheckWarnings(pdf);
      auto expected = testing::QpdfCheckWarnings(warnsAs);
      ASSERT_TRUE(warnings && expected);
      EXPECT_FALSE(expected->empty());
      EXPECT_EQ(*warnings, *expected);
    }
    auto listed = testing::Pdfsig(pdf);
    ASSERT_TRUE(listed) << listed.error().Message();
    size_t cades = 0, timestamps = 0;
    for (const auto& s : *listed) {
      SCOPED_TRACE(s.fieldName);
      if (!s.isSigned) continue;  // an empty signature field of the document's own
      if (s.fieldName.starts_with("DocTimeStamp")) {
        ++timestamps;
        EXPECT_EQ(s.commonName, "Orvane Test Time Stamp Authority");
        continue;
      }
      ++cades;
      EXPECT_EQ(s.signatureType, "ETSI.CAdES.detached");
      EXPECT_TRUE(s.Valid()) << s.validation;
      EXPECT_EQ(s.commonName, kArchiveSigner);
    }
    EXPECT_EQ(cades, signatures);
    ASSERT_FALSE(listed->empty());
    EXPECT_TRUE(listed->back().totalDocumentSigned);

    auto embedded = EmbeddedSignatures(pdf);
    ASSERT_TRUE(embedded) << embedded.error().Message();
    ASSERT_EQ(embedded->size(), cades + timestamps);
    const std::string_view text = AsText(pdf);
    for (const auto& sig : *embedded) {
      // The dictionary holding this /Contents: a document timestamp names its subfilter.
      const auto hole = static_cast<size_t>(sig.byteRange[1]);
      const std::string_view dict = text.substr(0, hole).substr(text.rfind(" obj", hole));
      if (dict.find("/ETSI.RFC3161") != std::string_view::npos) {
        const auto verdict =
            testing::OpensslTsVerify(sig.cms, sig.SignedContent(pdf), tsa_.ChainPem());
        EXPECT_TRUE(verdict.ok) << verdict.output;
      } else {
        EXPECT_TRUE(testing::OpensslCmsVerifies(pdf, sig, chainPem_));
      }
    }
  }

  SoftHsm hsm_;
  TsaServer tsa_;
  base::ProgressCapture progress_;
  Options options_;
};

TEST_F(DamagedPdfTest, SignsAtTAndEsaAndAgainLosingNoAnnotation) {
  // What pdf.js reads, all in one run at the end: each file, and what signing it gave.
  struct Read {
    std::string name;
    Bytes original, once, twice;  // original: the intact file, where the file was damaged from one
    size_t fields;
  };
  std::vector<Read> reads;
  for (const DamagedCase& c : kDamaged) {
    for (std::string_view level : {"t", "esa"}) {
      SCOPED_TRACE(std::string(c.file) + " at " + std::string(level));
      const Bytes intact = c.intact ? Corpus(c.intact) : Bytes{};
      const Added added{.fields = level == "esa" ? 2u : 1u,
                        .dropped = c.dropped,
                        .intact = intact,
                        .originalFields = c.fields};
      const Bytes original = Corpus(c.file);
      const BytesView warnsAs = c.qpdfWarns ? BytesView(original) : BytesView();
      Bytes input = original;
      auto once = Sign(input, level);
      ASSERT_TRUE(once) << once.error().Message();
      EXPECT_EQ(input, original) << "the caller's bytes changed";
      ExpectVerified(*once, 1, warnsAs);
      ExpectKeepsTheDocument(original, *once, added);

      auto twice = Sign(*once, level);
      ASSERT_TRUE(twice) << twice.error().Message();
      ExpectVerified(*twice, 2, warnsAs);
      ExpectKeepsTheDocument(*once, *twice, {.fields = added.fields});
      reads.push_back({std::string(c.file) + " at " + std::string(level),
                       intact.empty() ? original : intact, *once, *twice, added.fields});
    }
  }

  // pdf.js reads the signed files as it reads the originals (where a file was damaged from an
  // intact one, as it reads that: its repair of the damaged one need not find the newest
  // revision): the same pages and drawing, the first page's annotations kept in their order
  // and the new widgets after them.
  if (!testing::PdfJsAvailable()) GTEST_SKIP() << "pdf.js (libjs-pdf) or chromium is missing";
  std::vector<BytesView> documents;
  for (const Read& r : reads) documents.insert(documents.end(), {r.original, r.once, r.twice});
  auto views = testing::PdfJs(documents);
  ASSERT_TRUE(views) << views.error().Message();
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].name);
    const testing::PdfJsView& original = (*views)[3 * i];
    ASSERT_EQ(original.error, "");
    ASSERT_GT(original.pages, 0);
    std::vector<std::string> annotations = original.annotations;
    for (size_t revision = 1; revision <= 2; ++revision) {
      const testing::PdfJsView& view = (*views)[3 * i + revision];
      ASSERT_EQ(view.error, "");
      EXPECT_EQ(view.pages, original.pages);
      EXPECT_EQ(view.operations, original.operations);
      ASSERT_EQ(view.annotations.size(), annotations.size() + reads[i].fields)
          << ::testing::PrintToString(view.annotations);
      EXPECT_TRUE(std::equal(annotations.begin(), annotations.end(), view.annotations.begin()))
          << ::testing::PrintToString(view.annotations);
      for (size_t k = annotations.size(); k < view.annotations.size(); ++k) {
        EXPECT_TRUE(view.annotations[k].starts_with("Widget:")) << view.annotations[k];
      }
      annotations = view.annotations;
    }
  }
}

}  // namespace
}  // namespace orvane::pades
