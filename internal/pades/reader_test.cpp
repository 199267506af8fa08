#include "internal/pades/reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/pades/sample.h"
#include "internal/pades/syntax.h"
#include "testing/pdf_check.h"
#include "testing/pdf_writer.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::pades {
namespace {

using base::Sprintf;
using orvane::testing::pdf::Writer;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }
BytesView View(const std::string& s) { return AsBytes(s); }

const char* kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const char* kPages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const char* kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>";

// --- ParsePDF's own errors, and those of cross-reference repair. ---

TEST(ParsePDF, RefusesWithTheDocumentedErrors) {
  const std::string sample = Str(CreateSamplePDF("x"));
  std::string noTrailer = "%PDF-1.5\n1 0 obj\n<< /Type /XRef /Size 3 /Root 1 0 R >>\nendobj\n";
  noTrailer += "startxref\n99999\n%%EOF\n";
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"19 bytes", std::string("%PDF-1.4\n0123456789"), "PDF too small: 19 bytes"},
      {"no header", std::string(20, 'x'), "not a valid PDF: missing %PDF- header"},
      {"no startxref", "%PDF-1.4\n" + std::string(2000, ' ') + "trailer",
       "findStartXRef: startxref not found"},
      {"startxref far from the end", sample + std::string(1100, '\n'),
       "findStartXRef: startxref not found"},
      {"no offset", "%PDF-1.4\n" + std::string(20, ' ') + "startxref\n  %%EOF",
       "findStartXRef: no offset after startxref"},
      {"offset too large", "%PDF-1.4\n" + std::string(20, ' ') + "startxref\n99999999999999999999",
       "findStartXRef: invalid startxref offset: \"99999999999999999999\": value out of range"},
      {"no trailer, offset past the end", noTrailer,
       Sprintf("parseTrailer: xref offset 99999 beyond file size %d", noTrailer.size())},
      {"truncated", sample.substr(0, sample.size() / 2), "findStartXRef: startxref not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = ParsePDF(AsBytes(c.doc));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().Message(), c.error);
  }
}

TEST(FindStartXRef, TakesTheLastKeyword) {
  const std::string doc = "%PDF-1.4\nstartxref\n12\n%%EOF\nstartxref\r\n 345 \n%%EOF\n";
  auto start = findStartXRef(AsBytes(doc));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->Offset, 345);
  EXPECT_EQ(start->Position, static_cast<int64_t>(doc.rfind("startxref")));
}

// Without a chain (startxref past the end, no "xref" keyword), the newest trailer as repair
// reads it: the last "trailer" keyword, each entry at its first occurrence after it; without
// one, the dictionary at the startxref offset.
TEST(Repair, TrailerRules) {
  const std::string objects =
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n"
      "7 0 obj\n<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>\nendobj\n";
  struct Case {
    const char* name;
    std::string tail;  // after the header and the objects
    std::string root;  // empty: refused with error
    int64_t size = 0;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"the last of two trailers",
       "trailer\n<< /Size 4 /Root 1 0 R >>\ntrailer\n<< /Size 9 /Root 7 0 R>>\nstartxref\n99999\n",
       "7 0 R", 9},
      {"a /Size that is no count", "trailer\n<< /Size x /Root 1 0 R >>\nstartxref\n99999\n",
       "1 0 R", 8},
      {"no /Size", "trailer\n<< /Root 1 0 R >>\nstartxref\n99999\n", "", 0,
       "parseTrailer: trailer /Size: /Size not found"},
      {"a reference cut short", "trailer\n<< /Size 3 /Root 12 0 Rx >>\nstartxref\n99999\n", "", 0,
       "parseTrailer: trailer /Root: expected indirect reference after /Root, got: 12 0 Rx "
       ">>\nstartxref"},
      {"no trailer: the dictionary at the startxref offset",
       "9 0 obj << /Type /XRef /Size 10 /Root 7 0 R >>\nstartxref\n@\n", "7 0 R", 10},
      {"no trailer and no /Size there", "9 0 obj << /Type /XRef /Root 1 0 R >>\nstartxref\n@\n", "",
       0, "parseTrailer: xref stream /Size: /Size not found"},
      {"no trailer and no /Root there", "9 0 obj << /Type /XRef /Size 2 >>\nstartxref\n@\n", "", 0,
       "parseTrailer: xref stream /Root: /Root not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = "%PDF-1.4\n" + objects + c.tail;
    if (const size_t at = doc.find('@'); at != std::string::npos) {
      doc.replace(at, 1, std::to_string(doc.find("9 0 obj")));
    }
    auto context = ParsePDF(View(doc));
    if (c.root.empty()) {
      ASSERT_FALSE(context);
      EXPECT_EQ(context.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_FALSE(context->ChainFollowed);
    EXPECT_EQ(context->RootRef, c.root);
    EXPECT_EQ(context->TrailerSize, c.size);
  }
}

TEST(ExtractRefValue, TheThirdTokenRule) {
  struct Case {
    const char* text;
    const char* ref;  // nullptr: fails with error
    const char* error;
  };
  const std::vector<Case> cases = {
      {"/Root 12 0 R>>", "12 0 R", nullptr},
      {"/Root\r\n 12 0 R/Info 3 0 R", "12 0 R", nullptr},
      {"/Root 12 0 R]", "12 0 R", nullptr},
      {"/Root 12 00 R", "12 00 R", nullptr},
      {"/Root 12 0 Rx", nullptr, "expected indirect reference after /Root, got: 12 0 Rx"},
      {"/Root 12 0", nullptr, "expected indirect reference after /Root, got: 12 0"},
      {"/Root 123456789012345 0 S and more text", nullptr,
       "expected indirect reference after /Root, got: 123456789012345 0 S "},
      {"/Root x 0 R", nullptr, "invalid object number: \"x\": invalid syntax"},
      {"/Size 3", nullptr, "/Root not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = extractRefValue(c.text, "/Root");
    if (c.ref) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Text, c.ref);
      EXPECT_EQ(r->ObjNum, 12);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto n = extractIntValue("<< /Size\n 42/Root", "/Size");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 42);
}

TEST(FindObject, HeaderRulesAndStreamData) {
  // Object 7 after object 17; a stream whose data reads like object 7 and like a page.
  Writer w("%PDF-1.4\n");
  w.Object(17, "<< /Type /Other >>");
  w.Stream(4, "", "7 0 obj\n<< /Fake true /Type /Page >>\nendobj\n");
  w.Stream(5, "/Filter /None", "garbage 7 0 obj << >> endstream-like");  // wrong /Length below
  w.Object(7, kCatalog);
  const std::string doc = w.Text();
  auto seven = findObject(View(doc), 7);
  ASSERT_TRUE(seven) << seven.error().Message();
  EXPECT_EQ(*seven, std::string("7 0 obj\n") + kCatalog + "\nendobj");
  auto seventeen = findObject(View(doc), 17);
  ASSERT_TRUE(seventeen);
  EXPECT_EQ(*seventeen, "17 0 obj\n<< /Type /Other >>\nendobj");

  // A /Length that does not end at "endstream": the data runs to the next "endstream".
  std::string broken = "%PDF-1.4\n1 0 obj\n<< /Length 3 >>\nstream\n2 0 obj (x) endobj\n";
  broken += "endstream\nendobj\n2 0 obj\n(real)\nendobj\n";
  auto two = findObject(View(broken), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "2 0 obj\n(real)\nendobj");

  auto missing = findObject(View(doc), 8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "object 8 not found");
  auto open = findObject(AsBytes("%PDF-1.4\n3 0 obj << >>"), 3);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "endobj not found for object 3");

  auto fallback = findFirstPageFallback(View(doc));
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().Message(), "no /Type /Page object found");
}

