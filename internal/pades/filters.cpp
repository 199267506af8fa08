#include "internal/pades/filters.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/handle.h"
#include "internal/pades/lexer.h"

namespace orvane::pades {
namespace {

using base::Sprintf;

// zlib's output is taken in pieces of this size.
constexpr size_t kInflatePiece = 64 * 1024;

// A piece of decoded data for the next stage; false when no more is wanted.
using Stage = std::function<Result<bool>(std::string_view piece)>;

// RFC 1950 data inflated piece by piece into emit, until it ends, emit wants no more, or the
// data stops short (a truncated stream keeps what came, as viewers show it).
Result<void> Inflate(std::string_view in, int64_t num, const Stage& emit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Fail("zlib initialisation failed");
  const base::CHandle<z_stream, inflateEnd> end(&zs);
  std::vector<char> piece(kInflatePiece);
  size_t consumed = 0;
  for (;;) {
    const size_t inChunk = std::min<size_t>(in.size() - consumed, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(inChunk);
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    const int ret = inflate(&zs, Z_NO_FLUSH);
    consumed += inChunk - zs.avail_in;
    const size_t produced = piece.size() - zs.avail_out;
    if (produced > 0) {
      auto more = emit(std::string_view(piece.data(), produced));
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
    if (ret == Z_STREAM_END) return {};
    // With room for output, no progress means the input is used up: truncated data.
    if (ret == Z_BUF_ERROR || (produced == 0 && consumed == in.size())) return {};
    if (ret != Z_OK) {
      return Fail(Sprintf("stream of object %d: zlib: %s", num,
                          zs.msg != nullptr ? std::string(zs.msg) : Sprintf("error %d", ret)));
    }
  }
}

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The PNG predictors of 7.4.4.4: each row of the filtered data starts with its filter type
// byte. Rows are undone as they complete; a last row cut short is dropped.
class PngRows {
 public:
  // The row and the bytes per pixel the parameters give: up to 1 GiB a row, whatever the data.
  struct Shape {
    size_t row = 0;
    size_t bpp = 0;
  };
  // Nullopt for /Predictor 1 (none). Errors: the unsupported predictor and its parameters.
  static Result<std::optional<Shape>> ShapeOf(const Dictionary& parms, int64_t num) {
    auto intParam = [&](std::string_view key, int64_t fallback) {
      int64_t v = fallback;
      if (const std::string* t = parms.Get(key); t && !lex::ParseInt(*t, &v)) v = -1;
      return v;
    };
    const int64_t predictor = intParam("/Predictor", 1);
    if (predictor == 1) return std::optional<Shape>();
    if (predictor < 10 || predictor > 15) {
      return Fail(Sprintf("stream of object %d: unsupported /Predictor %d", num, predictor));
    }
    const int64_t columns = intParam("/Columns", 1), colors = intParam("/Colors", 1),
                  bpc = intParam("/BitsPerComponent", 8);
    if (columns < 1 || columns > (1 << 24) || colors < 1 || colors > 32 ||
        (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)) {
      return Fail(Sprintf("stream of object %d: unsupported predictor parameters", num));
    }
    return std::optional<Shape>(
        Shape{.row = static_cast<size_t>((colors * bpc * columns + 7) / 8),
              .bpp = static_cast<size_t>(std::max<int64_t>(1, colors * bpc / 8))});
  }
  // What the rows of a shape hold while they live: the row being filled with its type byte, the
  // row above, the row being undone, and the undone row handed on.
  static size_t HeldBytes(const Shape& shape) { return 4 * shape.row + 1; }

  PngRows(const Shape& shape, int64_t num)
      : row_(shape.row),
        bpp_(shape.bpp),
        num_(num),
        filtered_(shape.row + 1),
        prev_(shape.row, 0),
        cur_(shape.row, 0) {}

  // The rows that in completes, undone, appended to out.
  Result<void> Feed(std::string_view in, std::string& out) {
    while (!in.empty()) {
      const size_t take = std::min(in.size(), row_ + 1 - filled_);
      std::copy_n(in.data(), take, filtered_.data() + filled_);
      filled_ += take;
      in.remove_prefix(take);
      if (filled_ < row_ + 1) break;
      filled_ = 0;
      if (auto ok = UndoRow(); !ok) return ok;
      out.append(reinterpret_cast<const char*>(prev_.data()), row_);
    }
    return {};
  }

 private:
  // filtered_ (type byte and row) into prev_, the row above the next.
  Result<void> UndoRow() {
    const auto type = static_cast<unsigned char>(filtered_[0]);
    const auto* src = reinterpret_cast<const unsigned char*>(filtered_.data() + 1);
    for (size_t i = 0; i < row_; ++i) {
      const int x = src[i];
      const int a = i >= bpp_ ? cur_[i - bpp_] : 0;
      const int b = prev_[i];
      const int c = i >= bpp_ ? prev_[i - bpp_] : 0;
      int v = 0;
      switch (type) {
        case 0:
          v = x;
          break;
        case 1:
          v = x + a;
          break;
        case 2:
          v = x + b;
          break;
        case 3:
          v = x + (a + b) / 2;
          break;
        case 4:
          v = x + Paeth(a, b, c);
          break;
        default:
          return Fail(Sprintf("stream of object %d: unknown PNG row type %d", num_, type));
      }
      cur_[i] = static_cast<unsigned char>(v & 0xff);
    }
    std::swap(prev_, cur_);
    return {};
  }

  size_t row_;
  size_t bpp_;
  int64_t num_;
  std::vector<char> filtered_;  // the row being filled, type byte first
  size_t filled_ = 0;
  std::vector<unsigned char> prev_;  // the last row undone (zeros above the first)
  std::vector<unsigned char> cur_;
};

// A single filter name or its parameters (a one-element array stands for its element).
std::string_view OnlyItem(std::string_view value, size_t maxDepth, std::string* storage) {
  auto items = ParseArray(value, maxDepth);
  if (items && items->size() == 1) {
    *storage = (*items)[0];
    return *storage;
  }
  return value;
}

// Budget bytes a working buffer holds, given back when the hold ends.
class BudgetHold {
 public:
  explicit BudgetHold(ReaderBounds& bounds) : bounds_(bounds) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { bounds_.Give(held_); }

  // False, taking nothing, when fewer are left.
  bool Take(size_t n) {
    if (!bounds_.Take(n)) return false;
    held_ += n;
    return true;
  }

 private:
  ReaderBounds& bounds_;
  size_t held_ = 0;
};

std::unexpected<Error> BudgetSpent(const ReaderBounds& bounds, int64_t num) {
  return PastLimits(
      Sprintf("stream of object %d: the streams of the document decode to more than %d bytes", num,
              bounds.Limits().maxDecodedTotal));
}

}  // namespace

Result<DecodedPart> DecodeStreamTo(const StreamObject& stream, ReaderBounds& bounds, size_t want,
                                   const DecodedSink& sink) {
  const int64_t num = stream.num;
  const ReaderLimits& limits = bounds.Limits();
  DecodedPart part;
  const std::string* filter = stream.dict.Get("/Filter");
  if (!filter) {
    if (stream.data.size() > want) return part;
    if (!bounds.Take(stream.data.size())) return BudgetSpent(bounds, num);
    sink(stream.data);
    part.size = stream.data.size();
    part.complete = true;
    return part;
  }
  std::string filterStorage, parmsStorage;
  const std::string_view name = OnlyItem(*filter, limits.maxDepth, &filterStorage);
  if (name != "/FlateDecode") {
    return Fail(Sprintf("stream of object %d: unsupported filter %s", num, *filter));
  }
  std::optional<PngRows::Shape> shape;
  if (const std::string* parmsText = stream.dict.Get("/DecodeParms");
      parmsText && *parmsText != "null") {
    auto parms =
        ParseDictionary(OnlyItem(*parmsText, limits.maxDepth, &parmsStorage), limits.maxDepth);
    if (!parms) return Wrap(Sprintf("stream of object %d: /DecodeParms", num), parms.error());
    auto predictor = PngRows::ShapeOf(*parms, num);
    if (!predictor) return std::unexpected(predictor.error());
    shape = *predictor;
  }
  // The rows are as long as the parameters say, not as the data is: a few hundred bytes of a
  // document can ask for rows of 1 GiB. One row that alone decodes to more than is wanted ends
  // the decoding before anything is made, and the rows are the budget's while they live.
  BudgetHold hold(bounds);
  std::optional<PngRows> rows;
  if (shape) {
    if (shape->row > want) return part;
    if (!hold.Take(PngRows::HeldBytes(*shape))) return BudgetSpent(bounds, num);
    rows.emplace(*shape, num);
  }

  // Decoded bytes to the sink up to want; one byte more says the data goes on.
  bool over = false;
  auto deliver = [&](std::string_view piece) {
    const size_t room = want - part.size;
    if (piece.size() > room) {
      over = true;
      return false;
    }
    sink(piece);
    part.size += piece.size();
    return true;
  };
  std::string undone;
  auto ok = Inflate(stream.data, num, [&](std::string_view piece) -> Result<bool> {
    if (!bounds.Take(piece.size())) return BudgetSpent(bounds, num);
    if (!rows) return deliver(piece);
    undone.clear();
    if (auto fed = rows->Feed(piece, undone); !fed) return std::unexpected(fed.error());
    return deliver(undone);
  });
  if (!ok) return std::unexpected(ok.error());
  part.complete = !over;
  return part;
}

Result<std::string> DecodeStream(const StreamObject& stream, ReaderBounds& bounds) {
  const size_t max = bounds.Limits().maxDecodedStream;
  std::string out;
  auto part = DecodeStreamTo(stream, bounds, max, [&](std::string_view p) { out.append(p); });
  if (!part) return std::unexpected(part.error());
  if (!part->complete) {
    return PastLimits(
        Sprintf("stream of object %d decodes to more than %d bytes", stream.num, max));
  }
  return out;
}

}  // namespace orvane::pades
