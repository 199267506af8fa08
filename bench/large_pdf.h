#pragma once
// A large PDF for the benchmarks, written at run time.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/pades/sample.h"

namespace orvane::bench {

// The sample PDF and an update holding object 6, a stream of size - (what the rest takes)
// bytes of upper-case letters and digits (no keyword of the PDF syntax can appear in it),
// written in 1 MiB pieces.
inline bool WriteLargePdf(const std::filesystem::path& path, size_t size) {
  Bytes sample = pades::CreateSamplePDF("PAdES benchmark document");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(sample.data()),
            static_cast<std::streamsize>(sample.size()));
  // The stream's length is fixed first; the tail's length depends only on offsets' digits,
  // which fit in a fixed 10-digit form.
  const std::string head = "6 0 obj\n<< /Length 0000000000 >>\nstream\n";
  const std::string tailStart = "\nendstream\nendobj\n";
  const size_t tailSize =
      tailStart.size() + std::string("xref\n6 1\n0000000000 00000 n \n").size() +
      std::string("trailer\n<< /Size 7 /Root 1 0 R /Prev 0000000000 >>\n").size() +
      std::string("startxref\n0000000000\n%%EOF\n").size();
  size_t overhead = sample.size() + head.size() + tailSize;
  size_t length = size > overhead ? size - overhead : 1;
  int64_t objectOffset = static_cast<int64_t>(sample.size());
  out << fmt::format("6 0 obj\n<< /Length {:010d} >>\nstream\n", length);
  std::string chunk(1 << 20, 'A');
  for (size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] =
        (i % 64 == 63) ? '\n' : "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(i * 7 + i / 64) % 36];
  }
  for (size_t left = length; left > 0;) {
    size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << tailStart;
  int64_t xref = objectOffset + static_cast<int64_t>(head.size() + length + tailStart.size());
  // The sample's own table is at the offset after its "startxref".
  std::string_view text = AsText(sample);
  size_t sx = text.rfind("startxref\n");
  int64_t prev = std::stoll(std::string(text.substr(sx + 10)));
  out << fmt::format("xref\n6 1\n{:010d} 00000 n \n", objectOffset);
  out << fmt::format("trailer\n<< /Size 7 /Root 1 0 R /Prev {:010d} >>\n", prev);
  out << fmt::format("startxref\n{:010d}\n%%EOF\n", xref);
  return static_cast<bool>(out);
}

}  // namespace orvane::bench