TEST(FindFirstPage, RawRules) {
  // An intermediate /Pages node as the first kid: the raw function returns it.
  Writer w("%PDF-1.4\n");
  w.Object(1, kCatalog);
  w.Object(2, "<< /Type /Pages /Kids [ 6 0 R ] /Count 1 >>");
  w.Object(6, "<< /Type /Pages /Kids [3 0 R] /Parent 2 0 R /Count 1 >>");
  w.Object(3, "<< /Type /Page /Parent 6 0 R >>");
  auto page = findFirstPage(View(w.Text()), 1);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Text, "6 0 R");

  struct Case {
    const char* name;
    std::string doc;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no catalog", "%PDF-1.4\n", "catalog /Pages: object 1 not found"},
      {"no /Pages", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj",
       "catalog /Pages: /Pages not found"},
      {"no pages object", "%PDF-1.4\n1 0 obj << /Pages 2 0 R >> endobj",
       "pages object: object 2 not found"},
      {"no kids", "%PDF-1.4\n1 0 obj << /Pages 2 0 R >> endobj 2 0 obj << >> endobj",
       "/Kids not found in Pages object"},
      {"no bracket", "%PDF-1.4\n1 0 obj << /Pages 2 0 R >> endobj 2 0 obj << /Kids 5 0 R >> endobj",
       "[ not found after /Kids"},
      {"no reference", "%PDF-1.4\n1 0 obj << /Pages 2 0 R >> endobj 2 0 obj << /Kids [] >> endobj",
       "expected reference in /Kids array"},
      {"bad number",
       "%PDF-1.4\n1 0 obj << /Pages 2 0 R >> endobj 2 0 obj << /Kids [a 0 R] >> endobj",
       "invalid page object number: \"a\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = findFirstPage(View(c.doc), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(FindFirstPageFallback, RawRules) {
  struct Case {
    const char* name;
    std::string doc;
    const char* ref;  // nullptr: not found
  };
  const std::vector<Case> cases = {
      {"one blank", "%PDF-1.4\n4 0 obj\n<< /Type /Pages >>\nendobj\n12 0 obj\n<< /Type /Page >>",
       "12 0 R"},
      {"no blank", "%PDF-1.4\n  9 0 obj <</Type/Page/Parent 2 0 R>>", "9 0 R"},
      {"two blanks", "%PDF-1.4\n9 0 obj << /Type  /Page >>", nullptr},
      {"pages only", "%PDF-1.4\n9 0 obj << /Type /Pages >>", nullptr},
      {"inside stream data",
       "%PDF-1.4\n5 0 obj\n<< /Length 24 >>\nstream\n8 0 obj << /Type /Page "
       ">>\nendstream\nendobj\n",
       nullptr},
      {"number not alone on its line", "%PDF-1.4\nx 9 0 obj << /Type /Page >>", nullptr},
      // Every page-like entry behind one unreadable number: the long run before it is read once,
      // not once per entry.
      {"many entries behind one long unreadable number",
       "%PDF-1.4\nx" + std::string(size_t{4} << 20, ' ') + "9 0 obj\n" +
           [] {
             std::string pages;
             for (int i = 0; i < 20000; ++i) pages += "<< /Type /Page >>\n";
             return pages;
           }(),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = findFirstPageFallback(View(c.doc));
    if (c.ref) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Text, c.ref);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "no /Type /Page object found");
    }
  }
}

// The values the writers copy from an object, as ReadObject gives its text and the syntax cuts
// it: every entry whole, nested dictionaries and arrays with all they hold.
TEST(ReadObject, ValuesAsTheWritersCopyThem) {
  Writer w("%PDF-1.4\n");
  w.Object(1, kCatalog);
  w.Object(2, kPages);
  w.Object(3,
           "<< /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R/Annots [1 0 R [2]] "
           "/Parent 2 0 R /MediaBox\n [0 0 595 842] /Rotate 90/Type /Page /Open << /A 1 >> >>");
  w.StartXRef(w.Table("/Size 4 /Root 1 0 R"));
  auto context = ParsePDF(View(w.Text()));
  ASSERT_TRUE(context) << context.error().Message();
  auto text = ReadObject(*context, 3);
  ASSERT_TRUE(text) << text.error().Message();
  auto page = ParseDictionary(*text);
  ASSERT_TRUE(page) << page.error().Message();
  struct Case {
    const char* key;
    const char* value;  // nullptr: absent
  };
  const std::vector<Case> cases = {
      {"/Resources", "<< /Font << /F1 4 0 R >> >>"},
      {"/Contents", "5 0 R"},
      {"/Annots", "[1 0 R [2]]"},
      {"/Parent", "2 0 R"},
      {"/MediaBox", "[0 0 595 842]"},
      {"/Rotate", "90"},
      {"/Type", "/Page"},
      {"/Open", "<< /A 1 >>"},
      {"/Missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string* value = page->Get(c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, c.value);
    }
  }
}

// --- The cross-reference chain. ---

// The sample layout (catalog 1, pages 2, page 3) in a fresh writer.
void Base(Writer& w) {
  w.Object(1, kCatalog);
  w.Object(2, kPages);
  w.Object(3, kPage);
}

TEST(Chain, NewestSectionWinsOverTheLastTrailerKeyword) {
  // An original table, a classic update, then an update with a cross-reference stream that
  // moves the root: the last "trailer" keyword belongs to the middle section.
  Writer w;
  Base(w);
  const size_t x0 = w.Table("/Size 4 /Root 1 0 R /Info 3 0 R /ID [<aa> <aa>]");
  w.StartXRef(x0);
  w.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>");
  const size_t x1 = w.Table(Sprintf("/Size 4 /Root 1 0 R /Prev %d", x0), false);
  w.StartXRef(x1);
  w.Object(5, "<< /Type /Catalog /Pages 6 0 R >>");
  w.Object(6, "<< /Type /Pages /Kids [7 0 R] /Count 1 >>");
  w.Object(7, "<< /Type /Page /Parent 6 0 R /MediaBox [0 0 1 1] >>");
  const size_t x2 =
      w.XRefStream(8, Sprintf("/Size 9 /Root 5 0 R /Prev %d /Info 3 0 R /ID [<aa> <bb>]", x1));
  w.StartXRef(x2);
  const std::string doc = w.Text();

  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
  EXPECT_TRUE(context->XRefIsStream);
  EXPECT_EQ(context->PrevXRefOffset, static_cast<int64_t>(x2));
  EXPECT_EQ(context->RootRef, "5 0 R");
  EXPECT_EQ(context->TrailerSize, 9);
  EXPECT_EQ(context->NextObjNum, 9);
  EXPECT_EQ(context->FirstPageRef, "7 0 R");
  EXPECT_EQ(context->InfoValue, "3 0 R");
  EXPECT_EQ(context->IDValue, "[<aa> <bb>]");
  auto pages = extractPagesRef(*context);
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, "6 0 R");

  // The last "trailer" keyword names the older root.
  auto last = ParseDictionary(std::string_view(doc).substr(doc.rfind("trailer") + 7));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(*last->Get("/Root"), "1 0 R");
}

TEST(Chain, NewestDefinitionOfAnObjectWins) {
  Writer w;
  Base(w);
  const size_t x0 = w.Table("/Size 4 /Root 1 0 R");
  w.StartXRef(x0);
  w.Object(3, "<< /Type /Page /Parent 2 0 R /Rotate 90 >>");
  const size_t x1 = w.Table(Sprintf("/Size 4 /Root 1 0 R /Prev %d", x0), false);
  w.StartXRef(x1);
  const std::string doc = w.Text();

  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  ASSERT_TRUE(context->ChainFollowed);
  auto page = ReadObject(*context, 3);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page, "<< /Type /Page /Parent 2 0 R /Rotate 90 >>");
  // The repair search agrees: the last definition is the newest.
  auto last = findObject(View(doc), 3);
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("/Rotate 90"), std::string::npos);

  auto missing = ReadObject(*context, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "object 4 not found");
}

