/*
 * Tests the update writer and the signer from their smallest parts up. buildXRef, SigningTimeText,
 * ComputeByteRangeHash and finalizePDF are checked against literal text and digests. preparePDF
 * runs through Prepare over the sample document, documents that BuildPdf makes from a PdfSpec,
 * hand-written streams and corpus files, and its update is read back with UpdateObject,
 * ExpectXRefPointsAtObjects, qpdf and pdfsig. SignPDF refusals are checked without a token, while
 * SignPDFTokenTest signs on SoftHSM2 tokens and skips the suite when SoftHSM2 is absent. External
 * tools run through RunProgram on files written into a TempDir.
 */
#include "internal/pades/sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/asn1/digest.h"
#include "internal/base/format.h"
#include "internal/base/progress.h"
#include "internal/pades/reader.h"
#include "internal/pkcs11/session.h"
#include "testing/pdf_check.h"
#include "testing/pdf_writer.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"

namespace orvane::pades {
namespace {

namespace fs = std::filesystem;
namespace pki = orvane::testing::pki;
using orvane::testing::RunProgram;
using orvane::testing::SoftHsm;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

// The PIN each SoftHSM2 token is created with and opened with.
constexpr const char* kPin = "1234";

// 2024-02-29 13:37:05 UTC.
const base::TimePoint kSigningTime = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} +
                                     std::chrono::hours{13} + std::chrono::minutes{37} +
                                     std::chrono::seconds{5};

std::string Text(BytesView b) { return std::string(AsText(b)); }

// --- Hand-written documents: a classic table, objects 1 to n, each entry at its object. ---

constexpr std::string_view kPlainPage =
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> "
    ">> /Contents 5 0 R /Rotate 90 /Tabs /S >>";

// The defaults give a plain one-page document: catalog, page tree, page, font and content stream
// as objects 1 to 5.
struct PdfSpec {
  std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string page = std::string(kPlainPage);
  std::vector<std::string> extra;  // objects 6, 7, ...
  std::string trailerExtra;        // entries added to the trailer dictionary
};

// Writes objects 1 to 5 and then spec.extra, followed by a classic table and startxref, with /Size
// one past the last object. With three extras the objects run to 8 and /Size is 9, so the update's
// signature, widget and catalog become 9, 10 and 11.
Bytes BuildPdf(const PdfSpec& spec) {
  const std::string content = "BT /F1 12 Tf 50 750 Td (hand written) Tj ET";
  std::vector<std::string> bodies = {
      spec.catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", spec.page,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      base::Sprintf("<< /Length %d >>\nstream\n%s\nendstream", content.size(), content)};
  bodies.insert(bodies.end(), spec.extra.begin(), spec.extra.end());
  orvane::testing::pdf::Writer w;
  for (size_t i = 0; i < bodies.size(); ++i) w.Object(static_cast<int>(i + 1), bodies[i]);
  w.StartXRef(
      w.Table(base::Sprintf("/Size %d /Root 1 0 R%s", bodies.size() + 1, spec.trailerExtra)));
  return ToBytes(w.Text());
}

// The text of object num in the update (the bytes after the original document).
std::string UpdateObject(const std::string& update, int64_t num) {
  const std::string head = base::Sprintf("%d 0 obj\n", num);
  size_t at = update.find(head);
  while (at != std::string::npos && at != 0 && update[at - 1] != '\n') {
    at = update.find(head, at + 1);
  }
  if (at == std::string::npos) return {};
  const size_t end = update.find("endobj\n", at);
  // 7 is the length of "endobj\n".
  return end == std::string::npos ? std::string{} : update.substr(at, end + 7 - at);
}

// Every entry of the update's cross-reference section points at "num gen obj".
void ExpectXRefPointsAtObjects(const std::string& data) {
  // Only the newest section is checked: the one named by the last startxref, which must be a
  // classic table.
  const size_t sx = data.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  // 10 skips "startxref\n", and stoull stops at the LF after the offset.
  const size_t xref = std::stoull(data.substr(sx + 10));
  ASSERT_EQ(data.compare(xref, 5, "xref\n"), 0);
  size_t at = xref + 5;
  // Subsection heads and their entries follow one another until the trailer keyword.
  while (data.compare(at, 7, "trailer") != 0) {
    const size_t eol = data.find('\n', at);
    int64_t first = 0, count = 0;
    ASSERT_EQ(std::sscanf(data.substr(at, eol - at).c_str(), "%ld %ld", &first, &count), 2);
    at = eol + 1;
    // Each entry is 20 bytes, so the walk steps by 20 without searching for line ends.
    for (int64_t i = 0; i < count; ++i, at += 20) {
      const std::string entry = data.substr(at, 20);
      if (first + i == 0 && entry == "0000000000 65535 f \n") continue;  // the free-list head
      ASSERT_EQ(entry.substr(17), "n \n") << entry;
      // Entry columns: the offset in 0 to 9, the generation in 11 to 15, the type at 17.
      const size_t offset = std::stoull(entry.substr(0, 10));
      const int gen = std::stoi(entry.substr(11, 5));
      const std::string head = base::Sprintf("%d %d obj\n", first + i, gen);
      EXPECT_EQ(data.compare(offset, head.size(), head), 0)
          << "object " << first + i << " at " << offset;
    }
  }
}

struct Prepared {
  // The parse of the original document, as preparePDF saw it.
  PDFContext context;
  PreparedPDF pdf;
  std::string update;  // the bytes after the original document
};

// Parses doc, prepares it at kSigningTime with no buffer given up, and keeps the bytes past
// doc.size() as the update; the tests assert that the prepared data begins with doc unchanged.
Result<Prepared> Prepare(const Bytes& doc, size_t capacity = kCapacityBes) {
  auto context = ParsePDF(doc);
  if (!context) return std::unexpected(context.error());
  auto prepared = preparePDF(*context, capacity, kSigningTime);
  if (!prepared) return std::unexpected(prepared.error());
  Prepared out{*context, std::move(*prepared), {}};
  out.update = Text(BytesView(out.pdf.Data).subspan(doc.size()));
  return out;
}

// Prepare over a file of testing/pdf/, whose bytes are left in *doc.
Result<Prepared> PrepareCorpusFile(const char* name, Bytes* doc) {
  auto bytes = orvane::testing::CorpusFile(name);
  if (!bytes) return std::unexpected(bytes.error());
  *doc = std::move(*bytes);
  return Prepare(*doc);
}

// qpdf reads the document without a warning or an error.
void ExpectQpdfClean(const fs::path& file) {
  // Passes only when qpdf reports no syntax errors and prints no WARNING anywhere in its output.
  auto check = RunProgram({"qpdf", "--check", file.string()});
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_NE(check->find("No syntax or stream encoding errors found"), std::string::npos) << *check;
  EXPECT_EQ(check->find("WARNING"), std::string::npos) << *check;
}

// The object as qpdf resolves it through the document's newest cross-reference sections.
std::string QpdfObject(const fs::path& file, const std::string& which) {
  // A failed run is recorded and gives an empty string, so the callers' find checks fail as well.
  auto shown = RunProgram({"qpdf", "--show-object=" + which, file.string()});
  EXPECT_TRUE(shown) << shown.error().Message();
  return shown ? *shown : std::string{};
}

// --- buildXRef ---

TEST(BuildXRefTest, OneSubsectionPerRunInAscendingOrder) {
  struct Case {
    const char* name;
    std::vector<XRefEntry> entries;
    std::string want;
  };
  // Entries are {ObjNum, Offset, Gen}. The out-of-order case gives page 3 its own subsection
  // before the run 6 to 8, and page 5 joins that run as "5 4".
  const Case cases[] = {
      {"none", {}, "xref\n"},
      {"one", {{7, 1234}}, "xref\n7 1\n0000001234 00000 n \n"},
      {"run",
       {{10, 100}, {11, 200}, {12, 300}},
       "xref\n10 3\n0000000100 00000 n \n0000000200 00000 n \n0000000300 00000 n \n"},
      {"the update: three new objects and the page below them, given out of order",
       {{6, 600}, {7, 700}, {8, 800}, {3, 900}},
       "xref\n3 1\n0000000900 00000 n \n6 3\n0000000600 00000 n \n0000000700 00000 n \n"
       "0000000800 00000 n \n"},
      {"page right below the new objects joins their run",
       {{6, 600}, {7, 700}, {8, 800}, {5, 900}},
       "xref\n5 4\n0000000900 00000 n \n0000000600 00000 n \n0000000700 00000 n \n"
       "0000000800 00000 n \n"},
      {"generation of a reused number",
       {{20, 50}, {4, 60, 2}},
       "xref\n4 1\n0000000060 00002 n \n20 1\n0000000050 00000 n \n"},
      {"ten-digit offset", {{1, 9'999'999'999}}, "xref\n1 1\n9999999999 00000 n \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildXRef(c.entries), c.want);
  }
}

// The 999 ms are dropped, not rounded into the next year.
TEST(SigningTimeTextTest, UtcDigitsAndZeroOffset) {
  EXPECT_EQ(SigningTimeText(kSigningTime), "D:20240229133705+00'00'");
  EXPECT_EQ(SigningTimeText(std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} +
                            std::chrono::hours{23} + std::chrono::minutes{59} +
                            std::chrono::seconds{59} + std::chrono::milliseconds{999}),
            "D:19991231235959+00'00'");
}

// --- ComputeByteRangeHash ---

TEST(ComputeByteRangeHashTest, RefusesRangesOutsideTheDocument) {
  // A 10-byte document. Each case fails one of the three checks, taken in order: negative values,
  // then size, then overlap.
  const Bytes doc = ToBytes("0123456789");
  struct Case {
    int64_t a, b, c, d;
    std::string want;
  };
  // INT64_MAX lengths starting at 0 sum to INT64_MAX and are reported as past the size; [0 5 4 6]
  // starts its second range at 4, inside the first, which ends at 5.
  const Case cases[] = {
      {-1, 2, 5, 5, "negative ByteRange value"},
      {0, -2, 5, 5, "negative ByteRange value"},
      {0, 2, -5, 5, "negative ByteRange value"},
      {0, 2, 5, -5, "negative ByteRange value"},
      {0, 11, 11, 0, "ByteRange exceeds PDF size: end1=11 end2=11 pdfSize=10"},
      {0, 2, 5, 6, "ByteRange exceeds PDF size: end1=2 end2=11 pdfSize=10"},
      {0, INT64_MAX, 0, INT64_MAX,
       "ByteRange exceeds PDF size: end1=9223372036854775807 end2=9223372036854775807 "
       "pdfSize=10"},
      {0, 5, 4, 6, "ByteRange segments overlap: segment2 start 4 < segment1 end 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = ComputeByteRangeHash(doc, c.a, c.b, c.c, c.d, asn1::HashFunc::kSHA256);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(ComputeByteRangeHashTest, DigestsTheTwoRangesWithoutTheGap) {
  // Bytes 4 to 9 are the "<00ff>" gap that a real ByteRange skips.
  const Bytes doc = ToBytes("head<00ff>tail");
  struct Case {
    int64_t a, b, c, d;
    std::string covered;
  };
  // [2 2 12 2] covers "ad" and "il", digested as "adil"; [0 0 0 0] digests empty input; [0 14 14
  // 0] has touching ranges that cover the whole document.
  const Case cases[] = {
      {0, 4, 10, 4, "headtail"},
      {0, 14, 14, 0, "head<00ff>tail"},
      {0, 0, 0, 0, ""},
      {2, 2, 12, 2, "adil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.covered);
    // Both hash functions must match asn1::Digest over the two ranges joined.
    for (auto hash : {asn1::HashFunc::kSHA256, asn1::HashFunc::kSHA384}) {
      auto r = ComputeByteRangeHash(doc, c.a, c.b, c.c, c.d, hash);
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, asn1::Digest(hash, AsBytes(c.covered)));
    }
  }
}

// --- finalizePDF ---

TEST(FinalizePDFTest, WritesLowerCaseHexPaddedInPlace) {
  struct Case {
    const char* name;
    Bytes cms;
    size_t digits;
    std::string want;
  };
  const Case cases[] = {
      {"exact", {0xAB, 0xCD}, 4, "<abcd>"},
      {"padded", {0x0F}, 6, "<0f0000>"},
      {"empty", {}, 4, "<0000>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The placeholder starts at 2, after "x<", so the brackets and the bytes around them must
    // survive.
    Bytes prepared = ToBytes("x<" + std::string(c.digits, '0') + ">y");
    const uint8_t* data = prepared.data();
    auto r = finalizePDF(std::move(prepared), c.cms, 2, c.digits);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Text(*r), "x" + c.want + "y");
    // The same data pointer shows that finalizePDF returns the buffer it was given.
    EXPECT_EQ(r->data(), data) << "the prepared buffer is the result, not a copy";
  }
}

TEST(FinalizePDFTest, RefusesACmsLongerThanThePlaceholder) {
  const struct {
    Bytes prepared;
    size_t position, digits;
    std::string want;
  } cases[] = {
      {ToBytes("<0000>"), 1, 4, "hex CMS (6 chars) exceeds placeholder (4 chars)"},
      {ToBytes("<000000>"), 4, 6, "placeholder at 4 (6 chars) lies outside the document (8 bytes)"},
  };
  // Three CMS bytes need 6 digits. The first case has only 4 and fails the size check; the second
  // has room for 6, but 4 + 6 runs past the end of the 8-byte document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = finalizePDF(c.prepared, Bytes{1, 2, 3}, c.position, c.digits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// --- preparePDF ---

TEST(PreparePDFTest, SamplePdfGetsObjectsAfterSizeAndThePageUnderItsOwnNumber) {
  const Bytes doc = CreateSamplePDF("Merhaba");
  // A copy kept to show that preparePDF leaves the document's bytes unchanged.
  const Bytes before = doc;
  auto start = findStartXRef(doc);
  ASSERT_TRUE(start) << start.error().Message();
  auto p = Prepare(doc);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(doc, before);
  // The sample's /Size 6 makes 6, 7 and 8 the signature, widget and catalog.
  EXPECT_EQ(p->context.NextObjNum, 6);
  const std::string& u = p->update;
  const std::string all = Text(p->pdf.Data);
  ASSERT_EQ(all.substr(0, doc.size()), Text(doc));

  // The sample ends in LF: the signature object follows at once.
  EXPECT_EQ(u.rfind("6 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter "
                    "/ETSI.CAdES.detached\n   /ByteRange [",
                    0),
            0u)
      << u.substr(0, 200);
  // /M carries kSigningTime, and the widget object follows the signature object directly.
  EXPECT_NE(u.find("\n   /M (D:20240229133705+00'00') >>\nendobj\n7 0 obj\n"), std::string::npos);
  EXPECT_EQ(UpdateObject(u, 7),
            "7 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Sig /V 6 0 R\n   /T (Signature1) "
            "/Rect [0 0 0 0] /F 132 /P 3 0 R >>\nendobj\n");
  EXPECT_EQ(UpdateObject(u, 8),
            "8 0 obj\n<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R] /SigFlags 3 >> "
            ">>\nendobj\n");
  // The page copy keeps every entry of page 3 and gains /Annots [7 0 R].
  EXPECT_EQ(UpdateObject(u, 3),
            "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R "
            "/Resources << /Font << /F1 4 0 R >> >> /Annots [7 0 R] >>\nendobj\n");
  // Nothing is written past the three new objects.
  EXPECT_EQ(UpdateObject(u, 9), "");
  // Page 3 and the run 6 to 8 form two subsections, and the trailer's /Prev is the sample's own
  // startxref.
  EXPECT_NE(u.find("xref\n3 1\n"), std::string::npos);
  EXPECT_NE(u.find("\n6 3\n"), std::string::npos);
  EXPECT_NE(u.find(base::Sprintf("trailer\n<< /Size 9 /Root 8 0 R /Prev %d >>\nstartxref\n",
                                 start->Offset)),
            std::string::npos);
  EXPECT_TRUE(all.ends_with("\n%%EOF\n"));
  ExpectXRefPointsAtObjects(all);

  // The ByteRange covers every byte but "<", the digits and ">" of /Contents.
  const auto& br = p->pdf.ByteRange;
  EXPECT_EQ(br[0], 0);
  EXPECT_EQ(p->pdf.ContentsDigits, 2 * kCapacityBes);
  // br[1] is the offset of "<", the first excluded byte, so the digits start one byte later.
  EXPECT_EQ(static_cast<size_t>(br[1]) + 1, p->pdf.ContentsPos);
  EXPECT_EQ(all[br[1]], '<');
  EXPECT_EQ(all.substr(br[1] - 10, 10), "/Contents ");
  // br[2] is one past ">", and the second range runs to the end of the data.
  EXPECT_EQ(static_cast<size_t>(br[2]), p->pdf.ContentsPos + p->pdf.ContentsDigits + 1);
  EXPECT_EQ(all[br[2] - 1], '>');
  EXPECT_EQ(static_cast<size_t>(br[2] + br[3]), all.size());
  EXPECT_EQ(all.substr(p->pdf.ContentsPos, p->pdf.ContentsDigits),
            std::string(p->pdf.ContentsDigits, '0'));
  // 11 skips "/ByteRange ". The bracketed text has a fixed 36 characters, with the numbers first
  // and spaces filling the rest.
  const size_t brAt = all.find("/ByteRange ", doc.size()) + 11;
  const std::string brText = all.substr(brAt, all.find('\n', brAt) - brAt);
  EXPECT_EQ(brText.size(), 36u);
  std::string numbers = base::Sprintf("%d %d %d %d", br[0], br[1], br[2], br[3]);
  EXPECT_EQ(brText, "[" + numbers + std::string(34 - numbers.size(), ' ') + "]");
}

TEST(PreparePDFTest, SeparatorIsOneLineFeedOnlyWhenTheDocumentLacksOne) {
  // withoutLf drops the final LF after %%EOF.
  Bytes withLf = CreateSamplePDF("x");
  Bytes withoutLf(withLf.begin(), withLf.end() - 1);
  for (const auto& [name, doc, separator] :
       {std::tuple{"ends in LF", withLf, std::string("")},
        std::tuple{"no final LF", withoutLf, std::string("\n")}}) {
    SCOPED_TRACE(name);
    auto p = Prepare(doc);
    ASSERT_TRUE(p) << p.error().Message();
    // An LF is added only when the document ends without one, and it counts as part of the update.
    EXPECT_EQ(p->update.rfind(separator + "6 0 obj\n", 0), 0u);
    // The first range runs to the "<" of /Contents, the separator included.
    const std::string all = Text(p->pdf.Data);
    const size_t contents = all.find("/Contents <", doc.size());
    // contents+10 is the "<" after "/Contents ".
    EXPECT_EQ(p->pdf.ByteRange[1], static_cast<int64_t>(contents + 10));
    ExpectXRefPointsAtObjects(all);
  }
}

TEST(PreparePDFTest, PlaceholderHoldsTwiceTheCapacity) {
  // Capacity 1 shows that the placeholder holds exactly two digits per byte: "<00>".
  for (size_t capacity : {kCapacityBes, kCapacityT, size_t{1}}) {
    SCOPED_TRACE(capacity);
    auto p = Prepare(CreateSamplePDF("x"), capacity);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->pdf.ContentsDigits, 2 * capacity);
    EXPECT_NE(p->update.find("<" + std::string(2 * capacity, '0') + ">"), std::string::npos);
  }
}

TEST(PreparePDFTest, KeepsEveryEntryOfTheCatalog) {
  PdfSpec spec;
  // A catalog whose entries span several lines and include nested dictionaries and arrays.
  spec.catalog =
      "<< /Type /Catalog /Pages 2 0 R /Lang (tr-TR) /Names 6 0 R /Outlines 7 0 R\n"
      "   /PageLabels << /Nums [0 << /S /D >>] >> /OpenAction [3 0 R /Fit] /PageMode "
      "/UseOutlines\n   /ViewerPreferences << /DisplayDocTitle true >> /Metadata 8 0 R >>";
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  spec.extra = {"<< /Dests << /Names [(giris) [3 0 R /Fit]] >> >>",
                "<< /Type /Outlines /Count 0 >>",
                base::Sprintf("<< /Type /Metadata /Subtype /XML /Length %d >>\nstream\n%s\n"
                              "endstream",
                              xmp.size(), xmp)};
  const Bytes doc = BuildPdf(spec);
  auto p = Prepare(doc);
  ASSERT_TRUE(p) << p.error().Message();
  // The rewritten catalog keeps every entry in order on one line, separated by single spaces, and
  // adds /AcroForm last; three extras make the widget 10 and the catalog 11.
  EXPECT_EQ(UpdateObject(p->update, 11),
            "11 0 obj\n<< /Type /Catalog /Pages 2 0 R /Lang (tr-TR) /Names 6 0 R /Outlines 7 0 R "
            "/PageLabels << /Nums [0 << /S /D >>] >> /OpenAction [3 0 R /Fit] /PageMode "
            "/UseOutlines /ViewerPreferences << /DisplayDocTitle true >> /Metadata 8 0 R "
            "/AcroForm << /Fields [10 0 R] /SigFlags 3 >> >>\nendobj\n");

  TempDir dir;
  WriteTestFile(dir / "prepared.pdf", Text(p->pdf.Data));
  ExpectQpdfClean(dir / "prepared.pdf");
  // qpdf follows the new trailer to catalog 11, which still names 6 0 R.
  const std::string root = QpdfObject(dir / "prepared.pdf", "trailer");
  EXPECT_NE(root.find("/Root 11 0 R"), std::string::npos) << root;
  EXPECT_NE(QpdfObject(dir / "prepared.pdf", "11").find("/Names 6 0 R"), std::string::npos);
}

TEST(PreparePDFTest, FormKeepsEarlierFieldsAndTheNewFieldTakesAFreeName) {
  // A signature field that is also its own widget, named by the Sprintf argument.
  const std::string field =
      "<< /FT /Sig /T (%s) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] "
      "/P 3 0 R >>";
  struct Case {
    const char* name;
    PdfSpec spec;
    std::string wantForm;
    std::string wantName;
  };
  std::vector<Case> cases;
  {
    // n is 7: field 6 keeps its place, the new widget 8 follows it, /DA is kept and /SigFlags 3 is
    // added. Signature1 is taken, so the new name is Signature2.
    Case c{"inline form, inline fields", {}, "", "Signature2"};
    c.spec.catalog =
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /DA (/Helv 0 Tf 0 g) >> >>";
    c.spec.extra = {base::Sprintf(field, "Signature1")};
    c.wantForm = "/AcroForm << /Fields [6 0 R 8 0 R] /DA (/Helv 0 Tf 0 g) /SigFlags 3 >>";
    cases.push_back(c);
  }
  {
    // Form 6 points at field array 7, which lists fields 8 and 9. The form is written inline with
    // the array's items, /SigFlags 1 becomes 3 in place, and /NeedAppearances stays. Field 9's
    // name is a hex string, and the expected new name is Signature3.
    Case c{"referenced form, referenced fields, a UTF-16 name", {}, "", "Signature3"};
    c.spec.catalog = "<< /Type /Catalog /Pages 2 0 R /AcroForm 6 0 R >>";
    c.spec.extra = {"<< /Fields 7 0 R /SigFlags 1 /NeedAppearances false >>", "[8 0 R 9 0 R]",
                    base::Sprintf(field, "Signature1"),
                    "<< /FT /Sig /T <FEFF005300690067006E006100740075007200650032> >>"};
    c.wantForm = "/AcroForm << /Fields [8 0 R 9 0 R 11 0 R] /SigFlags 3 /NeedAppearances false >>";
    cases.push_back(c);
  }
  {
    // Only Signature2 is taken, so Signature1 is used.
    Case c{"a gap in the names", {}, "", "Signature1"};
    c.spec.catalog = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] >> >>";
    c.spec.extra = {base::Sprintf(field, "Signature2")};
    c.wantForm = "/AcroForm << /Fields [6 0 R 8 0 R] /SigFlags 3 >>";
    cases.push_back(c);
  }
  {
    // With no earlier fields, /Fields holds only the widget, which is 8 because the one extra
    // makes n equal to 7.
    Case c{"empty form", {}, "", "Signature1"};
    c.spec.catalog = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [] >> >>";
    c.spec.extra = {"<< /Producer (hand) >>"};
    c.wantForm = "/AcroForm << /Fields [8 0 R] /SigFlags 3 >>";
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes doc = BuildPdf(c.spec);
    auto p = Prepare(doc);
    ASSERT_TRUE(p) << p.error().Message();
    // In every case the widget is n+1 and the catalog n+2.
    const int64_t n = p->context.NextObjNum;
    const std::string catalog = UpdateObject(p->update, n + 2);
    EXPECT_NE(catalog.find(c.wantForm), std::string::npos) << catalog;
    EXPECT_NE(UpdateObject(p->update, n + 1).find("/T (" + c.wantName + ")"), std::string::npos)
        << UpdateObject(p->update, n + 1);
    TempDir dir;
    WriteTestFile(dir / "prepared.pdf", Text(p->pdf.Data));
    ExpectQpdfClean(dir / "prepared.pdf");
  }
}

TEST(PreparePDFTest, PageCopyReplacesThePageWithTheWidgetInItsAnnots) {
  const std::string pageHead =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R "
      ">> >> /Contents 5 0 R";
  // An existing annotation, which the widget must follow rather than replace.
  const std::string link = "<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /Border [0 0 0] >>";
  struct Case {
    const char* name;
    std::string annots;  // the page's /Annots entry
    std::vector<std::string> extra;
    std::string want;  // the copy's /Annots value, with the widget
  };
  // The two links are objects 6 and 7; the fourth case adds the array as object 8, which moves the
  // widget from 9 to 10. A referenced /Annots is written inline with its items.
  const Case cases[] = {
      {"two annotations", " /Annots [6 0 R 7 0 R]", {link, link}, "[6 0 R 7 0 R 9 0 R]"},
      {"empty array", " /Annots []", {link, link}, "[9 0 R]"},
      {"no annotations", "", {link, link}, "[9 0 R]"},
      {"by reference", " /Annots 8 0 R", {link, link, "[6 0 R 7 0 R]"}, "[6 0 R 7 0 R 10 0 R]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfSpec spec;
    spec.page = pageHead + c.annots + " /Rotate 90 /Tabs /S /UserUnit 1.5 >>";
    spec.extra = c.extra;
    const Bytes doc = BuildPdf(spec);
    auto p = Prepare(doc);
    ASSERT_TRUE(p) << p.error().Message();
    const int64_t widget = p->context.NextObjNum + 1;
    // An existing /Annots is rewritten where it stood; a page without one gets it after every
    // other entry.
    const std::string annots = c.annots.empty() ? "" : " /Annots " + c.want;
    const std::string want = "3 0 obj\n" + pageHead + annots +
                             " /Rotate 90 /Tabs /S /UserUnit 1.5" +
                             (c.annots.empty() ? " /Annots " + c.want : "") + " >>\nendobj\n";
    EXPECT_EQ(UpdateObject(p->update, 3), want);
    EXPECT_NE(c.want.find(base::Sprintf("%d 0 R]", widget)), std::string::npos);
    EXPECT_NE(UpdateObject(p->update, widget).find("/P 3 0 R"), std::string::npos);
    ExpectXRefPointsAtObjects(Text(p->pdf.Data));

    TempDir dir;
    WriteTestFile(dir / "prepared.pdf", Text(p->pdf.Data));
    ExpectQpdfClean(dir / "prepared.pdf");
    const std::string page = QpdfObject(dir / "prepared.pdf", "3");
    // qpdf prints arrays with a space before "]".
    EXPECT_NE(page.find(base::Sprintf("%d 0 R ]", widget)), std::string::npos) << page;
    EXPECT_NE(page.find("/MediaBox"), std::string::npos) << page;
  }
}

TEST(PreparePDFTest, TrailerCarriesInfoAndID) {
  PdfSpec spec;
  spec.extra = {"<< /Producer (hand) /Title (Sozlesme) >>"};
  // /Info and /ID are copied into the update's trailer, after /Prev.
  spec.trailerExtra = " /Info 6 0 R /ID [<0102A0FF> <0102A0FF>]";
  const Bytes doc = BuildPdf(spec);
  auto start = findStartXRef(doc);
  ASSERT_TRUE(start);
  auto p = Prepare(doc);
  ASSERT_TRUE(p) << p.error().Message();
  // One extra makes the original /Size 7, so the new objects are 7 to 9 and /Size becomes 10.
  EXPECT_NE(p->update.find(base::Sprintf("trailer\n<< /Size 10 /Root 9 0 R /Prev %d /Info 6 0 R "
                                         "/ID [<0102A0FF> <0102A0FF>] >>\n",
                                         start->Offset)),
            std::string::npos)
      << p->update.substr(p->update.find("trailer"));
  TempDir dir;
  WriteTestFile(dir / "prepared.pdf", Text(p->pdf.Data));
  ExpectQpdfClean(dir / "prepared.pdf");
  EXPECT_NE(QpdfObject(dir / "prepared.pdf", "trailer").find("/Info 6 0 R"), std::string::npos);
}

TEST(PreparePDFTest, HybridFileWithThePageInAnObjectStream) {
  // A hybrid file (ISO 32000-1 7.5.8.4): the classic table lists the catalog, the stream its
  // /XRefStm names locates the page tree and the page inside an object stream. The update's
  // classic section, /Prev to that table, rewrites the page under its own number.
  orvane::testing::pdf::Writer w("%PDF-1.5\n");
  // The classic table lists only objects 0 and 1; the page tree and the page are found only
  // through the stream that /XRefStm names.
  const size_t catalog = w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.ObjectStream(5, {{2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                     {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"}});
  // Object 6 is the cross-reference stream, and /Size 7 makes 7, 8 and 9 the new numbers.
  const size_t stream = w.XRefStream(6, "/Size 7", true);
  const size_t table = w.Size();
  w.Raw(base::Sprintf(
      "xref\n0 2\n0000000000 65535 f \n%010d 00000 n \ntrailer\n<< /Size 7 /Root 1 0 R "
      "/XRefStm %d >>\n",
      catalog, stream));
  w.StartXRef(table);
  auto p = Prepare(ToBytes(w.Text()));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->context.ChainFollowed) << p->context.ChainProblem;
  // /Prev names the classic table, not the stream.
  EXPECT_NE(p->update.find(base::Sprintf("/Prev %d", table)), std::string::npos);
  ExpectXRefPointsAtObjects(Text(p->pdf.Data));
  TempDir dir;
  WriteTestFile(dir / "prepared.pdf", Text(p->pdf.Data));
  ExpectQpdfClean(dir / "prepared.pdf");
  const std::string page = QpdfObject(dir / "prepared.pdf", "3");
  // The page, which lay in an object stream, is replaced by the classic copy carrying widget 8.
  EXPECT_NE(page.find("/Annots [ 8 0 R ]"), std::string::npos) << page;
  EXPECT_NE(QpdfObject(dir / "prepared.pdf", "9").find("/AcroForm"), std::string::npos);
  // poppler finds the form's field through the same chain.
  auto fields = RunProgram({"pdfsig", (dir / "prepared.pdf").string()});
  ASSERT_TRUE(fields) << fields.error().Message();
  // pdfsig lists the unsigned field as Signature #1, so it reaches the new catalog's form.
  EXPECT_NE(fields->find("Signature #1"), std::string::npos) << *fields;
}

TEST(PreparePDFTest, ADamagedDocumentGetsAnUpdateEveryReaderFollows) {
  // qpdf reads each prepared document without a warning, though it warns on every original:
  // the update's section lists what the document's own data locates wrongly, its /Prev names a
  // real section, and without a chain the section stands alone.
  struct Case {
    const char* file;
    std::string trailer;  // how the update's trailer begins; "%d": the document's last table
    std::vector<std::string> listed;  // subsections of its cross-reference section
  };
  // The first two files get a /Prev and list only some objects; the last two get a single
  // subsection from 0 that lists every object, with no /Prev.
  const Case cases[] = {
      {"startxref_off.pdf", "trailer\n<< /Size 12 /Root 11 0 R /Prev %d ", {"3 1", "9 3"}},
      {"xref_offsets.pdf",
       "trailer\n<< /Size 12 /Root 11 0 R /Prev %d >>\n",
       {"1 1", "3 1", "6 2", "9 3"}},
      {"shifted.pdf", "trailer\n<< /Size 10 /Root 9 0 R >>\n", {"0 10"}},
      // Its cross-reference stream is listed as an object like any other.
      {"stream_update_shifted.pdf", "trailer\n<< /Size 14 /Root 13 0 R >>\n", {"0 14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes doc;
    auto p = PrepareCorpusFile(c.file, &doc);
    ASSERT_TRUE(p) << p.error().Message();
    const std::string& update = p->update;
    // The offset of the original's last "xref" keyword, substituted for %d.
    const size_t table = Text(doc).rfind("\nxref\n") + 1;
    EXPECT_NE(update.find(base::Sprintf(c.trailer, table)), std::string::npos)
        << update.substr(update.find("trailer"));
    std::vector<std::string> listed;
    // Starts at the update's own table, which is the last one in the data.
    const std::string xref = update.substr(update.rfind("\nxref\n") + 1);
    // at sits on an LF, and each step reads the line that follows it.
    for (size_t at = xref.find('\n'); at + 1 < xref.size();) {
      const size_t end = xref.find('\n', at + 1);
      const std::string line = xref.substr(at + 1, end - at - 1);
      if (line.starts_with("trailer")) break;
      if (line.size() != 19) listed.push_back(line);  // a subsection head, not an entry
      at = end;
    }
    EXPECT_EQ(listed, c.listed);
    ExpectXRefPointsAtObjects(Text(p->pdf.Data));
    TempDir dir;
    WriteTestFile(dir / "prepared.pdf", Text(p->pdf.Data));
    ExpectQpdfClean(dir / "prepared.pdf");
  }
}

TEST(PreparePDFTest, AReferenceToAFreedObjectIsLeftOut) {
  struct Case {
    const char* file;
    std::string form;    // the update's /AcroForm
    std::string annots;  // the page copy's /Annots
  };
  const Case cases[] = {
      // The freed form is no form; its text field's widget stays on the page.
      {"freed_acroform.pdf", "/AcroForm << /Fields [9 0 R] /SigFlags 3 >>",
       "/Annots [7 0 R 9 0 R]"},
      // The freed field leaves /Fields and /Annots.
      {"freed_annot.pdf", "/AcroForm << /Fields [6 0 R 10 0 R] /DA (/Helv 0 Tf 0 g) /SigFlags 3 >>",
       "/Annots [6 0 R 8 0 R 10 0 R]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes doc;
    auto p = PrepareCorpusFile(c.file, &doc);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_NE(p->update.find(c.form), std::string::npos) << p->update;
    EXPECT_NE(p->update.find(c.annots), std::string::npos) << p->update;
  }
}

// FPDF writes a page's annotations as direct dictionaries, and some of its writers put an
// appearance stream inside /AP, where only a reference may stand (ISO 32000-1 7.3.8); viewers
// read the stream there. The page copy keeps each annotation byte for byte, stream data and
// all, and adds the widget after them.
TEST(PreparePDFTest, DirectAnnotationsWithStreamsInsideAreKeptByteForByte) {
  Bytes doc;
  auto p = PrepareCorpusFile("fpdf_annots.pdf", &doc);
  ASSERT_TRUE(p) << p.error().Message();
  const std::string original = Text(doc);
  // items is the text between the "[" and "]" of the original's /Annots, holding the direct
  // dictionaries.
  const size_t open = original.find("/Annots [") + 9;
  const std::string items = original.substr(open, original.find("]\n/Contents", open) - open);
  // The split falls between the two dictionaries, where ">>>><<" puts one right after the other;
  // the copy separates them with a space and then appends 9 0 R.
  const size_t split = items.find(">>>><<") + 4;
  ASSERT_NE(items.find("stream\n"), std::string::npos);
  const std::string page = UpdateObject(p->update, 3);
  EXPECT_NE(page.find("/Annots [" + items.substr(0, split) + " " + items.substr(split) + " 9 0 R]"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("/Contents 4 0 R"), std::string::npos) << page;
  EXPECT_NE(UpdateObject(p->update, 9).find("/P 3 0 R"), std::string::npos);
}

TEST(PreparePDFTest, RefusesWhatCannotBeRewrittenWhole) {
  // One valid parse, altered in each case to reach each refusal without building a broken file.
  const Bytes doc = BuildPdf({});
  auto base = ParsePDF(doc);
  ASSERT_TRUE(base) << base.error().Message();
  struct Case {
    const char* name;
    int64_t page;
    int64_t next;
    std::string want;
    int64_t prev = -1;  // the update's /Prev; -1: the document's own
  };
  const auto size = static_cast<int64_t>(doc.size());
  // Page 40 lies beyond the document; a /Prev at the size or past it is refused; page 2 is the
  // page tree; page 6 equals the next number; page 0 means no page.
  const Case cases[] = {
      {"page that cannot be read", 40, 50, "first page 40 cannot be read: "},
      {"startxref past the end", 3, 6,
       base::Sprintf("xref offset %d beyond file size %d", size + 100, size), size + 100},
      {"startxref at the end", 3, 6,
       base::Sprintf("xref offset %d beyond file size %d", size, size), size},
      {"page tree node", 2, 6, "first page 2 is a page tree node, not a page"},
      {"page at the next number", 6, 6,
       "first page object 6 is not below the next object number 6"},
      {"no page", 0, 6, "first page object 0 is not below the next object number 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PDFContext context = *base;
    context.FirstPageObjNum = c.page;
    context.FirstPageRef = base::Sprintf("%d 0 R", c.page);
    context.NextObjNum = c.next;
    if (c.prev >= 0) context.PrevXRefOffset = c.prev;
    auto r = preparePDF(context, kCapacityBes, kSigningTime);
    ASSERT_FALSE(r);
    // Matched as a prefix, because the page-read error carries a cause after the colon.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
}

TEST(PreparePDFTest, RefusesACatalogWithoutPages) {
  PdfSpec spec;
  // A catalog with no /Pages entry at all.
  spec.catalog = "<< /Type /Catalog /Lang (tr) >>";
  auto p = Prepare(BuildPdf(spec));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Contains("catalog /Pages cannot be read")) << p.error().Message();
}

// --- SignPDF ---

TEST(SignPDFTest, LevelsWithoutTheirTimestampSourceFailBeforeTheDocumentIsRead) {
  // 16 bytes of non-PDF text: levels that pass the timestamp checks fail at parsing.
  const Bytes garbage = ToBytes("not a pdf at all");
  pkcs11::TokenSession none;
  struct Case {
    const char* level;
    const char* source;
    std::string want;
  };
  const Case cases[] = {
      {"esa", "", "timestamp source required for PAdES ESA"},
      {"t", "", "timestamp required for PAdES t: no timestamp source"},
      {"bes", "", "ParsePDF: PDF too small: 16 bytes"},
      {"ESA", "", "ParsePDF: PDF too small: 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    base::ProgressCapture progress;
    Options options;
    options.progress = progress;
    auto r = SignPDF(none, garbage, c.level, c.source, "", "", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // Only the parsing heading is printed, in every case.
    EXPECT_EQ(progress.Text(), "\n=== PAdES: Parsing PDF ===\n");
  }
}

TEST(SignPDFTest, EncryptedDocumentsAreRefused) {
  TempDir dir;
  const Bytes plain = CreateSamplePDF("gizli");
  WriteTestFile(dir / "plain.pdf", Text(plain));
  // qpdf writes a 256-bit encrypted copy with user and owner passwords.
  auto enc = RunProgram({"qpdf", "--encrypt", "user", "owner", "256", "--",
                         (dir / "plain.pdf").string(), (dir / "encrypted.pdf").string()});
  ASSERT_TRUE(enc) << enc.error().Message();
  const Bytes encrypted = ToBytes(orvane::testing::ReadTestFile(dir / "encrypted.pdf"));
  const Bytes before = encrypted;
  pkcs11::TokenSession none;
  base::ProgressCapture progress;
  Options options;
  options.progress = progress;
  auto r = SignPDF(none, encrypted, "bes", "", "", "", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ParsePDF: encrypted PDF documents cannot be signed");
  // The refusal leaves the caller's bytes unchanged.
  EXPECT_EQ(encrypted, before);
}

class SignPDFTokenTest : public ::testing::Test {
 protected:
  // The whole suite is skipped when SoftHSM2 is not installed.
  static void SetUpTestSuite() {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  }

  // Progress is captured and the clock is fixed at kSigningTime, so /M and the prepared bytes do
  // not depend on when the test runs.
  void SetUp() override {
    options_.progress = progress_;
    options_.clock = &clock_;
  }

  // Issues a signer certificate of the given key kind from ca_, puts it in a new token and opens a
  // session. On failure it records the error and returns an empty session, which the callers'
  // token.Active() check stops on.
  pkcs11::TokenSession OpenToken(const std::string& label, pki::KeyKind kind,
                                 const std::string& commonName) {
    pki::Identity id = pki::Issue(ca_, pki::SignerProfile(commonName, pki::NationalId(7)), kind);
    auto made = hsm_.CreateTokenWith(label, kPin, id);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return {};
    }
    auto session = orvane::testing::OpenTokenSession(SoftHsm::kModulePath, label, kPin);
    if (!session) {
      ADD_FAILURE() << session.error().Message();
      return {};
    }
    return std::move(*session);
  }

  // What pdfsig says of the document, and how many signatures it finds valid.
  std::pair<std::string, size_t> Pdfsig(const Bytes& pdf) {
    const fs::path file = dir_ / "signed.pdf";
    WriteTestFile(file, Text(pdf));
    auto out = RunProgram({"pdfsig", file.string()});
    EXPECT_TRUE(out) << out.error().Message();
    if (!out) return {};
    size_t valid = 0;
    for (size_t at = 0;
         (at = out->find("Signature Validation: Signature is Valid.", at)) != std::string::npos;
         ++at) {
      ++valid;
    }
    return {*out, valid};
  }

  // pdfsig's verdict on every signature of the document: each one valid, by the signer; and
  // qpdf reads it cleanly.
  void ExpectPdfsigValid(const Bytes& pdf, size_t signatures, const std::string& commonName) {
    auto [out, valid] = Pdfsig(pdf);
    ExpectQpdfClean(dir_ / "signed.pdf");
    EXPECT_EQ(valid, signatures) << out;
    // Requiring Signature #N to be present and #N+1 absent pins the number of signatures, valid or
    // not.
    EXPECT_NE(out.find(base::Sprintf("Signature #%d:", signatures)), std::string::npos) << out;
    EXPECT_EQ(out.find(base::Sprintf("Signature #%d:", signatures + 1)), std::string::npos) << out;
    EXPECT_NE(out.find("Signer Certificate Common Name: " + commonName), std::string::npos) << out;
  }

  TempDir dir_;
  SoftHsm hsm_;
  pki::Identity ca_ = pki::MakeRootCA("Orvane Test Root CA");
  base::ProgressCapture progress_;
  base::ManualClock clock_{kSigningTime};
  Options options_;
};

TEST_F(SignPDFTokenTest, SignedTwiceGivesTwoValidSignatures) {
  const std::string signer = "Ayse Yilmaz RSA";
  pkcs11::TokenSession token = OpenToken("rsa", pki::KeyKind::kRsa2048, signer);
  ASSERT_TRUE(token.Active());
  const Bytes doc = CreateSamplePDF("Imzalanacak belge");
  auto once = SignPDF(token, doc, "bes", "", "", "", options_);
  ASSERT_TRUE(once) << once.error().Message();
  ExpectPdfsigValid(*once, 1, signer);
  // The verdict means something: one byte changed in the signed range makes it invalid.
  Bytes tampered = *once;
  // The first "Imzalanacak" is in the content stream, inside the first signed range.
  tampered[Text(tampered).find("Imzalanacak")] = 'X';
  EXPECT_EQ(Pdfsig(tampered).second, 0u) << Pdfsig(tampered).first;

  const std::vector<std::string> lines = progress_.Lines();
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const char* heading :
       {"=== PAdES: Parsing PDF ===", "=== PAdES: Preparing PDF ===",
        "=== PAdES: Computing ByteRange Hash ===", "=== PAdES: Creating Detached CMS ===",
        "=== PAdES: Finalizing PDF ==="}) {
    EXPECT_TRUE(has(heading)) << heading << "\n" << progress_.Text();
  }
  // The sample's catalog, page, /Size 6 and startxref, as SignPDFOver prints them.
  EXPECT_TRUE(has("PDF parsed: Root=1 0 R, FirstPage=3 0 R, NextObj=6, PrevXRef=" +
                  std::to_string(findStartXRef(doc)->Offset)))
      << progress_.Text();
  EXPECT_TRUE(has(base::Sprintf("Signed PDF: %d bytes", once->size()))) << progress_.Text();
  // 11 is the length of "/Contents <", and 32768 is twice kCapacityBes.
  EXPECT_TRUE(has(base::Sprintf("Contents placeholder at offset %d, length 32768 hex chars",
                                Text(*once).find("/Contents <", doc.size()) + 11)))
      << progress_.Text();

  // The second update follows the first: /Size 9 makes 9, 10 and 11 its signature, widget and
  // catalog, and the name moves on to Signature2.
  auto twice = SignPDF(token, *once, "bes", "", "", "", options_);
  ASSERT_TRUE(twice) << twice.error().Message();
  ASSERT_EQ(Text(*twice).substr(0, once->size()), Text(*once));
  const std::string second = Text(*twice).substr(once->size());
  EXPECT_NE(second.find("/T (Signature2)"), std::string::npos);
  EXPECT_NE(second.find("/Fields [7 0 R 10 0 R]"), std::string::npos) << second.substr(0, 400);
  ExpectPdfsigValid(*twice, 2, signer);
}

// Object numbers end at 8,388,607 (ISO 32000-1 C.2), where the reader stops too: an update whose
// three new objects would pass it is refused before anything is written or signed, so that no
// signed document is one that its readers, and the next signature, cannot follow.
TEST_F(SignPDFTokenTest, AnUpdateNumberedPastTheHighestObjectNumberIsRefused) {
  const std::string signer = "Ayse Yilmaz RSA";
  pkcs11::TokenSession token = OpenToken("rsa", pki::KeyKind::kRsa2048, signer);
  ASSERT_TRUE(token.Active());
  static constexpr int64_t kHighest = 8'388'607;
  // The refusal names the highest number the update would use, size + 2.
  auto refusal = [](int64_t size) {
    return base::Sprintf(
        "preparePDF: document too large for an update: its objects would be numbered up to %d, "
        "past the highest object number %d",
        size + 2, kHighest);
  };
  struct Case {
    int64_t size;  // the document's /Size, one past its highest object
    bool signs;
  };
  // kHighest - 3 and kHighest - 2 number the catalog kHighest - 1 and kHighest, and they sign;
  // kHighest - 1 and kHighest + 1 would pass the limit and are refused.
  for (const Case& c : {Case{kHighest - 3, true}, Case{kHighest - 2, true},
                        Case{kHighest - 1, false}, Case{kHighest + 1, false}}) {
    SCOPED_TRACE(c.size);
    const Bytes doc = ToBytes(orvane::testing::pdf::DocumentOfSize(c.size));
    auto context = ParsePDF(doc);
    ASSERT_TRUE(context) << context.error().Message();
    ASSERT_TRUE(context->ChainFollowed) << context->ChainProblem;
    ASSERT_EQ(context->NextObjNum, c.size);
    // Only progress written by this call is searched, to show that no CMS was started.
    const size_t progressBefore = progress_.Text().size();
    auto once = SignPDF(token, doc, "bes", "", "", "", options_);
    if (!c.signs) {
      EXPECT_EQ(once ? "signed" : once.error().Message(), refusal(c.size));
      EXPECT_EQ(progress_.Text().find("Creating Detached CMS", progressBefore), std::string::npos);
      continue;
    }
    ASSERT_TRUE(once) << once.error().Message();
    ExpectPdfsigValid(*once, 1, signer);
    auto signedContext = ParsePDF(*once);
    ASSERT_TRUE(signedContext) << signedContext.error().Message();
    EXPECT_TRUE(signedContext->ChainFollowed) << signedContext->ChainProblem;
    // The signed document's next number is size + 3, and its root is the new catalog at size + 2.
    EXPECT_EQ(signedContext->NextObjNum, c.size + 3);
    EXPECT_EQ(signedContext->RootObjNum, c.size + 2);
    // The signed document has no room for another update, and says so.
    auto twice = SignPDF(token, *once, "bes", "", "", "", options_);
    // Signing again would need numbers up to size + 5, past the limit in both signing cases.
    EXPECT_EQ(twice ? "signed" : twice.error().Message(), refusal(c.size + 3));
  }
}

// A document its caller gives up is signed in its own buffer, with room made for the update:
// no copy of it is made, and the signature is the one a copy would get, byte for byte.
TEST_F(SignPDFTokenTest, AGivenUpDocumentIsSignedInItsOwnBuffer) {
  const std::string signer = "Ayse Yilmaz RSA";
  pkcs11::TokenSession token = OpenToken("rsa", pki::KeyKind::kRsa2048, signer);
  ASSERT_TRUE(token.Active());
  const Bytes doc = CreateSamplePDF("Imzalanacak belge");
  auto copied = SignPDF(token, doc, "bes", "", "", "", options_);
  ASSERT_TRUE(copied) << copied.error().Message();
  Bytes given = doc;
  // Room for a megabyte more, so the update fits without the buffer moving.
  given.reserve(doc.size() + (1 << 20));
  const uint8_t* buffer = given.data();
  auto inPlace = SignPDF(token, std::move(given), "bes", "", "", "", options_);
  ASSERT_TRUE(inPlace) << inPlace.error().Message();
  // The same data pointer shows that the update went into the caller's buffer.
  EXPECT_EQ(inPlace->data(), buffer);
  // With the clock fixed, both calls are expected to produce the same bytes.
  EXPECT_EQ(Text(*inPlace), Text(*copied));
  ExpectPdfsigValid(*inPlace, 1, signer);
}

TEST_F(SignPDFTokenTest, P384SignerOnADocumentWithAFormAndAnnotationsByReference) {
  const std::string signer = "Mehmet Demir P-384";
  pkcs11::TokenSession token = OpenToken("p384", pki::KeyKind::kP384, signer);
  ASSERT_TRUE(token.Active());
  PdfSpec spec;
  // Form 6, with no fields, is given by reference, and the page's /Annots is 7, an array holding
  // link 8.
  spec.catalog =
      "<< /Type /Catalog /Pages 2 0 R /Lang (tr-TR) /AcroForm 6 0 R /PageMode /UseNone >>";
  spec.page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R "
      ">> >> /Contents 5 0 R /Annots 7 0 R >>";
  spec.extra = {"<< /Fields [] /DA (/Helv 0 Tf 0 g) >>", "[8 0 R]",
                "<< /Type /Annot /Subtype /Link /Rect [10 10 50 50] /Border [0 0 0] >>",
                "<< /Producer (hand) >>"};
  spec.trailerExtra = " /Info 9 0 R /ID [<00112233> <00112233>]";
  auto once = SignPDF(token, BuildPdf(spec), "bes", "", "", "", options_);
  ASSERT_TRUE(once) << once.error().Message();
  ExpectPdfsigValid(*once, 1, signer);
  // A level keyword that is neither esa nor t signs with the bes capacity.
  auto twice = SignPDF(token, *once, "other-keyword", "", "", "", options_);
  ASSERT_TRUE(twice) << twice.error().Message();
  ExpectPdfsigValid(*twice, 2, signer);
  // dir_/signed.pdf is the twice-signed file ExpectPdfsigValid just wrote. Extras 6 to 9 make the
  // first widget 11, and after /Size 13 the second widget is 14.
  const std::string page = QpdfObject(dir_ / "signed.pdf", "3");
  EXPECT_NE(page.find("/Annots [ 8 0 R 11 0 R 14 0 R ]"), std::string::npos) << page;
}

TEST_F(SignPDFTokenTest, PageAndCatalogInsideAnObjectStream) {
  const std::string signer = "Zeynep Kaya RSA";
  pkcs11::TokenSession token = OpenToken("objstm", pki::KeyKind::kRsa2048, signer);
  ASSERT_TRUE(token.Active());
  PdfSpec spec;
  spec.catalog = "<< /Type /Catalog /Pages 2 0 R /Lang (tr-TR) >>";
  spec.extra = {"<< /Title (Akis) >>"};
  spec.trailerExtra = " /Info 6 0 R";
  WriteTestFile(dir_ / "plain.pdf", Text(BuildPdf(spec)));
  // qpdf moves the objects into object streams and renumbers them.
  auto rewritten = RunProgram({"qpdf", "--object-streams=generate", (dir_ / "plain.pdf").string(),
                               (dir_ / "objstm.pdf").string()});
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  const Bytes doc = ToBytes(orvane::testing::ReadTestFile(dir_ / "objstm.pdf"));
  ASSERT_NE(Text(doc).find("/ObjStm"), std::string::npos);

  auto once = SignPDF(token, doc, "bes", "", "", "", options_);
  ASSERT_TRUE(once) << once.error().Message();
  ExpectPdfsigValid(*once, 1, signer);
  // qpdf renumbers the objects it writes: the page is where the reader found it.
  auto context = ParsePDF(doc);
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed);
  const std::string page =
      QpdfObject(dir_ / "signed.pdf", std::to_string(context->FirstPageObjNum));
  EXPECT_NE(page.find("/Annots"), std::string::npos) << page;
  EXPECT_NE(page.find("/MediaBox"), std::string::npos) << page;
  // A second signature over the first one's update, where the page is now a classic copy.
  auto twice = SignPDF(token, *once, "bes", "", "", "", options_);
  ASSERT_TRUE(twice) << twice.error().Message();
  ExpectPdfsigValid(*twice, 2, signer);
}

}  // namespace
}  // namespace orvane::pades
