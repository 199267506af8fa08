/*
 * Builds a one-page PDF 1.4 in memory whose content stream draws the text in Helvetica 12, one
 * line for each piece between LFs. Objects 1 to 4 are constant and the stream comes last, so the
 * cross-reference offsets are fixed and only startxref follows the content's length.
 */
#include "internal/pades/sample.h"

#include <string>
#include <vector>

#include "internal/base/format.h"

namespace orvane::pades {

using base::Sprintf;

Bytes CreateSamplePDF(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', from)) {
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  // An empty text still gets one empty line, and a trailing LF adds none: "a\nb\n" gives two
  // lines.
  if (from < text.size() || lines.empty()) lines.push_back(text.substr(from));

  std::string content = "BT\n/F1 12 Tf\n50 750 Td\n14 TL\n";
  for (std::string_view line : lines) {
    std::string escaped;
    for (char c : line) {
      if (c == '(' || c == ')' || c == '\\') escaped += '\\';
      escaped += c;
    }
    content += Sprintf("(%s) Tj T*\n", escaped);
  }
  content += "ET";

  std::string pdf = "%PDF-1.4\n";
  pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  pdf += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  pdf +=
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]\n"
      "   /Contents 5 0 R /Resources << /Font << /F1 4 0 R >> >> >>\nendobj\n";
  pdf += "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n";
  pdf += Sprintf("5 0 obj\n<< /Length %d >>\nstream\n%s\nendstream\nendobj\n", content.size(),
                 content);
  const size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  // Each offset is the byte position of its "n 0 obj" header in the literals above, so changing
  // objects 1 to 4 shifts them.
  for (int offset : {9, 58, 115, 244, 314}) pdf += Sprintf("%010d 00000 n \n", offset);
  pdf += Sprintf("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", xref);
  return ToBytes(pdf);
}

}  // namespace orvane::pades