// Object numbers far apart (a catalog renumbered near the top of the range) are read like
// any other: the index keeps such entries aside instead of spanning the gap.
TEST(Chain, AnObjectNumberFarPastTheOthers) {
  Writer w;
  Base(w);
  const size_t x0 = w.Table("/Size 4 /Root 1 0 R");
  w.StartXRef(x0);
  w.Object(5000000, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
  const size_t x1 = w.Table(Sprintf("/Size 5000001 /Root 5000000 0 R /Prev %d", x0), false);
  w.StartXRef(x1);
  const std::string doc = w.Text();

  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
  EXPECT_EQ(context->RootObjNum, 5000000);
  EXPECT_EQ(context->FirstPageObjNum, 3);
  EXPECT_EQ(context->NextObjNum, 5000001);
  auto root = ReadObject(*context, 5000000);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(*root, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
  auto page = ReadObject(*context, 3);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(*page, kPage);
}

TEST(Chain, ObjectStreamsBehindACrossReferenceStream) {
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "unfiltered xref stream" : "Flate with PNG predictors");
    Writer w;
    // The page tree has an intermediate node; /Length of the object stream is indirect.
    w.ObjectStream(10, {{1, kCatalog},
                        {2, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>"},
                        {4, "<< /Type /Pages /Kids [3 0 R] /Parent 2 0 R /Count 1 >>"},
                        {3, kPage}});
    w.Object(11, "(not a number)");
    const size_t x = w.XRefStream(12, "/Size 13 /Root 1 0 R", plain);
    w.StartXRef(x);
    const std::string doc = w.Text();

    auto context = ParsePDF(View(doc));
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
    EXPECT_EQ(context->RootRef, "1 0 R");
    EXPECT_EQ(context->FirstPageRef, "3 0 R");  // descended through node 4
    EXPECT_EQ(context->NextObjNum, 13);
    auto page = ReadObject(*context, 3);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(*page, kPage);
    auto str = ReadObject(*context, 11);
    ASSERT_TRUE(str);
    EXPECT_EQ(*str, "(not a number)");

    // Cross-reference repair cannot see into the object stream.
    EXPECT_FALSE(findFirstPage(View(doc), 1));
    auto fallback = findFirstPageFallback(View(doc));
    ASSERT_FALSE(fallback);
    EXPECT_EQ(fallback.error().Message(), "no /Type /Page object found");
  }
}

TEST(Chain, HybridFile) {
  // A classic table for readers before PDF 1.5, and /XRefStm for the compressed objects, which
  // the table lists as free.
  Writer w;
  w.Object(1, kCatalog);
  w.ObjectStream(5, {{2, kPages}, {3, kPage}});
  const size_t stm = w.XRefStream(6, "/Size 7");
  const size_t table = w.Size();
  w.Raw(Sprintf(
      "xref\n0 4\n0000000000 65535 f \n%010d 00000 n \n0000000000 00001 f \n0000000000 00001 f \n"
      "trailer\n<< /Size 7 /Root 1 0 R /XRefStm %d >>\n",
      w.Text().find("1 0 obj"), stm));
  w.StartXRef(table);
  const std::string doc = w.Text();

  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
  EXPECT_FALSE(context->XRefIsStream);
  EXPECT_EQ(context->FirstPageRef, "3 0 R");
  auto pages = ReadObject(*context, 2);
  ASSERT_TRUE(pages) << pages.error().Message();
  EXPECT_EQ(*pages, kPages);
}

TEST(Chain, NextObjectNumberIsTheLargestSize) {
  Writer w;
  Base(w);
  w.Object(9, "null");
  const size_t x0 = w.Table("/Size 10 /Root 1 0 R");
  w.StartXRef(x0);
  w.Object(3, kPage);
  const size_t x1 = w.Table(Sprintf("/Size 4 /Root 1 0 R /Prev %d", x0), false);
  w.StartXRef(x1);
  auto context = ParsePDF(View(w.Text()));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_EQ(context->TrailerSize, 4);
  EXPECT_EQ(context->NextObjNum, 10);
}

TEST(Chain, EncryptedDocumentsAreRefused) {
  Writer classic;
  Base(classic);
  classic.Object(4, "<< /Filter /Standard /V 2 /R 3 /O <00> /U <00> /P -4 >>");
  classic.StartXRef(classic.Table("/Size 5 /Root 1 0 R /Encrypt 4 0 R"));
  // The same, with the offset broken so that cross-reference repair reads it.
  std::string broken = classic.Text();
  const size_t number = broken.rfind("startxref\n") + 10;
  broken.replace(number, broken.find('\n', number) - number, "7");
  Writer stream;
  Base(stream);
  stream.Object(4, "<< /Filter /Standard >>");
  stream.StartXRef(stream.XRefStream(5, "/Size 6 /Root 1 0 R /Encrypt 4 0 R"));
  for (const std::string& doc : {classic.Text(), broken, stream.Text()}) {
    auto context = ParsePDF(View(doc));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().Message(), "encrypted PDF documents cannot be signed");
  }
}

TEST(Chain, CatalogWithoutPagesIsNeverGuessed) {
  Writer w;
  w.Object(1, "<< /Type /Catalog >>");
  w.Object(2, kPages);
  w.Object(3, kPage);
  w.StartXRef(w.Table("/Size 4 /Root 1 0 R"));
  auto context = ParsePDF(View(w.Text()));
  // The chain cannot give a first page; the repair search's fallback finds one, and the chain
  // stays.
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed);
  EXPECT_EQ(context->FirstPageObjNum, 3);
  auto pages = extractPagesRef(*context);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Message(), "catalog /Pages cannot be read: /Pages not found");

  PDFContext none;
  const std::string empty = "%PDF-1.4\n";
  none.Data = View(empty);
  none.RootObjNum = 1;
  auto missing = extractPagesRef(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "catalog /Pages cannot be read: object 1 not found");
}

TEST(Chain, RealToolOutput) {
  // qpdf writes the catalog and the pages into object streams behind a cross-reference stream.
  testing::TempDir dir;
  testing::WriteTestFile(dir / "in.pdf", Str(CreateSamplePDF("qpdf")));
  for (const char* mode : {"--object-streams=generate", "--linearize"}) {
    SCOPED_TRACE(mode);
    testing::SpawnOptions spawn;
    spawn.binary = "qpdf";
    spawn.args = {mode, (dir / "in.pdf").string(), (dir / "out.pdf").string()};
    testing::Process qpdf(spawn);
    ASSERT_TRUE(qpdf.Started()) << qpdf.StartError();
    ASSERT_EQ(qpdf.Wait(), 0);
    const std::string doc = testing::ReadTestFile(dir / "out.pdf");
    auto context = ParsePDF(View(doc));
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
    auto page = ReadObject(*context, context->FirstPageObjNum);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_NE(page->find("/MediaBox"), std::string::npos) << *page;
    EXPECT_FALSE(context->IDValue.empty());
  }
}

// --- Hostile documents: a clear error or cross-reference repair, never a crash, hang or huge
// allocation.

