#pragma once
// Writes PDF documents for tests and benchmarks section by section with the offsets right, so that
// a test can state the cross-reference layout it needs (classic tables, cross-reference streams
// with or without compression and predictors, object streams, hybrid files, chains of updates) and
// break exactly one thing in it.
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/format.h"

namespace orvane::testing::pdf {

inline std::string Deflate(const std::string& in) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            in.size(), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// Every row of width bytes with the PNG "Up" filter (type 2) in front; a last row cut short is
// left out. Rows wider than the input cost nothing, whatever their width.
inline std::string PngUp(const std::string& in, size_t width) {
  std::string out;
  for (size_t r = 0; width <= in.size() && r + width <= in.size(); r += width) {
    out += '\x02';
    for (size_t i = 0; i < width; ++i) {
      const char above = r >= width ? in[r - width + i] : '\0';
      out += static_cast<char>(in[r + i] - above);
    }
  }
  return out;
}

// How a stream's data is written: the dictionary entries of its filter and the encoded data, made
// from the decoded data.
struct Encoded {
  std::string entries;
  std::string data;
};
using Encoder = std::function<Encoded(const std::string& decoded)>;

inline Encoded Flate(const std::string& decoded) {
  return {"/Filter /FlateDecode", Deflate(decoded)};
}

// Flate over PNG Up rows (ISO 32000-1 7.4.4.4) with the given predictor parameters; a row is
// (colors * bitsPerComponent * columns + 7) / 8 bytes, and a last row cut short is left out.
inline Encoder FlatePng(int64_t columns, int64_t colors = 1, int64_t bitsPerComponent = 8) {
  return [=](const std::string& decoded) {
    const auto row = static_cast<size_t>((colors * bitsPerComponent * columns + 7) / 8);
    std::string parms = base::Sprintf("/Predictor 12 /Columns %d", columns);
    if (colors != 1) parms += base::Sprintf(" /Colors %d", colors);
    if (bitsPerComponent != 8) parms += base::Sprintf(" /BitsPerComponent %d", bitsPerComponent);
    return Encoded{"/Filter /FlateDecode /DecodeParms << " + parms + " >>",
                   Deflate(PngUp(decoded, row))};
  };
}

class Writer {
 public:
  explicit Writer(std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") : out_(std::move(header)) {}

  // "num gen obj\n<body>\nendobj\n"; the body is the value (and its stream part, if any).
  size_t Object(int num, const std::string& body, int gen = 0) {
    const size_t at = out_.size();
    out_ += base::Sprintf("%d %d obj\n%s\nendobj\n", num, gen, body);
    inUse_[num] = {at, gen};
    return at;
  }
  // A stream object with the given dictionary entries (without /Length) and data.
  size_t Stream(int num, const std::string& entries, const std::string& data) {
    return Object(num, base::Sprintf("<< %s /Length %d >>\nstream\n", entries, data.size()) + data +
                           "\nendstream");
  }
  // An object stream holding the objects given (number, value), Flate-compressed unless encode
  // says otherwise.
  size_t ObjectStream(int num, const std::vector<std::pair<int, std::string>>& objects,
                      const std::string& extra = "", const Encoder& encode = Flate) {
    std::string head, body;
    for (size_t i = 0; i < objects.size(); ++i) {
      head += base::Sprintf("%d %d ", objects[i].first, body.size());
      body += objects[i].second + "\n";
      compressed_[objects[i].first] = {num, static_cast<int>(i)};
    }
    const Encoded encoded = encode(head + body);
    return Stream(num,
                  base::Sprintf("/Type /ObjStm /N %d /First %d %s %s", objects.size(), head.size(),
                                encoded.entries, extra),
                  encoded.data);
  }

  // A classic table of the objects written since the last section, then the trailer.
  size_t Table(const std::string& trailerEntries, bool withFreeHead = true) {
    const size_t at = out_.size();
    out_ += "xref\n";
    std::map<int, std::pair<size_t, int>> rows(inUse_.begin(), inUse_.end());
    if (withFreeHead) out_ += "0 1\n0000000000 65535 f \n";
    for (auto it = rows.begin(); it != rows.end();) {
      auto end = it;
      int next = it->first;
      while (end != rows.end() && end->first == next) ++end, ++next;
      out_ += base::Sprintf("%d %d\n", it->first, next - it->first);
      for (; it != end; ++it) {
        out_ += base::Sprintf("%010d %05d n \n", it->second.first, it->second.second);
      }
    }
    out_ += base::Sprintf("trailer\n<< %s >>\n", trailerEntries);
    inUse_.clear();
    return at;
  }

  // A cross-reference stream (object num) of the objects written since the last section and the
  // objects put in object streams, itself included; /W [1 4 2], Flate with PNG Up predictors
  // unless plain.
  size_t XRefStream(int num, const std::string& entries, bool plain = false) {
    if (plain) {
      return XRefStreamWith(num, entries, [](const std::string& d) { return Encoded{"", d}; });
    }
    return XRefStreamWith(num, entries, FlatePng(7));
  }
  // The same with its data written as encode says.
  size_t XRefStreamWith(int num, const std::string& entries, const Encoder& encode) {
    const size_t at = out_.size();
    inUse_[num] = {at, 0};
    std::map<int, std::string> rows;
    for (const auto& [n, where] : inUse_) rows[n] = Row(1, where.first, where.second);
    for (const auto& [n, where] : compressed_) rows[n] = Row(2, where.first, where.second);
    std::string index, data;
    for (auto it = rows.begin(); it != rows.end();) {
      int first = it->first, next = first;
      for (; it != rows.end() && it->first == next; ++it, ++next) data += it->second;
      index += base::Sprintf("%d %d ", first, next - first);
    }
    std::string dict = base::Sprintf("/Type /XRef /W [1 4 2] /Index [%s] %s", index, entries);
    const Encoded encoded = encode(data);
    if (!encoded.entries.empty()) dict += " " + encoded.entries;
    Stream(num, dict, encoded.data);
    inUse_.clear();
    compressed_.clear();
    return at;
  }

  // One row of a cross-reference stream with /W [1 4 2].
  static std::string Row(int type, uint64_t f2, int f3) {
    std::string r(1, static_cast<char>(type));
    for (int s = 24; s >= 0; s -= 8) r += static_cast<char>((f2 >> s) & 0xff);
    r += static_cast<char>((f3 >> 8) & 0xff);
    r += static_cast<char>(f3 & 0xff);
    return r;
  }

  void StartXRef(size_t offset) { out_ += base::Sprintf("startxref\n%d\n%%%%EOF\n", offset); }
  // Raw bytes (a broken part, an appended update's header).
  void Raw(const std::string& text) { out_ += text; }
  size_t Size() const { return out_.size(); }
  const std::string& Text() const { return out_; }

 private:
  std::string out_;
  std::map<int, std::pair<size_t, int>> inUse_;    // number -> offset, generation
  std::map<int, std::pair<int, int>> compressed_;  // number -> stream, index
};

// A one-page document whose highest object, its /Info dictionary, is numbered size - 1, so that
// its /Size is size: a document at the end of the object numbers with a few objects only.
inline std::string DocumentOfSize(int64_t size) {
  Writer w;
  w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  w.Object(static_cast<int>(size - 1), "<< /Producer (hand) >>");
  w.StartXRef(w.Table(base::Sprintf("/Size %d /Root 1 0 R /Info %d 0 R", size, size - 1)));
  return w.Text();
}

// A one-page document with a content stream (object 4) whose cross-reference stream (object 5)
// is written as encode says: with PNG predictor rows as long as a test wants, say.
inline std::string DocumentWithXRefStream(const Encoder& encode) {
  Writer w;
  w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>");
  w.Stream(4, "", "BT /F1 12 Tf 50 750 Td (predictor) Tj ET");
  w.StartXRef(w.XRefStreamWith(5, "/Size 6 /Root 1 0 R", encode));
  return w.Text();
}

}  // namespace orvane::testing::pdf
