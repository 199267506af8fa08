// The sample document: byte for byte, and as the reader reads it.
#include "internal/pades/sample.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/pades/reader.h"

namespace orvane::pades {
namespace {

using base::Sprintf;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(CreateSamplePDF, IsByteExact) {
  // The input "Hello (x) \" as its escaped line: each parenthesis and the backslash gets a
  // backslash in front.
  const std::string content = "BT\n/F1 12 Tf\n50 750 Td\n14 TL\n(Hello \\(x\\) \\\\) Tj T*\nET";
  std::string want =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]\n"
      "   /Contents 5 0 R /Resources << /Font << /F1 4 0 R >> >> >>\nendobj\n"
      "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
      "5 0 obj\n<< /Length " +
      std::to_string(content.size()) + " >>\nstream\n" + content +
      "\nendstream\nendobj\n"
      "xref\n0 6\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n"
      "0000000115 00000 n \n0000000244 00000 n \n0000000314 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n";
  // startxref is wherever the table begins, which moves with the content's length.
  want += std::to_string(want.find("xref\n0 6")) + "\n%%EOF\n";
  EXPECT_EQ(Str(CreateSamplePDF("Hello (x) \\")), want);
}

TEST(CreateSamplePDF, LinesAndOffsets) {
  struct Case {
    const char* text;
    const char* lines;  // the content between "14 TL\n" and "ET"
  };
  // An empty text and a lone LF each give one empty line, a trailing LF adds none, and a CR stays
  // inside its line.
  const std::vector<Case> cases = {
      {"", "() Tj T*\n"},
      {"one", "(one) Tj T*\n"},
      {"a\nb\n", "(a) Tj T*\n(b) Tj T*\n"},
      {"a\n\nb", "(a) Tj T*\n() Tj T*\n(b) Tj T*\n"},
      {"\n", "() Tj T*\n"},
      {"cr\r\nx", "(cr\r) Tj T*\n(x) Tj T*\n"},
      {"(\\)", "(\\(\\\\\\)) Tj T*\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string pdf = Str(CreateSamplePDF(c.text));
    EXPECT_NE(pdf.find(std::string("14 TL\n") + c.lines + "ET\nendstream"), std::string::npos);
    // The five headers sit at the same offsets whatever the text, since only the last object's
    // length varies.
    const int offsets[] = {9, 58, 115, 244, 314};
    for (int n = 1; n <= 5; ++n) {
      EXPECT_EQ(pdf.substr(offsets[n - 1], 8), Sprintf("%d 0 obj\n", n));
    }
    auto context = ParsePDF(AsBytes(pdf));
    ASSERT_TRUE(context) << context.error().Message();
    EXPECT_TRUE(context->ChainFollowed) << context->ChainProblem;
    // The reader's offsets must match where the table and startxref were written, and NextObjNum
    // must match /Size 6.
    EXPECT_EQ(context->PrevXRefOffset, static_cast<int64_t>(pdf.find("xref\n0 6")));
    EXPECT_EQ(context->StartXRefPos, static_cast<int64_t>(pdf.rfind("startxref")));
    EXPECT_EQ(context->RootRef, "1 0 R");
    EXPECT_EQ(context->FirstPageRef, "3 0 R");
    EXPECT_EQ(context->FirstPageObjNum, 3);
    EXPECT_EQ(context->TrailerSize, 6);
    EXPECT_EQ(context->NextObjNum, 6);
    EXPECT_FALSE(context->XRefIsStream);
    // The catalog's /Pages resolves to the single page tree node, object 2.
    auto pages = extractPagesRef(*context);
    ASSERT_TRUE(pages);
    EXPECT_EQ(*pages, "2 0 R");
  }
}

}  // namespace
}  // namespace orvane::pades