// A zlib stream of mebibytes MiB of zeros. After a full flush deflate starts afresh, so the
// blocks of one MiB of zeros are the same every time: one is made and repeated, and the trailer
// carries the Adler-32 of the whole.
std::string ZeroBomb(size_t mebibytes) {
  const std::string zeros(1 << 20, '\0');
  z_stream zs{};
  deflateInit(&zs, Z_BEST_COMPRESSION);
  auto run = [&](const std::string& in, int flush) {
    std::string out(deflateBound(&zs, in.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  std::string bomb = run(zeros, Z_FULL_FLUSH);
  const std::string block = run(zeros, Z_FULL_FLUSH);
  std::string end = run("", Z_FINISH);
  deflateEnd(&zs);
  for (size_t i = 2; i < mebibytes; ++i) bomb += block;
  bomb += block + end.substr(0, end.size() - 4);
  uLong adler = adler32(0, nullptr, 0);
  const uLong one = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()),
                            static_cast<uInt>(zeros.size()));
  for (size_t i = 0; i < mebibytes; ++i) adler = adler32_combine(adler, one, zeros.size());
  for (int shift = 24; shift >= 0; shift -= 8) bomb += static_cast<char>((adler >> shift) & 0xff);
  return bomb;
}

struct HostileCase {
  const char* name;
  std::string doc;
  std::string error;  // ParsePDF fails with this text; empty: it succeeds
  // The chain's problem when cross-reference repair served; empty: the chain was followed (from the
  // newest section the bytes hold, or with the page found by the repair search).
  std::string problem;
};

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases;
  {
    Writer w;
    Base(w);
    w.StartXRef(w.Table("/Size 4 /Root 1 0 R") + 100000);
    cases.push_back({"startxref past the end", w.Text(), "", ""});
  }
  {
    Writer w;
    Base(w);
    w.StartXRef(w.Table("/Size 4 /Root 1 0 R") - 5);
    cases.push_back({"startxref off by some bytes", w.Text(), "", ""});
  }
  {
    Writer w;
    Base(w);
    const size_t at = w.Size();
    w.Table(Sprintf("/Size 4 /Root 1 0 R /Prev %d", at + 0));
    w.StartXRef(at);
    cases.push_back({"cyclic /Prev", w.Text(), "",
                     Sprintf("cross-reference chain loops back to offset %d", at)});
  }
  {
    Writer w;
    Base(w);
    w.Table("/Size 4 /Root 1 0 R");
    // Two sections naming each other as /Prev (fixed-width numbers, so the offsets are known).
    const char* section = "xref\n0 0\ntrailer\n<< /Size 4 /Root 1 0 R /Prev %010d >>\n";
    const size_t x1 = w.Size(), x2 = x1 + Sprintf(section, 0).size();
    w.Raw(Sprintf(section, x2));
    w.Raw(Sprintf(section, x1));
    w.StartXRef(x1);
    cases.push_back({"two-section loop", w.Text(), "",
                     Sprintf("cross-reference chain loops back to offset %d", x1)});
  }
  {
    Writer w;
    Base(w);
    w.StartXRef(w.Table("/Size 4 /Root 1 0 R") + 0);
    std::string doc = w.Text();
    doc.replace(doc.find("1 3\n"), 4, "1 999999999\n");
    cases.push_back(
        {"table count beyond the document", doc, "",
         Sprintf("cross-reference table at offset %d is malformed", doc.find("xref\n"))});
  }
  {
    Writer w;
    Base(w);
    const size_t x = w.XRefStream(4, "/Size 5 /Root 1 0 R", true);
    w.StartXRef(x);
    std::string doc = w.Text();
    doc.replace(doc.find("/W [1 4 2]"), 10, "/W [1 99 2]");
    cases.push_back({"absurd /W", doc, "", "cross-reference stream 4: /W [1 99 2] is not valid"});
    std::string index = w.Text();
    index.replace(index.find("/Index ["), 8, "/Index [0 4000000000 ");
    cases.push_back({"/Index beyond /Size", index, "",
                     "cross-reference stream 4: /Index range 0 4000000000 beyond /Size 5"});
    std::string big = w.Text();
    big.replace(big.find("/Size 5"), 7, "/Size 8000000");
    big.replace(big.find("/Index ["), 8, "/Index [0 8000000 ");
    cases.push_back({"/Index beyond the data", big, "", "its /Index needs 56000028"});
    std::string size = w.Text();
    size.replace(size.find("/Size 5"), 7, "/Size 99999999999");
    cases.push_back({"absurd /Size", size, "", "cross-reference stream 4 has no valid /Size"});
  }
  {
    // An object stream of 1 GiB of zeros in 1 MiB of file, holding the catalog and the pages.
    Writer w;
    const std::string bomb = ZeroBomb(1024);
    w.Stream(10, "/Type /ObjStm /N 2 /First 8 /Filter /FlateDecode", bomb);
    // The cross-reference stream names 1 and 2 as compressed into object 10.
    std::string doc = w.Text();
    const size_t xref = doc.size();
    const auto row = &Writer::Row;
    std::string rows;
    rows = row(0, 0, 0) + row(2, 10, 0) + row(2, 10, 1) +
           row(1, static_cast<uint32_t>(doc.find("10 0 obj")), 0) +
           row(1, static_cast<uint32_t>(xref), 0);
    doc += Sprintf(
        "11 0 obj\n<< /Type /XRef /W [1 4 2] /Index [0 3 10 2] /Size 12 /Root 1 0 R "
        "/Length %d >>\nstream\n%s\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n",
        rows.size(), rows, xref);
    cases.push_back({"object stream bomb", doc, "findFirstPage: no /Type /Page object found", ""});
  }
  {
    // A catalog nested 100000 dictionaries deep.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<< /A ";
    Writer w;
    w.Object(1, "<< /Type /Catalog /Pages 2 0 R /Deep " + deep + " >>");
    w.Object(2, kPages);
    w.Object(3, kPage);
    w.StartXRef(w.Table("/Size 4 /Root 1 0 R"));
    cases.push_back({"nesting bomb", w.Text(), "", ""});
  }
  {
    Writer w;
    w.Object(1, kCatalog);
    w.Object(2, "<< /Type /Pages /Kids [2 0 R] /Count 1 >>");
    w.StartXRef(w.Table("/Size 3 /Root 1 0 R"));
    // The repair search's findFirstPage does not descend: it names the node.
    cases.push_back({"page tree cycle", w.Text(), "", ""});
  }
  {
    Writer w;
    Base(w);
    const std::string huge = "<< /Length 99999999999999 >>\nstream\nxx\nendstream";
    w.Object(4, huge);
    const size_t x = w.XRefStream(5, "/Size 6 /Root 1 0 R", true);
    w.StartXRef(x);
    std::string doc = w.Text();
    // The cross-reference stream's own /Length made huge: its data still ends at "endstream".
    const size_t len = doc.rfind("/Length ");
    doc.replace(len, doc.find(' ', len + 8) - len, "/Length 99999999999999");
    cases.push_back({"huge /Length", doc, "", ""});
  }
  {
    Writer w;
    Base(w);
    w.Raw("4 0 obj\n<< /Length 10 >>\nstream\nabc");
    cases.push_back(
        {"truncated inside a stream", w.Text(), "findStartXRef: startxref not found", ""});
  }
  return cases;
}

TEST(ParsePDF, HostileDocuments) {
  for (const auto& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    auto context = ParsePDF(View(c.doc));
    if (!c.error.empty()) {
      ASSERT_FALSE(context);
      EXPECT_EQ(context.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(context) << context.error().Message();
    if (c.problem.empty()) {
      EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
      continue;
    }
    EXPECT_FALSE(context->ChainFollowed);
    EXPECT_NE(context->ChainProblem.find(c.problem), std::string::npos) << context->ChainProblem;
    // Cross-reference repair still reads objects.
    EXPECT_TRUE(ReadObject(*context, context->RootObjNum));
  }
}

TEST(ZeroBomb, DecodesToWhatItClaims) {
  const std::string bomb = ZeroBomb(3);
  std::string out(3 << 20, 'x');
  uLongf size = out.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(bomb.data()), bomb.size()),
            Z_OK);
  EXPECT_EQ(size, 3u << 20);
  EXPECT_EQ(out, std::string(3 << 20, '\0'));
}

TEST(ParsePDF, ChainLengthIsBounded) {
  Writer w;
  Base(w);
  size_t prev = w.Table("/Size 4 /Root 1 0 R");
  for (int i = 0; i < 5; ++i) {
    w.Object(3, kPage);
    prev = w.Table(Sprintf("/Size 4 /Root 1 0 R /Prev %d", prev), false);
  }
  w.StartXRef(prev);
  ReaderLimits limits;
  auto full = ParsePDF(View(w.Text()), limits);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->ChainFollowed);
  limits.maxSections = 3;
  auto bounded = ParsePDF(View(w.Text()), limits);
  ASSERT_TRUE(bounded);
  EXPECT_FALSE(bounded->ChainFollowed);
  EXPECT_EQ(bounded->ChainProblem, "cross-reference chain longer than 3 sections");
}

TEST(ReadObject, ObjectStreamLimits) {
  Writer w;
  Base(w);
  w.ObjectStream(5, {{6, "(six)"}, {7, "[7]"}, {9, "(" + std::string(200, 'x') + ")"}});
  w.StartXRef(w.XRefStream(8, "/Size 10 /Root 1 0 R"));
  const std::string doc = w.Text();
  ReaderLimits limits;
  limits.maxObjectsInStream = 1;
  auto context = ParsePDF(View(doc), limits);
  ASSERT_TRUE(context) << context.error().Message();
  auto six = ReadObject(*context, 6);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().Message(), "object 6: object stream 5 holds 3 objects, more than 1");
  limits = {};
  limits.maxDecodedStream = 100;
  context = ParsePDF(View(doc), limits);
  ASSERT_TRUE(context) << context.error().Message();
  auto seven = ReadObject(*context, 7);
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().Message(),
            "object 7: object stream 5: stream of object 5 decodes to more than 100 bytes");
  context = ParsePDF(View(doc));
  ASSERT_TRUE(context);
  auto again = ReadObject(*context, 7);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "[7]");
}

// Streams each within maxDecodedStream still share one budget for the whole document: the
// smallest budget that reads an object of the first stream leaves nothing for the second.
TEST(ReadObject, StreamsShareOneDecodeBudget) {
  Writer w;
  Base(w);
  w.ObjectStream(5, {{6, "(six)"}});
  w.ObjectStream(10, {{11, "(" + std::string(300, 'y') + ")"}});
  w.StartXRef(w.XRefStream(8, "/Size 12 /Root 1 0 R"));
  const std::string doc = w.Text();
  auto readsSix = [&](size_t budget) {
    ReaderLimits limits;
    limits.maxDecodedTotal = budget;
    auto context = ParsePDF(View(doc), limits);
    return context && context->ChainFollowed && ReadObject(*context, 6).has_value();
  };
  size_t low = 0, high = 1 << 20;  // readsSix(high) holds, readsSix(low) does not
  ASSERT_TRUE(readsSix(high));
  ASSERT_FALSE(readsSix(low));
  while (high - low > 1) {
    const size_t mid = (low + high) / 2;
    (readsSix(mid) ? high : low) = mid;
  }
  ReaderLimits limits;
  limits.maxDecodedTotal = high;
  auto context = ParsePDF(View(doc), limits);
  ASSERT_TRUE(context);
  ASSERT_TRUE(ReadObject(*context, 6));
  auto eleven = ReadObject(*context, 11);
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().Message().find(
                Sprintf("streams of the document decode to more than %d bytes", high)),
            std::string::npos)
      << eleven.error().Message();
  // With the default budget both are read.
  context = ParsePDF(View(doc));
  ASSERT_TRUE(context);
  EXPECT_TRUE(ReadObject(*context, 11));
}

TEST(ParsePDF, OneCrossReferenceStreamNamedByManyHybridSections) {
  // Hundreds of tiny hybrid sections naming one stream of millions of entries as /XRefStm: the
  // stream is decoded once, not once per section (which would take minutes).
  Writer w;
  Base(w);
  const size_t x0 = w.Table("/Size 4 /Root 1 0 R");
  const size_t stream =
      w.Stream(4, "/Type /XRef /Size 8000004 /W [1 0 0] /Index [4 8000000] /Filter /FlateDecode",
               ZeroBomb(8));
  size_t prev = x0;
  for (int i = 0; i < 500; ++i) {
    const size_t at = w.Size();
    w.Raw(Sprintf("xref\n0 0\ntrailer\n<< /Size 4 /Root 1 0 R /XRefStm %d /Prev %d >>\n", stream,
                  prev));
    prev = at;
  }
  w.StartXRef(prev);
  auto context = ParsePDF(View(w.Text()));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
  EXPECT_EQ(context->FirstPageObjNum, 3);
  EXPECT_EQ(context->NextObjNum, 8000004);
}

// --- Damaged documents (testing/pdf/, make_corpus.sh there). ---

std::string Corpus(std::string_view name) {
  auto bytes = testing::CorpusFile(name);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? Str(*bytes) : std::string();
}

TEST(Damaged, APageTheTreeCannotReachKeepsTheChainsRootSizeAndIndex) {
  // The page lacks /Type, so the tree walk finds no page; the newest /Root and /Size stand in a
  // cross-reference stream after the last "trailer" keyword (whose /Size 6 and /Root 1 0 R are
  // the first revision's).
  const std::string doc = Corpus("chain_notype.pdf");
  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
  EXPECT_EQ(context->RootRef, "7 0 R");
  EXPECT_EQ(context->TrailerSize, 10);
  EXPECT_EQ(context->NextObjNum, 10);
  EXPECT_EQ(context->FirstPageRef, "3 0 R");
  auto page = ReadObject(*context, 3);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->find("/Annots [6 0 R]"), std::string::npos) << *page;
  auto pages = extractPagesRef(*context);
  ASSERT_TRUE(pages) << pages.error().Message();
  EXPECT_EQ(*pages, "8 0 R");
}

TEST(Damaged, InRepairTheNewestDefinitionWins) {
  // A broken /Prev: no chain; the page is defined twice, and object 9 stands past the last
  // trailer's /Size.
  Writer w;
  Base(w);
  const size_t x0 = w.Table("/Size 4 /Root 1 0 R");
  w.StartXRef(x0);
  w.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Annots [4 0 R] >>");
  w.Object(4, "<< /Type /Annot /Subtype /Link /Rect [0 0 1 1] >>");
  w.Object(9, "<< /Producer (an update without a table entry) >>");
  w.StartXRef(w.Table(Sprintf("/Size 5 /Root 1 0 R /Prev %d", x0 + 3), false));
  const std::string doc = w.Text();

  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_FALSE(context->ChainFollowed);
  EXPECT_EQ(context->NextObjNum, 10);
  auto page = ReadObject(*context, 3);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->find("/Annots [4 0 R]"), std::string::npos) << *page;
  auto framed = findObject(View(doc), 3);
  ASSERT_TRUE(framed);
  EXPECT_NE(framed->find("/Annots [4 0 R]"), std::string::npos) << *framed;

  // Every object offset of shifted.pdf is four bytes off; its page was redefined with a link.
  const std::string shifted = Corpus("shifted.pdf");
  auto fromShifted = ParsePDF(View(shifted));
  ASSERT_TRUE(fromShifted) << fromShifted.error().Message();
  EXPECT_FALSE(fromShifted->ChainFollowed);
  auto shiftedPage = ReadObject(*fromShifted, fromShifted->FirstPageObjNum);
  ASSERT_TRUE(shiftedPage) << shiftedPage.error().Message();
  EXPECT_NE(shiftedPage->find("/Annots [6 0 R]"), std::string::npos) << *shiftedPage;
}

TEST(Damaged, InRepairACrossReferenceStreamAfterTheLastTrailerNamesTheRoot) {
  // Every offset of stream_update_shifted.pdf is four bytes off, so no chain is read. Its last
  // update, a cross-reference stream, moved the catalog and the page tree to new objects; the
  // last "trailer" keyword is the first revision's.
  const std::string doc = Corpus("stream_update_shifted.pdf");
  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_FALSE(context->ChainFollowed);
  EXPECT_TRUE(context->XRefIsStream);
  EXPECT_EQ(context->RootRef, "7 0 R");
  EXPECT_EQ(context->RootObjNum, 7);
  EXPECT_EQ(context->TrailerSize, 11);
  EXPECT_EQ(context->NextObjNum, 11);
  EXPECT_EQ(context->FirstPageRef, "3 0 R");
  auto pages = extractPagesRef(*context);
  ASSERT_TRUE(pages) << pages.error().Message();
  EXPECT_EQ(*pages, "8 0 R");
  auto catalog = ReadObject(*context, context->RootObjNum);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_NE(catalog->find("/Fields [6 0 R]"), std::string::npos) << *catalog;

  auto last = ParseDictionary(std::string_view(doc).substr(doc.rfind("trailer") + 7));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(*last->Get("/Root"), "1 0 R");
}

TEST(Damaged, InRepairTheLaterOfTheLastTrailerAndTheLastXRefStreamServes) {
  // Each document's chain is broken by a /Prev that names no section.
  struct Case {
    std::string name;
    std::string doc;
    std::string root;
    bool stream = false;
    std::string id = "";
  };
  std::vector<Case> cases;
  {
    Writer w;
    Base(w);
    const size_t x0 = w.Table("/Size 4 /Root 1 0 R /ID [<aa> <aa>]");
    w.StartXRef(x0);
    w.Object(5, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    w.StartXRef(w.XRefStream(6, Sprintf("/Size 7 /Root 5 0 R /Prev %d /ID [<aa> <bb>]", x0 + 3)));
    cases.push_back({"a stream after the trailer", w.Text(), "5 0 R", true, "[<aa> <bb>]"});
  }
  {
    Writer w;
    Base(w);
    const size_t x0 = w.XRefStream(4, "/Size 5 /Root 1 0 R");
    w.StartXRef(x0);
    w.Object(6, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    w.StartXRef(w.Table(Sprintf("/Size 7 /Root 6 0 R /Prev %d", x0 + 3), false));
    cases.push_back({"a trailer after the stream", w.Text(), "6 0 R"});
  }
  {
    // The later stream names no root: the trailer's serves, as it did before.
    Writer w;
    Base(w);
    const size_t x0 = w.Table("/Size 4 /Root 1 0 R");
    w.StartXRef(x0);
    w.Object(5, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    w.StartXRef(w.XRefStream(6, Sprintf("/Size 7 /Prev %d", x0 + 3)));
    cases.push_back({"a later stream without /Root", w.Text(), "1 0 R"});
  }
  {
    // The later trailer names no root: the stream's serves.
    Writer w;
    Base(w);
    const size_t x0 = w.XRefStream(4, "/Size 5 /Root 1 0 R");
    w.StartXRef(x0);
    w.Object(6, "<< /Producer (an update) >>");
    w.StartXRef(w.Table(Sprintf("/Size 7 /Prev %d", x0 + 3), false));
    cases.push_back({"a later trailer without /Root", w.Text(), "1 0 R", true});
  }
  {
    // A cross-reference stream inside another stream's data (an embedded file, say) is none of
    // the document's.
    Writer w;
    Base(w);
    const size_t x0 = w.Table("/Size 5 /Root 1 0 R /Prev 99999");
    w.Stream(4, "/Type /EmbeddedFile",
             "9 0 obj\n<< /Type /XRef /Size 10 /Root 8 0 R /W [1 4 2] /Length 0 >>\nstream\n\n"
             "endstream\nendobj\n");
    w.StartXRef(x0);
    cases.push_back({"a stream inside stream data", w.Text(), "1 0 R"});
  }
  {
    // So is a "trailer" keyword inside an embedded file's data.
    Writer w;
    Base(w);
    const size_t x0 = w.Table("/Size 5 /Root 1 0 R /Prev 99999 /ID [<aa> <aa>]");
    w.Stream(4, "/Type /EmbeddedFile", "trailer\n<< /Size 9 /Root 8 0 R /ID [<cc> <cc>] >>\n");
    w.StartXRef(x0);
    cases.push_back({"a trailer inside stream data", w.Text(), "1 0 R", false, "[<aa> <aa>]"});
  }
  {
    // Or inside a content stream written after the last cross-reference stream: the stream
    // still serves.
    Writer w;
    Base(w);
    const size_t x0 = w.Table("/Size 4 /Root 1 0 R");
    w.StartXRef(x0);
    w.Object(5, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    const size_t x1 = w.XRefStream(6, "/Size 8 /Root 5 0 R /Prev 99999");
    w.Stream(7, "", "BT (trailer << /Size 8 /Root 1 0 R >>) Tj ET");
    w.StartXRef(x1);
    cases.push_back({"a trailer inside stream data after the stream", w.Text(), "5 0 R", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = ParsePDF(View(c.doc));
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_FALSE(context->ChainFollowed);
    EXPECT_EQ(context->RootRef, c.root);
    EXPECT_EQ(context->XRefIsStream, c.stream);
    EXPECT_EQ(context->IDValue, c.id);
  }

  // Neither names a root: the last trailer's error, as before.
  Writer w;
  Base(w);
  w.StartXRef(w.XRefStream(4, "/Size 5 /Prev 99999"));
  auto context = ParsePDF(View(w.Text()));
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().Message(), "parseTrailer: xref stream /Root: /Root not found");
}

TEST(Damaged, InRepairAnyEncryptedRevisionRefusesTheDocument) {
  // Each document's chain is broken by a /Prev that names no section. Only an older revision
  // names /Encrypt, as an editor that dropped it from its update's trailer leaves the file.
  const char* kEncrypt = "<< /Filter /Standard /V 2 /R 3 /O <00> /U <00> /P -4 >>";
  struct Case {
    std::string name;
    std::string doc;
    bool refused = true;
  };
  std::vector<Case> cases;
  {
    Writer w;
    Base(w);
    w.Object(4, kEncrypt);
    w.StartXRef(w.Table("/Size 5 /Root 1 0 R /Encrypt 4 0 R"));
    w.Object(5, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    w.StartXRef(w.Table("/Size 6 /Root 5 0 R /Prev 99999", false));
    cases.push_back({"an older trailer", w.Text()});
  }
  {
    Writer w;
    Base(w);
    w.Object(4, kEncrypt);
    w.StartXRef(w.XRefStream(5, "/Size 6 /Root 1 0 R /Encrypt 4 0 R"));
    w.Object(6, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    w.StartXRef(w.Table("/Size 7 /Root 6 0 R /Prev 99999", false));
    cases.push_back({"an older stream, then a trailer", w.Text()});
  }
  {
    Writer w;
    Base(w);
    w.Object(4, kEncrypt);
    w.StartXRef(w.Table("/Size 5 /Root 1 0 R /Encrypt 4 0 R"));
    w.Object(5, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    w.StartXRef(w.XRefStream(6, "/Size 7 /Root 5 0 R /Prev 99999"));
    cases.push_back({"an older trailer, then a stream", w.Text()});
  }
  {
    Writer w;
    Base(w);
    w.Object(4, kEncrypt);
    w.StartXRef(w.XRefStream(5, "/Size 6 /Root 1 0 R /Encrypt 4 0 R"));
    w.Object(6, "<< /Type /Catalog /Pages 2 0 R /Lang (tr) >>");
    w.StartXRef(w.XRefStream(7, "/Size 8 /Root 6 0 R /Prev 99999"));
    cases.push_back({"an older stream, then a stream", w.Text()});
  }
  {
    // Inside stream data (an embedded file) neither is the document's.
    Writer w;
    Base(w);
    const size_t x0 = w.Table("/Size 6 /Root 1 0 R /Prev 99999");
    w.Stream(4, "/Type /EmbeddedFile", "trailer\n<< /Size 6 /Root 1 0 R /Encrypt 9 0 R >>\n");
    w.Stream(5, "/Type /EmbeddedFile",
             "9 0 obj\n<< /Type /XRef /Size 10 /Root 1 0 R /Encrypt 8 0 R /W [1 4 2] /Length 0 "
             ">>\nstream\n\nendstream\nendobj\n");
    w.StartXRef(x0);
    cases.push_back({"a trailer and a stream inside stream data", w.Text(), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = ParsePDF(View(c.doc));
    if (c.refused) {
      EXPECT_EQ(context ? "read, root " + context->RootRef : context.error().Message(),
                "encrypted PDF documents cannot be signed");
      continue;
    }
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_FALSE(context->ChainFollowed);
    EXPECT_EQ(context->RootRef, "1 0 R");
  }
}

// The numbers RelistedObjects gives, each checked to point at its "n 0 obj".
std::vector<int64_t> RelistedNumbers(const PDFContext& context, const std::string& doc) {
  auto relisted = RelistedObjects(context);
  EXPECT_TRUE(relisted) << relisted.error().Message();
  std::vector<int64_t> numbers;
  if (!relisted) return numbers;
  for (const ObjectLocation& o : *relisted) {
    numbers.push_back(o.ObjNum);
    const std::string head = Sprintf("%d 0 obj", o.ObjNum);
    EXPECT_EQ(doc.substr(static_cast<size_t>(o.Offset), head.size()), head);
  }
  return numbers;
}

TEST(Damaged, WhatTheUpdateMustListAgain) {
  struct Case {
    const char* file;
    bool chain;
    std::vector<int64_t> relisted;  // the objects whose offsets the update's section repeats
  };
  const Case cases[] = {
      {"sample.pdf", true, {}},
      // A startxref three bytes off: the chain is read from the section it missed.
      {"startxref_off.pdf", true, {}},
      // Three wrong offsets in the table: those objects, where they really are.
      {"xref_offsets.pdf", true, {1, 6, 7}},
      // No chain at all: every object.
      {"shifted.pdf", false, {1, 2, 3, 4, 5, 6}},
      {"stream_update_shifted.pdf", false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string doc = Corpus(c.file);
    auto context = ParsePDF(View(doc));
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_EQ(context->ChainFollowed, c.chain) << context->ChainProblem;
    if (c.chain) {
      // The update's /Prev: a real cross-reference section.
      EXPECT_EQ(doc.substr(static_cast<size_t>(context->PrevXRefOffset), 5), "xref\n");
    }
    EXPECT_EQ(RelistedNumbers(*context, doc), c.relisted);
    for (int64_t n : c.relisted) {
      auto object = ReadObject(*context, n);
      EXPECT_TRUE(object) << n << ": " << object.error().Message();
    }
  }

  // Without the chain, objects inside object streams cannot be located: refused.
  Writer w;
  w.Object(1, kCatalog);
  w.Object(3, kPage);
  w.ObjectStream(5, {{2, kPages}});
  w.StartXRef(w.XRefStream(6, "/Size 7 /Root 1 0 R /Prev 99999"));
  auto context = ParsePDF(View(w.Text()));
  ASSERT_TRUE(context) << context.error().Message();
  ASSERT_FALSE(context->ChainFollowed);
  auto relisted = RelistedObjects(*context);
  ASSERT_FALSE(relisted);
  EXPECT_EQ(relisted.error().Message(),
            "the document's cross-reference data is damaged and some of its objects lie in "
            "object streams");
}

TEST(Damaged, AMissingOrFreeObjectReadsAsNull) {
  const std::string doc = Corpus("freed_acroform.pdf");
  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  ASSERT_TRUE(context->ChainFollowed) << context->ChainProblem;
  for (int64_t n : {6, 8, 5000}) {  // freed, past /Size, far past it
    SCOPED_TRACE(n);
    auto null = ReadObjectOrNull(*context, n);
    ASSERT_TRUE(null) << null.error().Message();
    EXPECT_EQ(*null, "null");
    auto object = ReadObject(*context, n);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().Message(), Sprintf("object %d not found", n));
  }
  auto widget = ReadObjectOrNull(*context, 7);
  ASSERT_TRUE(widget);
  EXPECT_NE(widget->find("/FT /Tx"), std::string::npos);
}

// --- Cross-reference repair: what the scan of a damaged file finds, under the caller's limits.

TEST(Repair, AnImpossibleSizeNumbersTheUpdateAfterTheHighestObject) {
  // startxref past the end. A /Size that is no count of objects a document can have (ISO
  // 32000-1 C.2 bounds the numbers by 8,388,607) leaves the chain unread (the table found there
  // says it) and is no number for the update; a possible one is read with the chain.
  struct Case {
    std::string size;
    int64_t next;  // the update's first number
    bool chain = false;
  };
  const Case cases[] = {
      {"9223372036854775807", 6},
      {"99999999999999999999", 6},
      {"8388609", 6},
      {"-4", 6},
      {"6", 6, true},
      {"3", 6, true},
      {"40", 40, true},
  };
  const std::string sample = Str(CreateSamplePDF("x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string doc = sample;
    doc.replace(doc.find("/Size 6"), 7, "/Size " + c.size);
    doc.replace(doc.rfind("startxref\n") + 10, 3, "99999");
    auto context = ParsePDF(View(doc));
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_EQ(context->ChainFollowed, c.chain) << context->ChainProblem;
    EXPECT_EQ(context->NextObjNum, c.next);
    EXPECT_EQ(context->RootRef, "1 0 R");
  }
  const std::string fixture = Corpus("size_impossible.pdf");
  auto context = ParsePDF(View(fixture));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_EQ(context->NextObjNum, 6);
}

TEST(Repair, ReadStreamDataHoldsTheCallersLimitsAndOneBudget) {
  // A /Prev that names no section: no chain. Two Flate streams of 300 bytes each.
  Writer w;
  Base(w);
  w.Stream(4, "/Filter /FlateDecode", orvane::testing::pdf::Deflate(std::string(300, 'a')));
  w.Stream(5, "/Filter /FlateDecode", orvane::testing::pdf::Deflate(std::string(300, 'b')));
  w.StartXRef(w.Table("/Size 6 /Root 1 0 R /Prev 99999"));
  const std::string doc = w.Text();

  struct Case {
    ReaderLimits limits;
    std::string first;   // what reading object 4 gives: its text, or the refusal
    std::string second;  // the same for object 5, read after it
  };
  const Case cases[] = {
      {{.maxDecodedStream = 299},
       "stream of object 4 decodes to more than 299 bytes",
       "stream of object 5 decodes to more than 299 bytes"},
      {{.maxDecodedTotal = 500},
       std::string(300, 'a'),
       "stream of object 5: the streams of the document decode to more than 500 bytes"},
      {{}, std::string(300, 'a'), std::string(300, 'b')},
  };
  for (const Case& c : cases) {
    auto context = ParsePDF(View(doc), c.limits);
    ASSERT_TRUE(context) << context.error().Message();
    ASSERT_FALSE(context->ChainFollowed);
    int n = 4;
    for (const std::string& want : {c.first, c.second}) {
      auto data = ReadStreamData(*context, n);
      EXPECT_EQ(data ? Str(*data) : data.error().Message(), want) << "object " << n;
      ++n;
    }
  }
}

// The PNG predictor's rows (ISO 32000-1 7.4.4.4) are what the stream's parameters say, up to
// 1 GiB each (2^24 columns of 32 colours at 16 bits), whatever the stream holds. On every road
// that decodes stream data a row longer than the stream may decode to is refused with that
// limit's text before anything is inflated, and the rows are charged to the reading's one
// budget while they live. On the cross-reference chain such a refusal refuses the document,
// however its section was found: repair, which reads around a malformed chain, does not read
// around the limits.
TEST(Predictor, RowsAreHeldToTheStreamLimitAndTheBudgetOnEveryRoad) {
  using orvane::testing::pdf::FlatePng;
  constexpr size_t kStreamLimit = 1 << 20;
  constexpr size_t kBudget = 2 << 20;
  const ReaderLimits limits{.maxDecodedStream = kStreamLimit, .maxDecodedTotal = kBudget};
  enum class Outcome { kReads, kStreamLimit, kBudget, kMalformed };
  struct Case {
    std::string name;
    int64_t columns;  // 0: one row as long as the stream's data
    int64_t colors;
    int64_t bpc;
    Outcome outcome;
  };
  const Case cases[] = {
      {"one row of the data", 0, 1, 8, Outcome::kReads},
      {"half-byte samples of two colours", 0, 2, 4, Outcome::kReads},
      {"a row of the stream limit, its rows past the budget", 1 << 20, 1, 8, Outcome::kBudget},
      {"a row past the stream limit", (1 << 20) + 1, 1, 8, Outcome::kStreamLimit},
      {"rows of 16 MiB", 1 << 24, 1, 8, Outcome::kStreamLimit},
      {"the largest parameters: rows of 1 GiB", 1 << 24, 32, 16, Outcome::kStreamLimit},
      // Parameters no stream may have are a malformed stream, not one past the limits.
      {"samples of 3 bits", 0, 1, 3, Outcome::kMalformed},
  };
  // What a road gives for a stream (object num) whose data is written with the case's
  // predictor: the decoded data read as that road reads it, or its error text.
  struct Road {
    std::string name;
    std::function<std::string(const Case&, int num, const std::string& wanted)> read;
    bool chain = false;  // the stream is the cross-reference chain's
  };
  auto encoder = [](const Case& c, const std::string& decoded) {
    // A row of 0 columns stands for one row as long as the data; with samples under 8 bits
    // that takes more columns than bytes.
    const int64_t columns =
        c.columns != 0 ? c.columns : static_cast<int64_t>(decoded.size()) * 8 / (c.colors * c.bpc);
    return FlatePng(columns, c.colors, c.bpc)(decoded);
  };
  auto parse = [&](const std::string& doc) { return ParsePDF(View(doc), limits); };
  // The chain's road: a cross-reference stream at the startxref offset, or off by a few bytes
  // (a writer that counted wrong), where the reader finds the section the bytes hold.
  auto chainRoad = [&](size_t startXRefOff) {
    return [&, startXRefOff](const Case& c, int num, const std::string&) -> std::string {
      Writer w;
      Base(w);
      w.StartXRef(w.XRefStreamWith(num, "/Size 6 /Root 1 0 R", [&](const std::string& d) {
        return encoder(c, d);
      }) + startXRefOff);
      auto context = parse(w.Text());
      if (!context) return context.error().Message();
      // A chain refused by the limits is not one that repair may read around.
      if (!context->ChainFollowed) return "read by cross-reference repair";
      auto page = ReadObject(*context, 3);
      return page ? *page : page.error().Message();
    };
  };
  // A document whose object num is a stream of wanted, written with the case's predictor,
  // read by read; or the parse's error text.
  auto inStream = [&](const Case& c, int num, const std::string& wanted,
                      const std::function<std::string(const PDFContext&)>& read) -> std::string {
    Writer w;
    Base(w);
    const auto encoded = encoder(c, wanted);
    w.Stream(num, encoded.entries, encoded.data);
    w.StartXRef(w.Table("/Size 6 /Root 1 0 R"));
    auto context = parse(w.Text());
    if (!context) return context.error().Message();
    return read(*context);
  };
  const Road roads[] = {
      {"cross-reference stream", chainRoad(0), true},
      {"cross-reference stream a startxref two bytes off names", chainRoad(2), true},
      {"object stream",
       [&](const Case& c, int num, const std::string&) -> std::string {
         Writer w;
         Base(w);
         w.ObjectStream(num, {{6, "(six)"}}, "",
                        [&](const std::string& d) { return encoder(c, d); });
         w.StartXRef(w.XRefStream(8, "/Size 9 /Root 1 0 R"));
         auto context = parse(w.Text());
         if (!context) return context.error().Message();
         auto six = ReadObject(*context, 6);
         return six ? *six : six.error().Message();
       }},
      {"ReadStreamData",
       [&](const Case& c, int num, const std::string& wanted) {
         return inStream(c, num, wanted, [&](const PDFContext& context) {
           auto data = ReadStreamData(context, num);
           return data ? Str(*data) : data.error().Message();
         });
       }},
      {"DigestStreamData",
       [&](const Case& c, int num, const std::string& wanted) {
         return inStream(c, num, wanted, [&](const PDFContext& context) -> std::string {
           auto digest = DigestStreamData(context, num, kStreamLimit);
           if (!digest) return digest.error().Message();
           // Nullopt: more than the length asked for, the limit of this road.
           if (!*digest)
             return Sprintf("stream of object %d decodes to more than %d bytes", num, kStreamLimit);
           auto whole = DigestOf(View(wanted));
           return whole && **digest == *whole ? wanted : "another digest";
         });
       }},
  };
  const std::string data = "DATA" + std::string(60, 'd') + "0123456789abcdef";
  for (const Road& road : roads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(road.name + ": " + c.name);
      const std::string got = road.read(c, 5, data);
      switch (c.outcome) {
        case Outcome::kReads:
          EXPECT_TRUE(got == data || got == kPage || got == "(six)") << got;
          break;
        case Outcome::kStreamLimit:
          EXPECT_NE(
              got.find(Sprintf("stream of object 5 decodes to more than %d bytes", kStreamLimit)),
              std::string::npos)
              << got;
          break;
        case Outcome::kBudget:
          EXPECT_NE(got.find(Sprintf("stream of object 5: the streams of the document decode "
                                     "to more than %d bytes",
                                     kBudget)),
                    std::string::npos)
              << got;
          break;
        case Outcome::kMalformed:
          // Repair reads around a chain it cannot follow; elsewhere the stream is refused.
          EXPECT_EQ(
              road.chain ? got : got.substr(got.rfind(": ") + 2),
              road.chain ? "read by cross-reference repair" : "unsupported predictor parameters");
          break;
      }
    }
  }
}

// The rows are the budget's only while the stream is decoded: a stream whose rows take most of
// the budget is read again and again.
TEST(Predictor, RowsAreGivenBackOnceTheStreamIsDecoded) {
  const std::string row(600 << 10, 'r');
  Writer w;
  Base(w);
  const auto encoded = orvane::testing::pdf::FlatePng(static_cast<int64_t>(row.size()))(row);
  w.Stream(4, encoded.entries, encoded.data);
  w.StartXRef(w.Table("/Size 5 /Root 1 0 R"));
  const ReaderLimits limits{.maxDecodedStream = 1 << 20, .maxDecodedTotal = 8 << 20};
  auto context = ParsePDF(View(w.Text()), limits);
  ASSERT_TRUE(context) << context.error().Message();
  // Each reading holds its rows (a few times 600 KiB) for a while and keeps its 600 KiB of data.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto data = ReadStreamData(*context, 4);
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(Str(*data), row);
  }
}

TEST(Repair, AnObjectTheTableLacksIsTakenFromTheScan) {
  // The table lists object 0 alone and startxref points past the end: the chain is read from
  // the one table there is, and every object comes from the scan, as viewers rebuild it.
  const std::string doc = Corpus("short_table.pdf");
  auto context = ParsePDF(View(doc));
  ASSERT_TRUE(context) << context.error().Message();
  EXPECT_EQ(context->RootRef, "1 0 R");
  EXPECT_EQ(context->FirstPageRef, "3 0 R");
  EXPECT_EQ(context->NextObjNum, 6);
  auto pages = extractPagesRef(*context);
  ASSERT_TRUE(pages) << pages.error().Message();
  EXPECT_EQ(*pages, "2 0 R");
  auto font = ReadObject(*context, 4);
  ASSERT_TRUE(font) << font.error().Message();
  EXPECT_NE(font->find("/Helvetica"), std::string::npos);
  EXPECT_TRUE(DefinesObject(*context, 5));
  auto content = ReadStreamData(*context, 5);
  ASSERT_TRUE(content) << content.error().Message();
  // The update lists every object the table lacks, where the scan found it.
  EXPECT_EQ(RelistedNumbers(*context, doc), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // An object the document does not define stays null.
  auto none = ReadObjectOrNull(*context, 9);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "null");
}

}  // namespace
}  // namespace orvane::pades
