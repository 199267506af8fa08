#include "internal/pades/reader.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/format.h"
#include "internal/pades/certification.h"
#include "internal/pades/lexer.h"
#include "internal/pades/syntax.h"

namespace orvane::pades {

namespace {

using base::Sprintf;

constexpr size_t npos = std::string_view::npos;

// The left-trim set of the value extractors.
bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII white space as a general-purpose trim and field split sees it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view TrimLeftLine(std::string_view s) {
  while (!s.empty() && IsLineSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first n white-space separated tokens of s.
std::vector<std::string_view> Fields(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < n) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string_view LeadingDigits(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && lex::IsDigit(s[i])) ++i;
  return s.substr(0, i);
}

// Decimal digits to an integer; the cause of the failure when they do not fit.
Result<int64_t> DigitsToInt(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Sprintf("%q: value out of range", digits));
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Fail(Sprintf("%q: invalid syntax", digits));
  }
  return v;
}

// "R" alone, or "R" followed by a byte that is no ASCII letter or digit ("R>>", "R/Info").
bool IsReferenceTail(std::string_view token) {
  return !token.empty() && token[0] == 'R' && (token.size() == 1 || !IsAlnum(token[1]));
}

// The unsigned integer that ends, after white space, just before *pos (and that no regular byte
// precedes); *pos moves to its first digit.
bool IntegerBefore(std::string_view doc, size_t* pos, int64_t* out) {
  size_t q = *pos;
  if (q == 0 || !lex::IsWhite(doc[q - 1])) return false;
  while (q > 0 && lex::IsWhite(doc[q - 1])) --q;
  const size_t end = q;
  while (q > 0 && end - q < 20 && lex::IsDigit(doc[q - 1])) --q;
  if (q == end || (q > 0 && lex::IsRegular(doc[q - 1]))) return false;
  if (!lex::ParseInt(doc.substr(q, end - q), out)) return false;
  *pos = q;
  return true;
}

// What the raw bytes hold of the document's trailers, outside every stream's data.
struct RawTrailers {
  // The last cross-reference stream (7.5.8): where its object header begins, and its
  // dictionary, which holds the trailer's entries of its section (7.5.8.2).
  struct XRefStream {
    size_t offset = 0;
    Dictionary dict;
  };
  std::optional<XRefStream> lastXRefStream;
  // The position of the last "trailer" keyword, or npos: a "trailer <<" in a content stream's
  // text or an embedded file is none of the document's.
  size_t lastTrailer = npos;
  // True when some trailer dictionary (after a "trailer" keyword) or cross-reference stream
  // dictionary names /Encrypt, whichever revision it belongs to.
  bool namesEncrypt = false;
};

// Finds keywords in the raw bytes while stepping over the data of every stream: a keyword
// inside a compressed content stream or an embedded file is no keyword of the document.
// A stream's data is taken to run for its direct /Length when that ends at "endstream", and to
// the next "endstream" otherwise (or to the document's end when there is none).
class RawScan {
 public:
  explicit RawScan(std::string_view doc) : doc_(doc) {}

  // The first occurrence of needle at or after from outside every stream's data, or npos.
  size_t Find(std::string_view needle, size_t from) {
    for (size_t p = doc_.find(needle, from); p != npos; p = doc_.find(needle, p)) {
      const auto* region = RegionAt(p);
      if (!region) return p;
      if (region->second >= doc_.size()) return npos;
      p = region->second;
    }
    return npos;
  }

  // The trailers, once the rest of the document is scanned for them; the scan keeps none.
  RawTrailers TakeTrailers() {
    while (scanned_ < doc_.size()) FindNextRegion();
    return std::move(trailers_);
  }

 private:
  using Region = std::pair<size_t, size_t>;  // [begin, end) of one stream's data

  // The stream data region holding pos, or nullptr.
  const Region* RegionAt(size_t pos) {
    while (scanned_ <= pos && scanned_ < doc_.size()) FindNextRegion();
    auto it = std::upper_bound(regions_.begin(), regions_.end(), pos,
                               [](size_t p, const Region& r) { return p < r.first; });
    if (it == regions_.begin()) return nullptr;
    --it;
    return pos < it->second ? &*it : nullptr;
  }

  void FindNextRegion() {
    const size_t s = doc_.find("stream", scanned_);
    // The bytes up to the keyword lie outside stream data ("trailer" cannot overlap "stream").
    // Each trailer's dictionary is cut from the bytes before the next keyword (or the next
    // "stream"), so that however many keywords they hold, no byte is lexed twice.
    const std::string_view gap = doc_.substr(scanned_, (s == npos ? doc_.size() : s) - scanned_);
    for (size_t t = gap.find("trailer"); t != npos;) {
      const size_t next = gap.find("trailer", t + 7);
      trailers_.lastTrailer = scanned_ + t;
      if (!trailers_.namesEncrypt) {
        auto dict = ParseDictionary(gap.substr(t + 7, next == npos ? npos : next - t - 7));
        trailers_.namesEncrypt = dict && dict->Get("/Encrypt") != nullptr;
      }
      t = next;
    }
    if (s == npos) {
      scanned_ = doc_.size();
      return;
    }
    scanned_ = s + 6;
    if (s >= 3 && doc_.substr(s - 3, 3) == "end") return;
    // The keyword follows the stream's dictionary and is followed by an end of line.
    size_t before = s;
    while (before > 0 && lex::IsWhite(doc_[before - 1])) --before;
    if (before < 2 || doc_.substr(before - 2, 2) != ">>") return;
    size_t data = s + 6;
    if (data < doc_.size() && doc_[data] == '\r') ++data;
    if (data < doc_.size() && doc_[data] == '\n') ++data;
    if (data == s + 6) return;

    size_t end = npos;
    const size_t floor = regions_.empty() ? 0 : regions_.back().second;
    size_t obj = doc_.substr(floor, s - floor).rfind("obj");
    if (obj != npos) {
      obj += floor;
      auto dict = ParseDictionary(doc_.substr(obj + 3, s - obj - 3));
      const std::string* length = dict ? dict->Get("/Length") : nullptr;
      int64_t n = 0;
      if (length && lex::ParseInt(*length, &n) && n >= 0 &&
          static_cast<uint64_t>(n) <= doc_.size() - data) {
        size_t after = data + static_cast<size_t>(n);
        while (after < doc_.size() && lex::IsWhite(doc_[after])) ++after;
        if (doc_.substr(after, 9) == "endstream") end = data + static_cast<size_t>(n);
      }
      const std::string* type = dict ? dict->Get("/Type") : nullptr;
      if (type && *type == "/XRef") {
        if (dict->Get("/Encrypt")) trailers_.namesEncrypt = true;
        size_t at = obj;
        int64_t gen = 0, num = 0;
        if (IntegerBefore(doc_, &at, &gen) && IntegerBefore(doc_, &at, &num)) {
          trailers_.lastXRefStream = RawTrailers::XRefStream{at, std::move(*dict)};
        } else {
          trailers_.lastXRefStream.reset();
        }
      }
    }
    if (end == npos) end = doc_.find("endstream", data);
    if (end == npos) end = doc_.size();
    regions_.push_back({data, end});
    scanned_ = std::max(end, s + 6);
  }

  std::string_view doc_;
  std::vector<Region> regions_;
  size_t scanned_ = 0;  // every region starting before this is known
  RawTrailers trailers_;
};

// The last "n 0 obj" for n, at the document's start or after a byte that is no digit, outside
// streams: an incremental update redefines an object further on, so the last definition is the
// newest.
size_t FindObjectHeader(RawScan& scan, std::string_view doc, int64_t objNum) {
  const std::string header = Sprintf("%d 0 obj", objNum);
  size_t found = npos;
  for (size_t p = scan.Find(header, 0); p != npos; p = scan.Find(header, p + 1)) {
    if (p == 0 || !lex::IsDigit(doc[p - 1])) found = p;
  }
  return found;
}

}  // namespace

// --- Every object the raw bytes define. ---

class RawIndex {
 public:
  struct Definition {
    size_t offset = 0;  // of the object number of its "n g obj" header
    int64_t gen = 0;
  };
  RawIndex(std::string_view doc, int64_t maxObjectNumber)
      : doc_(doc), maxObjectNumber_(maxObjectNumber) {}

  // The newest (last) definition of num outside stream data, or nullptr.
  const Definition* Find(int64_t num) {
    Scan();
    auto it = defs_.find(num);
    return it == defs_.end() ? nullptr : &it->second;
  }
  // In object-number order.
  const std::map<int64_t, Definition>& All() {
    Scan();
    return defs_;
  }
  int64_t Highest() {
    Scan();
    return defs_.empty() ? -1 : defs_.rbegin()->first;
  }
  // True when some object is an object stream, whose objects the raw bytes do not show.
  bool HoldsObjectStreams() {
    Scan();
    return objectStreams_;
  }
  const RawTrailers& Trailers() {
    Scan();
    return trailers_;
  }

 private:
  // One pass over the document, the first time anything is asked (copies of a context share
  // the index, so the pass runs once under the flag).
  void Scan() {
    std::call_once(once_, [this] {
      RawScan scan(doc_);
      for (size_t p = scan.Find("obj", 0); p != npos; p = scan.Find("obj", p + 3)) {
        if (p + 3 < doc_.size() && lex::IsRegular(doc_[p + 3])) continue;  // "object"
        size_t at = p;
        int64_t gen = 0, num = 0;
        if (!IntegerBefore(doc_, &at, &gen) || !IntegerBefore(doc_, &at, &num)) continue;
        if (num > maxObjectNumber_) continue;
        defs_[num] = {at, gen};
      }
      objectStreams_ = scan.Find("/ObjStm", 0) != npos;
      trailers_ = scan.TakeTrailers();
    });
  }

  std::string_view doc_;
  int64_t maxObjectNumber_;
  std::once_flag once_;
  std::map<int64_t, Definition> defs_;
  bool objectStreams_ = false;
  RawTrailers trailers_;
};

// --- The cross-reference chain. ---

// One object's location, packed: the index of a large document stays small.
struct IndexEntry {
  enum Type : uint8_t { kUnset = 0, kFree = 1, kInUse = 2, kCompressed = 3 };
  uint64_t type : 2 = kUnset;
  uint64_t aux : 22 = 0;    // generation (in use) or index in the object stream (compressed)
  uint64_t where : 40 = 0;  // byte offset (in use) or the object stream's number (compressed)
};
static_assert(sizeof(IndexEntry) == 8);

// A decoded object stream: its bytes and, for each object it holds, the number and the
// position of its value.
struct ObjectStream {
  std::string data;
  std::vector<std::pair<int64_t, size_t>> objects;
};

class XRefIndex {
 public:
  XRefIndex(std::string_view doc, const ReaderLimits& limits) : doc_(doc), limits_(limits) {}

  std::string_view Doc() const { return doc_; }
  const ReaderLimits& Limits() const { return limits_; }
  // What the document's streams may still decode to (ReaderLimits::maxDecodedTotal).
  size_t* DecodeBudget() { return &decodeBudget_; }

  IndexEntry Lookup(int64_t num) const {
    if (num < 0) return {};
    if (auto it = sparse_.find(num); it != sparse_.end()) return it->second;
    if (static_cast<uint64_t>(num) >= dense_.size()) return {};
    return dense_[static_cast<size_t>(num)];
  }
  // Records an entry unless a newer section already did.
  Result<void> Offer(int64_t num, IndexEntry entry) {
    if (num < 0 || num > limits_.maxObjectNumber) {
      return Fail(Sprintf("object number %d out of range", num));
    }
    ++offered_;
    highest_ = std::max(highest_, num);
    if (sparse_.contains(num)) return {};
    const auto n = static_cast<size_t>(num);
    // Numbers are stored densely while the table stays within a small multiple of the entries
    // seen, so a few entries with huge numbers cannot make a tiny document allocate megabytes.
    if (n >= dense_.size() && n < 2 * offered_ + 1024) dense_.resize(n + 1);
    if (n < dense_.size()) {
      if (dense_[n].type == IndexEntry::kUnset) dense_[n] = entry;
    } else {
      sparse_.emplace(num, entry);
    }
    return {};
  }
  int64_t HighestNumber() const { return highest_; }
  // f(number, entry) for each in-use entry (an object at a byte offset).
  template <class F>
  void ForEachInUse(F&& f) const {
    for (size_t n = 0; n < dense_.size(); ++n) {
      if (dense_[n].type == IndexEntry::kInUse) f(static_cast<int64_t>(n), dense_[n]);
    }
    for (const auto& [n, e] : sparse_) {
      if (e.type == IndexEntry::kInUse) f(n, e);
    }
  }
  // True the first time for a hybrid section's /XRefStm offset. Entries are kept from the
  // newest section that offers them, so a stream that several sections name adds nothing after
  // its first reading; reading it again would only cost its decoding once per section.
  bool FirstHybridRead(int64_t offset) { return hybridStreams_.insert(offset).second; }

  // The decoded object stream numbered num, from the cache or decoded now.
  Result<std::shared_ptr<const ObjectStream>> Stream(int64_t num);

 private:
  std::string_view doc_;
  ReaderLimits limits_;
  std::vector<IndexEntry> dense_;
  std::unordered_map<int64_t, IndexEntry> sparse_;  // numbers far past the dense part
  size_t decodeBudget_ = limits_.maxDecodedTotal;
  size_t offered_ = 0;
  int64_t highest_ = -1;
  std::unordered_set<int64_t> hybridStreams_;

  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<const ObjectStream>> cache_;
  size_t cachedBytes_ = 0;
};

namespace {

// "n g obj" at the offset, then its value. When expectNum is given the header must name it.
struct IndirectObject {
  int64_t num = 0;
  int64_t gen = 0;
  lex::Token value;
  lex::Lexer after;  // stands after the value
};

Result<IndirectObject> ReadIndirectAt(std::string_view doc, size_t offset, size_t maxDepth,
                                      std::optional<std::pair<int64_t, int64_t>> expect) {
  if (offset >= doc.size()) {
    return Fail(Sprintf("offset %d beyond file size %d", offset, doc.size()));
  }
  lex::Lexer lexer(doc, offset);
  auto num = lexer.Next();
  auto gen = num ? lexer.Next() : num;
  auto obj = gen ? lexer.Next() : gen;
  IndirectObject out{0, 0, {}, lexer};
  if (!obj || num->kind != lex::Kind::Integer || gen->kind != lex::Kind::Integer ||
      obj->kind != lex::Kind::Keyword || obj->Text(doc) != "obj" ||
      !lex::ParseInt(num->Text(doc), &out.num) || !lex::ParseInt(gen->Text(doc), &out.gen) ||
      (expect && (out.num != expect->first || out.gen != expect->second))) {
    if (expect) {
      return Fail(Sprintf("no \"%d %d obj\" at offset %d", expect->first, expect->second, offset));
    }
    return Fail(Sprintf("no object header at offset %d", offset));
  }
  auto value = lex::ReadValue(lexer, maxDepth);
  if (!value) {
    return Wrap(Sprintf("object %d at offset %d", out.num, offset), value.error());
  }
  out.value = *value;
  out.after = lexer;
  return out;
}

// True when "num gen obj" stands at the offset.
bool HeaderAt(std::string_view doc, uint64_t offset, int64_t num, int64_t gen) {
  if (offset >= doc.size()) return false;
  lex::Lexer lexer(doc, static_cast<size_t>(offset));
  auto n = lexer.Next();
  auto g = n ? lexer.Next() : n;
  auto obj = g ? lexer.Next() : g;
  int64_t a = 0, b = 0;
  return obj && n->kind == lex::Kind::Integer && g->kind == lex::Kind::Integer &&
         obj->kind == lex::Kind::Keyword && obj->Text(doc) == "obj" &&
         lex::ParseInt(n->Text(doc), &a) && lex::ParseInt(g->Text(doc), &b) && a == num && b == gen;
}

// A stream object's dictionary and its raw (still encoded) data.
struct StreamObject {
  int64_t num = 0;
  Dictionary dict;
  std::string_view data;
};

Result<StreamObject> ReadStreamAt(std::string_view doc, size_t offset, const ReaderLimits& limits,
                                  std::optional<std::pair<int64_t, int64_t>> expect,
                                  const XRefIndex* lengths) {
  auto object = ReadIndirectAt(doc, offset, limits.maxDepth, expect);
  if (!object) return std::unexpected(object.error());
  const int64_t num = object->num;
  if (object->value.kind != lex::Kind::DictOpen)
    return Fail(Sprintf("object %d is no stream", num));
  auto dict = ParseDictionary(object->value.Text(doc), limits.maxDepth);
  if (!dict) return Wrap(Sprintf("object %d", num), dict.error());
  auto keyword = object->after.Next();
  if (!keyword || keyword->kind != lex::Kind::Keyword || keyword->Text(doc) != "stream") {
    return Fail(Sprintf("object %d is no stream", num));
  }
  // 7.3.8.1: "stream" is followed by CR LF or LF (a lone CR tolerated).
  size_t begin = keyword->end;
  if (begin < doc.size() && doc[begin] == '\r') ++begin;
  if (begin < doc.size() && doc[begin] == '\n') ++begin;

  // /Length, direct or (once the chain is known) an indirect integer object in the file body.
  std::optional<int64_t> length;
  if (const std::string* text = dict->Get("/Length")) {
    int64_t n = 0;
    if (lex::ParseInt(*text, &n)) {
      length = n;
    } else if (auto ref = ParseReference(*text); ref && lengths) {
      const IndexEntry e = lengths->Lookup(ref->Num);
      if (e.type == IndexEntry::kInUse) {
        auto lengthObject = ReadIndirectAt(doc, e.where, limits.maxDepth,
                                           std::pair<int64_t, int64_t>{ref->Num, e.aux});
        if (lengthObject && lex::ParseInt(lengthObject->value.Text(doc), &n)) length = n;
      }
    }
  }
  size_t end = npos;
  if (length && *length >= 0 && static_cast<uint64_t>(*length) <= doc.size() - begin) {
    size_t after = begin + static_cast<size_t>(*length);
    while (after < doc.size() && lex::IsWhite(doc[after])) ++after;
    if (doc.substr(after, 9) == "endstream") end = begin + static_cast<size_t>(*length);
  }
  if (end == npos) {
    // A wrong /Length: the data runs to "endstream", less the end of line before it.
    end = doc.find("endstream", begin);
    if (end == npos) return Fail(Sprintf("stream of object %d has no endstream", num));
    if (end > begin && doc[end - 1] == '\n') --end;
    if (end > begin && doc[end - 1] == '\r') --end;
  }
  return StreamObject{num, std::move(*dict), doc.substr(begin, end - begin)};
}

Result<std::string> Inflate(std::string_view in, size_t maxOut, int64_t num) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Fail("zlib initialisation failed");
  std::string out;
  size_t used = 0;
  size_t consumed = 0;
  int ret = Z_OK;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > maxOut) break;
      out.resize(std::min(std::max<size_t>(out.size() * 2, 64 * 1024), maxOut + 1));
    }
    const size_t inChunk = std::min<size_t>(in.size() - consumed, 1u << 30);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(inChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
    const uInt availOut = zs.avail_out;
    ret = inflate(&zs, Z_NO_FLUSH);
    consumed += inChunk - zs.avail_in;
    used += availOut - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret == Z_BUF_ERROR && consumed == in.size()) break;  // truncated data: keep what came
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
  }
  const std::string message = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (used > maxOut) {
    return Fail(Sprintf("stream of object %d decodes to more than %d bytes", num, maxOut));
  }
  if (ret != Z_STREAM_END && ret != Z_BUF_ERROR && ret != Z_OK) {
    return Fail(Sprintf("stream of object %d: zlib: %s", num,
                        message.empty() ? Sprintf("error %d", ret) : message));
  }
  out.resize(used);
  return out;
}

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The PNG predictors of 7.4.4.4 (each row starts with its filter type byte).
Result<std::string> UndoPredictor(const std::string& in, const Dictionary& parms, int64_t num) {
  auto intParam = [&](std::string_view key, int64_t fallback) {
    int64_t v = fallback;
    if (const std::string* t = parms.Get(key); t && !lex::ParseInt(*t, &v)) v = -1;
    return v;
  };
  const int64_t predictor = intParam("/Predictor", 1);
  if (predictor == 1) return in;
  if (predictor < 10 || predictor > 15) {
    return Fail(Sprintf("stream of object %d: unsupported /Predictor %d", num, predictor));
  }
  const int64_t columns = intParam("/Columns", 1), colors = intParam("/Colors", 1),
                bpc = intParam("/BitsPerComponent", 8);
  if (columns < 1 || columns > (1 << 24) || colors < 1 || colors > 32 ||
      (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)) {
    return Fail(Sprintf("stream of object %d: unsupported predictor parameters", num));
  }
  const size_t row = static_cast<size_t>((colors * bpc * columns + 7) / 8);
  const size_t bpp = static_cast<size_t>(std::max<int64_t>(1, colors * bpc / 8));
  const size_t rows = in.size() / (row + 1);
  std::string out(rows * row, '\0');
  for (size_t r = 0; r < rows; ++r) {
    const auto type = static_cast<unsigned char>(in[r * (row + 1)]);
    const char* src = in.data() + r * (row + 1) + 1;
    unsigned char* cur = reinterpret_cast<unsigned char*>(out.data() + r * row);
    const unsigned char* up = r > 0 ? cur - row : nullptr;
    for (size_t i = 0; i < row; ++i) {
      const int x = static_cast<unsigned char>(src[i]);
      const int a = i >= bpp ? cur[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= bpp ? up[i - bpp] : 0;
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
          return Fail(Sprintf("stream of object %d: unknown PNG row type %d", num, type));
      }
      cur[i] = static_cast<unsigned char>(v & 0xff);
    }
  }
  return out;
}

// A single filter name and its parameters (a one-element array stands for its element).
std::string_view OnlyItem(std::string_view value, size_t maxDepth, std::string* storage) {
  auto items = ParseArray(value, maxDepth);
  if (items && items->size() == 1) {
    *storage = (*items)[0];
    return *storage;
  }
  return value;
}

// budget: what the document's streams may still decode to, all together; lowered by what
// this one decodes to, so that many streams each within maxDecodedStream cannot add up to an
// unbounded amount of work.
Result<std::string> DecodeStream(const StreamObject& stream, const ReaderLimits& limits,
                                 size_t* budget) {
  const int64_t num = stream.num;
  auto charged = [&](Result<std::string> data) -> Result<std::string> {
    if (!data) return data;
    if (data->size() > *budget) {
      return Fail(
          Sprintf("streams of the document decode to more than %d bytes", limits.maxDecodedTotal));
    }
    *budget -= data->size();
    return data;
  };
  const std::string* filter = stream.dict.Get("/Filter");
  if (!filter) {
    if (stream.data.size() > limits.maxDecodedStream) {
      return Fail(Sprintf("stream of object %d decodes to more than %d bytes", num,
                          limits.maxDecodedStream));
    }
    return charged(std::string(stream.data));
  }
  std::string filterStorage, parmsStorage;
  const std::string_view name = OnlyItem(*filter, limits.maxDepth, &filterStorage);
  if (name != "/FlateDecode") {
    return Fail(Sprintf("stream of object %d: unsupported filter %s", num, *filter));
  }
  if (*budget == 0) {
    return Fail(
        Sprintf("streams of the document decode to more than %d bytes", limits.maxDecodedTotal));
  }
  auto data = Inflate(stream.data, std::min(limits.maxDecodedStream, *budget), num);
  if (!data) return data;
  const std::string* parmsText = stream.dict.Get("/DecodeParms");
  if (!parmsText || *parmsText == "null") return charged(std::move(data));
  auto parms =
      ParseDictionary(OnlyItem(*parmsText, limits.maxDepth, &parmsStorage), limits.maxDepth);
  if (!parms) return Wrap(Sprintf("stream of object %d: /DecodeParms", num), parms.error());
  return charged(UndoPredictor(*data, *parms, num));
}

bool IntEntry(const Dictionary& dict, std::string_view key, int64_t* out) {
  const std::string* text = dict.Get(key);
  return text && lex::ParseInt(*text, out);
}

// One section of the chain: its trailer (or stream) dictionary and where the next older one is.
struct Section {
  Dictionary trailer;
  bool isStream = false;
};

// The entries of a cross-reference stream (7.5.8). When hybrid, they stand behind the classic
// table of the same section (its free entries excepted, which the caller offers afterwards).
Result<Dictionary> ReadXRefStream(XRefIndex& index, size_t offset, int64_t* largestSize) {
  const std::string_view doc = index.Doc();
  const ReaderLimits& limits = index.Limits();
  auto stream = ReadStreamAt(doc, offset, limits, std::nullopt, nullptr);
  if (!stream) return std::unexpected(stream.error());
  const std::string* type = stream->dict.Get("/Type");
  if (!type || *type != "/XRef") {
    return Fail(
        Sprintf("object %d at offset %d is no cross-reference stream", stream->num, offset));
  }
  int64_t size = 0;
  if (!IntEntry(stream->dict, "/Size", &size) || size < 0 || size > limits.maxObjectNumber + 1) {
    return Fail(Sprintf("cross-reference stream %d has no valid /Size", stream->num));
  }
  *largestSize = std::max(*largestSize, size);

  const std::string* wText = stream->dict.Get("/W");
  auto w = wText ? ParseArray(*wText, limits.maxDepth) : Result<std::vector<std::string>>();
  int64_t widths[3] = {0, 0, 0};
  bool wOk = wText && w && w->size() == 3;
  for (size_t i = 0; wOk && i < 3; ++i) {
    wOk = lex::ParseInt((*w)[i], &widths[i]) && widths[i] >= 0 && widths[i] <= 8;
  }
  if (!wOk || widths[0] + widths[1] + widths[2] == 0) {
    return Fail(Sprintf("cross-reference stream %d: /W %s is not valid", stream->num,
                        wText ? *wText : std::string("missing")));
  }
  const auto rowWidth = static_cast<size_t>(widths[0] + widths[1] + widths[2]);

  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (const std::string* indexText = stream->dict.Get("/Index")) {
    auto items = ParseArray(*indexText, limits.maxDepth);
    if (!items || items->size() % 2 != 0) {
      return Fail(
          Sprintf("cross-reference stream %d: /Index %s is not valid", stream->num, *indexText));
    }
    for (size_t i = 0; i < items->size(); i += 2) {
      int64_t first = 0, count = 0;
      if (!lex::ParseInt((*items)[i], &first) || !lex::ParseInt((*items)[i + 1], &count) ||
          first < 0 || count < 0 || first > size || count > size - first) {
        return Fail(Sprintf("cross-reference stream %d: /Index range %s %s beyond /Size %d",
                            stream->num, (*items)[i], (*items)[i + 1], size));
      }
      ranges.emplace_back(first, count);
    }
  } else {
    ranges.emplace_back(0, size);
  }

  auto data = DecodeStream(*stream, limits, index.DecodeBudget());
  if (!data) return Wrap(Sprintf("cross-reference stream %d", stream->num), data.error());
  size_t rows = 0;
  for (const auto& [first, count] : ranges) rows += static_cast<size_t>(count);
  if (rows > data->size() / rowWidth) {
    return Fail(Sprintf("cross-reference stream %d holds %d bytes, its /Index needs %d",
                        stream->num, data->size(), rows * rowWidth));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data->data());
  auto field = [&](int64_t width, uint64_t fallback) {
    if (width == 0) return fallback;
    uint64_t v = 0;
    for (int64_t i = 0; i < width; ++i) v = v << 8 | *p++;
    return v;
  };
  for (const auto& [first, count] : ranges) {
    for (int64_t k = 0; k < count; ++k) {
      const uint64_t t = field(widths[0], 1);
      const uint64_t f2 = field(widths[1], 0);
      const uint64_t f3 = field(widths[2], 0);
      IndexEntry e;
      if (t == 0) {
        e.type = IndexEntry::kFree;
      } else if (t == 1 && f2 < (uint64_t{1} << 40) && f3 < (1u << 22)) {
        e.type = IndexEntry::kInUse;
        e.where = f2;
        e.aux = f3;
      } else if (t == 2 && f2 < (uint64_t{1} << 40) && f3 < (1u << 22)) {
        e.type = IndexEntry::kCompressed;
        e.where = f2;
        e.aux = f3;
      } else {
        continue;  // 7.5.8.3: other types are references to the null object
      }
      if (auto ok = index.Offer(first + k, e); !ok) return std::unexpected(ok.error());
    }
  }
  return std::move(stream->dict);
}

// A classic table (7.5.4) and its trailer (7.5.5); for a hybrid file also the stream its
// /XRefStm names (7.5.8.4).
Result<Section> ReadXRefTable(XRefIndex& index, size_t offset, int64_t* largestSize) {
  const std::string_view doc = index.Doc();
  const ReaderLimits& limits = index.Limits();
  lex::Lexer lexer(doc, offset);
  lexer.Next();  // "xref"
  std::vector<int64_t> freed;
  const auto malformed = [&] {
    return Fail(Sprintf("cross-reference table at offset %d is malformed", offset));
  };
  for (;;) {
    auto head = lexer.Next();
    if (!head) return malformed();
    if (head->kind == lex::Kind::Keyword && head->Text(doc) == "trailer") break;
    auto countToken = lexer.Next();
    int64_t first = 0, count = 0;
    if (head->kind != lex::Kind::Integer || !countToken || countToken->kind != lex::Kind::Integer ||
        !lex::ParseInt(head->Text(doc), &first) || !lex::ParseInt(countToken->Text(doc), &count) ||
        first < 0 || count < 0 ||
        count > limits.maxObjectNumber + 1 - std::min(first, limits.maxObjectNumber + 1)) {
      return malformed();
    }
    for (int64_t k = 0; k < count; ++k) {
      auto off = lexer.Next();
      auto gen = off ? lexer.Next() : off;
      auto kind = gen ? lexer.Next() : gen;
      int64_t o = 0, g = 0;
      if (!kind || off->kind != lex::Kind::Integer || gen->kind != lex::Kind::Integer ||
          !lex::ParseInt(off->Text(doc), &o) || !lex::ParseInt(gen->Text(doc), &g) || o < 0 ||
          g < 0 || o >= (int64_t{1} << 40) || g >= (1 << 22) || kind->kind != lex::Kind::Keyword ||
          (kind->Text(doc) != "n" && kind->Text(doc) != "f")) {
        return malformed();
      }
      if (kind->Text(doc) == "f") {
        freed.push_back(first + k);
        continue;
      }
      IndexEntry e;
      e.type = IndexEntry::kInUse;
      e.where = static_cast<uint64_t>(o);
      e.aux = static_cast<uint64_t>(g);
      if (auto ok = index.Offer(first + k, e); !ok) return std::unexpected(ok.error());
    }
  }
  auto trailer = lex::ReadDictionary(lexer, limits.maxDepth);
  if (!trailer) return Wrap(Sprintf("trailer at offset %d", offset), trailer.error());
  int64_t size = 0;
  if (IntEntry(*trailer, "/Size", &size)) {
    if (size < 0 || size > limits.maxObjectNumber + 1) {
      return Fail(Sprintf("trailer at offset %d: /Size %d out of range", offset, size));
    }
    *largestSize = std::max(*largestSize, size);
  }
  int64_t stm = 0;
  if (IntEntry(*trailer, "/XRefStm", &stm)) {
    if (stm < 0) return Fail(Sprintf("trailer at offset %d: invalid /XRefStm", offset));
    if (index.FirstHybridRead(stm)) {
      auto hybrid = ReadXRefStream(index, static_cast<size_t>(stm), largestSize);
      if (!hybrid) return Wrap("/XRefStm", hybrid.error());
    }
  }
  IndexEntry freeEntry;
  freeEntry.type = IndexEntry::kFree;
  for (int64_t n : freed) {
    if (auto ok = index.Offer(n, freeEntry); !ok) return std::unexpected(ok.error());
  }
  return Section{std::move(*trailer), false};
}

Result<Section> ReadSection(XRefIndex& index, int64_t offset, int64_t* largestSize) {
  const std::string_view doc = index.Doc();
  if (offset < 0 || static_cast<uint64_t>(offset) >= doc.size()) {
    return Fail(Sprintf("cross-reference offset %d beyond file size %d", offset, doc.size()));
  }
  lex::Lexer lexer(doc, static_cast<size_t>(offset));
  auto first = lexer.Next();
  if (first && first->kind == lex::Kind::Keyword && first->Text(doc) == "xref") {
    return ReadXRefTable(index, static_cast<size_t>(offset), largestSize);
  }
  auto dict = ReadXRefStream(index, static_cast<size_t>(offset), largestSize);
  if (!dict) return std::unexpected(dict.error());
  return Section{std::move(*dict), true};
}

// What the chain says of the document: the newest section's entries, the largest /Size.
struct Chain {
  std::shared_ptr<XRefIndex> index;
  Dictionary newest;
  bool newestIsStream = false;
  int64_t largestSize = 0;
  bool encrypted = false;
};

Result<Chain> FollowChain(std::string_view doc, int64_t startOffset, const ReaderLimits& limits) {
  Chain chain;
  chain.index = std::make_shared<XRefIndex>(doc, limits);
  std::unordered_set<int64_t> visited;
  std::optional<int64_t> offset = startOffset;
  while (offset) {
    if (!visited.insert(*offset).second) {
      return Fail(Sprintf("cross-reference chain loops back to offset %d", *offset));
    }
    if (visited.size() > limits.maxSections) {
      return Fail(Sprintf("cross-reference chain longer than %d sections", limits.maxSections));
    }
    auto section = ReadSection(*chain.index, *offset, &chain.largestSize);
    if (!section) return std::unexpected(section.error());
    if (visited.size() == 1) {
      chain.newest = section->trailer;
      chain.newestIsStream = section->isStream;
      // Nothing is read past the newest trailer of an encrypted document.
      if (chain.newest.Get("/Encrypt")) {
        chain.encrypted = true;
        return chain;
      }
    }
    offset.reset();
    if (const std::string* prev = section->trailer.Get("/Prev")) {
      int64_t p = 0;
      if (!lex::ParseInt(*prev, &p)) return Fail(Sprintf("invalid /Prev %s", *prev));
      offset = p;
    }
  }
  return chain;
}

// The value text of the object at the lexer's position in an object stream.
Result<std::string> ValueAt(std::string_view text, size_t pos, size_t maxDepth) {
  lex::Lexer lexer(text, pos);
  auto value = lex::ReadValue(lexer, maxDepth);
  if (!value) return std::unexpected(value.error());
  return std::string(value->Text(text));
}

}  // namespace

Result<std::shared_ptr<const ObjectStream>> XRefIndex::Stream(int64_t num) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(num); it != cache_.end()) return it->second;
  }
  const IndexEntry e = Lookup(num);
  if (e.type != IndexEntry::kInUse) return Fail(Sprintf("object stream %d not found", num));
  auto stream = ReadStreamAt(doc_, e.where, limits_, std::pair<int64_t, int64_t>{num, e.aux}, this);
  if (!stream) return Wrap(Sprintf("object stream %d", num), stream.error());
  const std::string* type = stream->dict.Get("/Type");
  int64_t n = 0, first = 0;
  if (!type || *type != "/ObjStm" || !IntEntry(stream->dict, "/N", &n) ||
      !IntEntry(stream->dict, "/First", &first) || n < 0 || first < 0) {
    return Fail(Sprintf("object %d is no valid object stream", num));
  }
  if (static_cast<uint64_t>(n) > limits_.maxObjectsInStream) {
    return Fail(Sprintf("object stream %d holds %d objects, more than %d", num, n,
                        limits_.maxObjectsInStream));
  }
  auto data = DecodeStream(*stream, limits_, &decodeBudget_);
  if (!data) return Wrap(Sprintf("object stream %d", num), data.error());
  if (static_cast<uint64_t>(first) > data->size()) {
    return Fail(
        Sprintf("object stream %d: /First %d beyond its %d bytes", num, first, data->size()));
  }
  auto decoded = std::make_shared<ObjectStream>();
  decoded->data = std::move(*data);
  const std::string_view all = decoded->data;
  lex::Lexer header(all.substr(0, static_cast<size_t>(first)));
  decoded->objects.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    auto objNum = header.Next();
    auto offset = objNum ? header.Next() : objNum;
    int64_t o = 0, p = 0;
    if (!offset || objNum->kind != lex::Kind::Integer || offset->kind != lex::Kind::Integer ||
        !lex::ParseInt(objNum->Text(all), &o) || !lex::ParseInt(offset->Text(all), &p) || p < 0 ||
        static_cast<uint64_t>(p) > all.size() - static_cast<size_t>(first)) {
      return Fail(Sprintf("object stream %d: header entry %d is not valid", num, i));
    }
    decoded->objects.emplace_back(o, static_cast<size_t>(first + p));
  }
  std::lock_guard lock(mu_);
  // The cache holds at most one stream's worth beyond the newest, whatever the document.
  if (cachedBytes_ + decoded->data.size() > limits_.maxDecodedStream) {
    cache_.clear();
    cachedBytes_ = 0;
  }
  cachedBytes_ += decoded->data.size();
  cache_[num] = decoded;
  return std::shared_ptr<const ObjectStream>(decoded);
}

namespace {

// Where the newest cross-reference section the bytes hold begins, looking back from the
// startxref keyword: the later of the last "xref" keyword of a classic table and the last
// object defined (a cross-reference stream is written last); nullopt when there is neither.
// The chain read from there decides whether it is one.
std::optional<int64_t> NewestSectionOffset(std::string_view doc, size_t before, RawIndex& raw) {
  std::optional<int64_t> best;
  for (size_t p = doc.rfind("xref", before); p != npos; p = p ? doc.rfind("xref", p - 1) : npos) {
    const bool startxref = p >= 5 && doc.substr(p - 5, 5) == "start";
    if (!startxref && (p == 0 || lex::IsWhite(doc[p - 1])) && p + 4 < doc.size() &&
        lex::IsWhite(doc[p + 4])) {
      best = static_cast<int64_t>(p);
      break;
    }
  }
  for (const auto& [num, def] : raw.All()) {
    if (def.offset < before && (!best || static_cast<int64_t>(def.offset) > *best)) {
      best = static_cast<int64_t>(def.offset);
    }
  }
  return best;
}

std::string RefText(int64_t num, int64_t gen) { return Sprintf("%d %d R", num, gen); }

// The catalog's /Pages as a reference: the dictionary's entry, or (where the catalog cannot be
// cut as a dictionary) the first "/Pages" reference in its text.
Result<ObjectRef> PagesOf(const PDFContext& context, size_t maxDepth) {
  auto catalog = ReadObject(context, context.RootObjNum);
  if (!catalog) return Wrap("catalog /Pages cannot be read", catalog.error());
  auto dict = ParseDictionary(*catalog, maxDepth);
  if (dict) {
    const std::string* pages = dict->Get("/Pages");
    if (!pages) return Wrap("catalog /Pages cannot be read", Error("/Pages not found"));
    auto ref = ParseReference(*pages);
    if (!ref) {
      return Wrap("catalog /Pages cannot be read",
                  Error(Sprintf("/Pages is no reference: %s", *pages)));
    }
    return *ref;
  }
  auto ref = extractRefValue(*catalog, "/Pages");
  if (!ref) return Wrap("catalog /Pages cannot be read", ref.error());
  const auto parsed = ParseReference(ref->Text);
  if (!parsed) return Wrap("catalog /Pages cannot be read", Error("invalid /Pages reference"));
  return *parsed;
}

// Down the page tree along the first kid of each node to the first /Type /Page.
Result<Reference> FirstPageByTree(const PDFContext& context, const ReaderLimits& limits) {
  auto pages = PagesOf(context, limits.maxDepth);
  if (!pages) return std::unexpected(pages.error());
  ObjectRef node = *pages;
  std::set<int64_t> visited;
  for (size_t level = 0; level <= limits.maxPageTreeDepth; ++level) {
    if (!visited.insert(node.Num).second) {
      return Fail(Sprintf("page tree loops back to object %d", node.Num));
    }
    auto text = ReadObject(context, node.Num);
    if (!text) return Wrap(Sprintf("page tree node %d", node.Num), text.error());
    auto dict = ParseDictionary(*text, limits.maxDepth);
    if (!dict) return Wrap(Sprintf("page tree node %d", node.Num), dict.error());
    const std::string* type = dict->Get("/Type");
    if (type && *type == "/Page") return Reference{RefText(node.Num, node.Gen), node.Num};
    const std::string* kids = dict->Get("/Kids");
    if (!kids) return Fail(Sprintf("page tree node %d has no /Kids and is no /Page", node.Num));
    std::string kidsText = *kids;
    if (auto ref = ParseReference(kidsText)) {
      auto indirect = ReadObject(context, ref->Num);
      if (!indirect) return Wrap(Sprintf("/Kids of page tree node %d", node.Num), indirect.error());
      kidsText = std::move(*indirect);
    }
    auto items = ParseArray(kidsText, limits.maxDepth);
    if (!items) return Wrap(Sprintf("/Kids of page tree node %d", node.Num), items.error());
    if (items->empty()) return Fail(Sprintf("page tree node %d has no kids", node.Num));
    auto kid = ParseReference(items->front());
    if (!kid) return Fail(Sprintf("first kid of page tree node %d is no reference", node.Num));
    node = *kid;
  }
  return Fail(Sprintf("page tree deeper than %d levels", limits.maxPageTreeDepth));
}

// /Size and /Root read from the text that starts at a "trailer" keyword, each at its first
// occurrence after it.
Result<TrailerInfo> TrailerEntries(std::string_view text) {
  auto size = extractIntValue(text, "/Size");
  if (!size) return Wrap("trailer /Size", size.error());
  auto root = extractRefValue(text, "/Root");
  if (!root) return Wrap("trailer /Root", root.error());
  return TrailerInfo{*size, root->Text, root->ObjNum};
}

// The newest trailer as the raw road sees it, and its /Size and /Root. Only a "trailer" keyword
// outside stream data counts: the text of a content stream or an embedded file may hold one.
// An update written as a cross-reference stream has no "trailer" keyword: its entries stand in
// the stream's dictionary (7.5.8.2). So the last such stream serves when it stands after the
// last "trailer" keyword (or that trailer gives no /Size and /Root) and names its own /Size and
// /Root. Otherwise: the text after the last "trailer" keyword, read as parseTrailer reads the
// text after its keyword, or without one the stream dictionary's window at the startxref offset,
// read by parseXRefStream; its dictionary when that can be cut.
struct RawTrailer {
  std::string_view text;
  bool isStream = false;
  std::optional<Dictionary> dict;
  Result<TrailerInfo> entries;
};

RawTrailer FindRawTrailer(BytesView document, int64_t xrefOffset, RawIndex& raw,
                          const ReaderLimits& limits) {
  const std::string_view doc = AsText(document);
  RawTrailer out;
  const RawTrailers& trailers = raw.Trailers();
  const size_t trailer = trailers.lastTrailer;
  out.entries = trailer == npos ? parseXRefStream(document) : TrailerEntries(doc.substr(trailer));
  if (const auto& stream = trailers.lastXRefStream;
      stream && (trailer == npos || stream->offset > trailer || !out.entries)) {
    int64_t size = 0;
    const std::string* rootText = stream->dict.Get("/Root");
    const ObjectRef root =
        rootText ? ParseReference(*rootText).value_or(ObjectRef{-1, 0}) : ObjectRef{-1, 0};
    if (IntEntry(stream->dict, "/Size", &size) && size >= 0 && size <= limits.maxObjectNumber + 1 &&
        root.Num >= 0) {
      out.isStream = true;
      out.dict = stream->dict;
      out.entries = TrailerInfo{size, RefText(root.Num, root.Gen), root.Num};
      return out;
    }
  }
  out.isStream = trailer == npos;
  if (trailer != npos) {
    out.text = doc.substr(trailer + 7);
  } else if (xrefOffset >= 0 && static_cast<uint64_t>(xrefOffset) < doc.size()) {
    out.text = doc.substr(static_cast<size_t>(xrefOffset), 4096);
  }
  std::string_view dictText = out.text;
  if (out.isStream) {
    const size_t obj = dictText.find("obj");
    dictText.remove_prefix(obj == npos ? dictText.size() : obj + 3);
  }
  if (auto dict = ParseDictionary(dictText, limits.maxDepth)) out.dict = std::move(*dict);
  return out;
}

void CarryInfoAndID(const Dictionary& trailer, PDFContext* context) {
  if (const std::string* info = trailer.Get("/Info")) context->InfoValue = *info;
  if (const std::string* id = trailer.Get("/ID")) context->IDValue = *id;
}

}  // namespace

static Result<PDFContext> ReadContext(BytesView document, const ReaderLimits& limits) {
  if (document.size() < 20) return Fail(Sprintf("PDF too small: %d bytes", document.size()));
  const std::string_view doc = AsText(document);
  if (doc.substr(0, 5) != "%PDF-") return Fail("not a valid PDF: missing %PDF- header");
  auto start = findStartXRef(document);
  if (!start) return Wrap("findStartXRef", start.error());

  PDFContext context;
  context.Data = document;
  context.StartXRefPos = start->Position;
  context.PrevXRefOffset = start->Offset;

  context.Raw = std::make_shared<RawIndex>(doc, limits.maxObjectNumber);

  auto chain = FollowChain(doc, start->Offset, limits);
  if (!chain) {
    // A startxref a few bytes off (a writer that counted wrong, bytes changed in front of the
    // table): the newest section the bytes hold stands in for it, so that the chain is read and
    // the update's /Prev names a real section.
    if (auto located = NewestSectionOffset(doc, static_cast<size_t>(start->Position), *context.Raw);
        located && *located != start->Offset) {
      if (auto again = FollowChain(doc, *located, limits)) {
        chain = std::move(again);
        context.PrevXRefOffset = *located;
      }
    }
  }
  std::string problem;
  if (chain) {
    if (chain->encrypted) return Fail("encrypted PDF documents cannot be signed");
    const Dictionary& newest = chain->newest;
    int64_t size = 0;
    const std::string* rootText = newest.Get("/Root");
    const ObjectRef root =
        rootText ? ParseReference(*rootText).value_or(ObjectRef{-1, 0}) : ObjectRef{-1, 0};
    if (!IntEntry(newest, "/Size", &size)) {
      problem = "the newest cross-reference section has no /Size";
    } else if (root.Num < 0) {
      problem = "the newest cross-reference section has no /Root reference";
    } else {
      PDFContext followed = context;
      followed.TrailerSize = size;
      followed.RootRef = RefText(root.Num, root.Gen);
      followed.RootObjNum = root.Num;
      followed.NextObjNum = std::max({chain->largestSize, size, chain->index->HighestNumber() + 1});
      followed.XRefIsStream = chain->newestIsStream;
      followed.ChainFollowed = true;
      followed.Index = chain->index;
      CarryInfoAndID(newest, &followed);
      auto page = FirstPageByTree(followed, limits);
      if (!page) {
        // The tree does not lead to a page (a page without /Type, a node that cannot be read):
        // only the page is searched for in the raw bytes. The chain's /Size, /Root and index
        // stay: the last "trailer" keyword may be older than a cross-reference stream after it.
        page = findFirstPage(document, followed.RootObjNum);
        if (!page) page = findFirstPageFallback(document);
        if (!page) return Wrap("findFirstPage", page.error());
      }
      followed.FirstPageRef = page->Text;
      followed.FirstPageObjNum = page->ObjNum;
      return followed;
    }
  } else {
    problem = chain.error().Message();
  }

  // The chain is broken: the raw search serves, as documents before cross-reference streams
  // were read by tools that never trusted the offsets.
  context.ChainProblem = std::move(problem);
  const RawTrailer raw = FindRawTrailer(document, start->Offset, *context.Raw, limits);
  // A document once encrypted stays so: every update's trailer repeats the /Encrypt of the one
  // before (7.5.6, 7.6.1). So whichever revision serves here, any trailer or cross-reference
  // stream dictionary that names /Encrypt refuses the document, as the newest one's does.
  if (context.Raw->Trailers().namesEncrypt ||
      (raw.dict ? raw.dict->Get("/Encrypt") != nullptr : raw.text.find("/Encrypt") != npos)) {
    return Fail("encrypted PDF documents cannot be signed");
  }
  const Result<TrailerInfo>& trailer = raw.entries;
  if (!trailer) return Wrap("parseTrailer", trailer.error());
  context.TrailerSize = trailer->Size;
  // Past every object the file defines: the last trailer may be older than objects written
  // after it, which an update must not overwrite.
  context.NextObjNum = std::max(trailer->Size, context.Raw->Highest() + 1);
  context.RootRef = trailer->RootRef;
  context.RootObjNum = trailer->RootObjNum;
  context.XRefIsStream = raw.isStream;
  if (raw.dict) CarryInfoAndID(*raw.dict, &context);
  auto page = findFirstPage(document, trailer->RootObjNum);
  if (!page) {
    page = findFirstPageFallback(document);
    if (!page) return Wrap("findFirstPage", page.error());
  }
  context.FirstPageRef = page->Text;
  context.FirstPageObjNum = page->ObjNum;
  return context;
}

namespace {

// The raw index of a context; a context not made by ParsePDF gets one of its own.
std::shared_ptr<RawIndex> RawOf(const PDFContext& context) {
  if (context.Raw) return context.Raw;
  return std::make_shared<RawIndex>(AsText(context.Data), ReaderLimits{}.maxObjectNumber);
}

// The newest raw definition's value; nullopt when the bytes define no such object. A value
// that cannot be cut gives the bytes between "obj" and "endobj".
Result<std::optional<std::string>> RawDefinition(const PDFContext& context, int64_t objNum,
                                                 size_t maxDepth) {
  const std::string_view doc = AsText(context.Data);
  const RawIndex::Definition* def = RawOf(context)->Find(objNum);
  if (def == nullptr) return std::nullopt;
  auto object =
      ReadIndirectAt(doc, def->offset, maxDepth, std::pair<int64_t, int64_t>{objNum, def->gen});
  if (object) return std::string(object->value.Text(doc));
  const size_t obj = doc.find("obj", def->offset);
  const size_t end = doc.find("endobj", obj);
  if (end == npos) return Fail(Sprintf("endobj not found for object %d", objNum));
  return std::string(TrimSpace(doc.substr(obj + 3, end - obj - 3)));
}

// The object's value text; nullopt when the document does not define it.
Result<std::optional<std::string>> LookUp(const PDFContext& context, int64_t objNum) {
  const std::string_view doc = AsText(context.Data);
  if (!context.Index) return RawDefinition(context, objNum, ReaderLimits{}.maxDepth);
  XRefIndex& index = *context.Index;
  const size_t maxDepth = index.Limits().maxDepth;
  const IndexEntry e = index.Lookup(objNum);
  if (e.type == IndexEntry::kInUse) {
    if (!HeaderAt(doc, e.where, objNum, e.aux)) {
      // The entry's offset is wrong: the object is where the bytes define it, as a reader
      // rebuilding the table finds it (RelistedObjects lists it there for the update).
      return RawDefinition(context, objNum, maxDepth);
    }
    auto object =
        ReadIndirectAt(doc, e.where, maxDepth, std::pair<int64_t, int64_t>{objNum, e.aux});
    if (!object) return Wrap(Sprintf("object %d", objNum), object.error());
    return std::string(object->value.Text(doc));
  }
  if (e.type != IndexEntry::kCompressed) return std::nullopt;  // free, or in no section
  auto stream = index.Stream(static_cast<int64_t>(e.where));
  if (!stream) return Wrap(Sprintf("object %d", objNum), stream.error());
  const auto& objects = (*stream)->objects;
  size_t at = e.aux;
  if (at >= objects.size() || objects[at].first != objNum) {
    // Some writers number the index differently; the stream's own header decides.
    auto it = std::find_if(objects.begin(), objects.end(),
                           [&](const auto& o) { return o.first == objNum; });
    if (it == objects.end()) {
      return Fail(Sprintf("object %d not found in object stream %d", objNum, e.where));
    }
    at = static_cast<size_t>(it - objects.begin());
  }
  auto value = ValueAt((*stream)->data, objects[at].second, maxDepth);
  if (!value) {
    return Wrap(Sprintf("object %d in object stream %d", objNum, e.where), value.error());
  }
  return std::move(*value);
}

}  // namespace

Result<std::string> ReadObject(const PDFContext& context, int64_t objNum) {
  auto value = LookUp(context, objNum);
  if (!value) return std::unexpected(value.error());
  if (!*value) return Fail(Sprintf("object %d not found", objNum));
  return std::move(**value);
}

Result<std::string> ReadObjectOrNull(const PDFContext& context, int64_t objNum) {
  auto value = LookUp(context, objNum);
  if (!value) return std::unexpected(value.error());
  return value->value_or("null");
}

bool DefinesObject(const PDFContext& context, int64_t objNum) {
  if (context.Index) {
    const IndexEntry e = context.Index->Lookup(objNum);
    if (e.type == IndexEntry::kCompressed) return true;
    if (e.type != IndexEntry::kInUse) return false;
    if (HeaderAt(AsText(context.Data), e.where, objNum, e.aux)) return true;
  }
  return RawOf(context)->Find(objNum) != nullptr;
}

Result<std::vector<ObjectLocation>> RelistedObjects(const PDFContext& context) {
  const std::shared_ptr<RawIndex> raw = RawOf(context);
  std::vector<ObjectLocation> out;
  if (!context.Index) {
    if (raw->HoldsObjectStreams()) {
      return Fail(
          "the document's cross-reference data is damaged and some of its objects lie in "
          "object streams");
    }
    for (const auto& [num, def] : raw->All()) {
      out.push_back({num, def.gen, static_cast<int64_t>(def.offset)});
    }
    return out;
  }
  const std::string_view doc = AsText(context.Data);
  context.Index->ForEachInUse([&](int64_t num, const IndexEntry& e) {
    if (HeaderAt(doc, e.where, num, e.aux)) return;
    const RawIndex::Definition* def = raw->Find(num);
    if (def != nullptr && def->offset != e.where) {
      out.push_back({num, def->gen, static_cast<int64_t>(def->offset)});
    }
  });
  std::sort(out.begin(), out.end(),
            [](const ObjectLocation& a, const ObjectLocation& b) { return a.ObjNum < b.ObjNum; });
  return out;
}

// --- The raw-byte reader. ---

Result<StartXRef> findStartXRef(BytesView document) {
  const std::string_view doc = AsText(document);
  const size_t windowStart = doc.size() > 1024 ? doc.size() - 1024 : 0;
  const std::string_view window = doc.substr(windowStart);
  const size_t keyword = window.rfind("startxref");
  if (keyword == npos) return Fail("startxref not found");
  const std::string_view digits = LeadingDigits(TrimSpace(window.substr(keyword + 9)));
  if (digits.empty()) return Fail("no offset after startxref");
  auto offset = DigitsToInt(digits);
  if (!offset) return Wrap("invalid startxref offset", offset.error());
  return StartXRef{static_cast<int64_t>(windowStart + keyword), *offset};
}

Result<TrailerInfo> parseTrailer(BytesView document) {
  const std::string_view doc = AsText(document);
  const size_t keyword = doc.rfind("trailer");
  if (keyword == npos) return parseXRefStream(document);
  return TrailerEntries(doc.substr(keyword));
}

Result<TrailerInfo> parseXRefStream(BytesView document) {
  auto start = findStartXRef(document);
  if (!start) return std::unexpected(start.error());
  const std::string_view doc = AsText(document);
  if (start->Offset < 0 || static_cast<uint64_t>(start->Offset) >= doc.size()) {
    return Fail(Sprintf("xref offset %d beyond file size %d", start->Offset, doc.size()));
  }
  const std::string_view window = doc.substr(static_cast<size_t>(start->Offset), 4096);
  auto size = extractIntValue(window, "/Size");
  if (!size) return Wrap("xref stream /Size", size.error());
  auto root = extractRefValue(window, "/Root");
  if (!root) return Wrap("xref stream /Root", root.error());
  return TrailerInfo{*size, root->Text, root->ObjNum};
}

Result<int64_t> extractIntValue(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == npos) return Fail(Sprintf("%s not found", key));
  const std::string_view digits = LeadingDigits(TrimLeftLine(text.substr(at + key.size(), 64)));
  if (digits.empty()) return Fail(Sprintf("no digits after %s", key));
  auto v = DigitsToInt(digits);
  if (!v) return Wrap(Sprintf("invalid number after %s", key), v.error());
  return v;
}

// The reference at the start of text by the rule of extractRefValue: three tokens, the third
// "R" (alone or before a delimiter). The message names what was found.
namespace {
std::optional<std::pair<std::string_view, std::string_view>> ReferenceTokens(
    std::string_view text) {
  const auto tokens = Fields(text, 3);
  if (tokens.size() < 3 || !IsReferenceTail(tokens[2])) return std::nullopt;
  return std::pair{tokens[0], tokens[1]};
}
}  // namespace

Result<Reference> extractRefValue(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == npos) return Fail(Sprintf("%s not found", key));
  const std::string_view rest = TrimLeftLine(text.substr(at + key.size(), 64));
  const auto tokens = ReferenceTokens(rest);
  if (!tokens) {
    return Fail(Sprintf("expected indirect reference after %s, got: %s", key, rest.substr(0, 20)));
  }
  auto num = DigitsToInt(tokens->first);
  if (!num) return Wrap("invalid object number", num.error());
  return Reference{Sprintf("%s %s R", tokens->first, tokens->second), *num};
}

Result<std::string> findObject(BytesView document, int64_t objNum) {
  const std::string_view doc = AsText(document);
  RawScan scan(doc);
  const size_t begin = FindObjectHeader(scan, doc, objNum);
  if (begin == npos) return Fail(Sprintf("object %d not found", objNum));
  const size_t end = scan.Find("endobj", begin);
  if (end == npos) return Fail(Sprintf("endobj not found for object %d", objNum));
  return std::string(doc.substr(begin, end + 6 - begin));
}

Result<Reference> findFirstPage(BytesView document, int64_t rootObjNum) {
  auto root = findObject(document, rootObjNum);
  if (!root) return Wrap("catalog /Pages", root.error());
  auto pagesRef = extractRefValue(*root, "/Pages");
  if (!pagesRef) return Wrap("catalog /Pages", pagesRef.error());
  auto pages = findObject(document, pagesRef->ObjNum);
  if (!pages) return Wrap("pages object", pages.error());
  const std::string_view text = *pages;
  const size_t kids = text.find("/Kids");
  if (kids == npos) return Fail("/Kids not found in Pages object");
  const size_t open = text.find('[', kids);
  if (open == npos) return Fail("[ not found after /Kids");
  const auto tokens = ReferenceTokens(TrimLeftLine(text.substr(open + 1, 64)));
  if (!tokens) return Fail("expected reference in /Kids array");
  auto num = DigitsToInt(tokens->first);
  if (!num) return Wrap("invalid page object number", num.error());
  return Reference{Sprintf("%s %s R", tokens->first, tokens->second), *num};
}

Result<Reference> findFirstPageFallback(BytesView document) {
  const std::string_view doc = AsText(document);
  RawScan scan(doc);
  size_t nextObj = scan.Find(" 0 obj", 0);  // the first " 0 obj" not yet passed
  size_t lastObj = npos;                    // the last one before the current "/Type"
  size_t rejectedObj = npos;                // a " 0 obj" whose number did not read
  for (size_t at = scan.Find("/Type", 0); at != npos; at = scan.Find("/Type", at + 5)) {
    std::string window(doc.substr(at, 32));
    for (size_t p = window.find("/Type /Page"); p != npos; p = window.find("/Type /Page", p)) {
      window.replace(p, 11, "/Type/Page");
    }
    if (window.find("/Type/Page") == npos || window.find("/Type/Pages") != npos) continue;
    while (nextObj != npos && nextObj < at) {
      lastObj = nextObj;
      nextObj = scan.Find(" 0 obj", nextObj + 1);
    }
    // The number before one " 0 obj" is read once: many entries behind it must not make the
    // scan back over its line again each time.
    if (lastObj == npos || lastObj == 0 || lastObj == rejectedObj) continue;
    // The number runs back to the last LF; only digits and blanks can make an integer of it.
    size_t b = lastObj;
    while (b > 0 && doc[b - 1] != '\n' && (lex::IsDigit(doc[b - 1]) || IsSpace(doc[b - 1]))) --b;
    const std::string_view number = TrimSpace(doc.substr(b, lastObj - b));
    auto num = DigitsToInt(number);
    if ((b > 0 && doc[b - 1] != '\n') || !num) {
      rejectedObj = lastObj;
      continue;
    }
    return Reference{Sprintf("%d 0 R", *num), *num};
  }
  return Fail("no /Type /Page object found");
}

Result<std::string> extractPagesRef(const PDFContext& context) {
  auto ref =
      PagesOf(context, context.Index ? context.Index->Limits().maxDepth : ReaderLimits{}.maxDepth);
  if (!ref) return std::unexpected(ref.error());
  return RefText(ref->Num, ref->Gen);
}

namespace {
// The trimmed text after the first occurrence of key, or nullopt.
std::optional<std::string_view> After(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == npos) return std::nullopt;
  return TrimLeftLine(text.substr(at + key.size()));
}
}  // namespace

std::string extractArrayValue(std::string_view objText, std::string_view key) {
  const auto rest = After(objText, key);
  if (!rest || rest->empty() || rest->front() != '[') return "";
  const size_t close = rest->find(']');
  if (close == npos) return "";
  return std::string(rest->substr(0, close + 1));
}

std::string extractDictOrRef(std::string_view objText, std::string_view key) {
  const auto rest = After(objText, key);
  if (!rest || rest->empty()) return "";
  if (lex::IsDigit(rest->front())) {
    const auto tokens = Fields(*rest, 3);
    if (tokens.size() == 3 && tokens[2] == "R") return Sprintf("%s %s R", tokens[0], tokens[1]);
  }
  if (rest->starts_with("<<")) {
    int depth = 0;
    for (size_t i = 0; i < rest->size();) {
      if (rest->substr(i, 2) == "<<") {
        ++depth;
        i += 2;
      } else if (rest->substr(i, 2) == ">>") {
        i += 2;
        if (--depth == 0) return std::string(rest->substr(0, i));
      } else {
        ++i;
      }
    }
    return "";
  }
  if (rest->front() == '[') {
    const size_t close = rest->find(']');
    if (close != npos) return std::string(rest->substr(0, close + 1));
  }
  return "";
}

std::string extractSimpleValue(std::string_view objText, std::string_view key) {
  const auto rest = After(objText, key);
  if (!rest) return "";
  const size_t end = rest->find_first_of(" \t\r\n/>");
  return std::string(rest->substr(0, end));
}

Bytes CreateSamplePDF(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (size_t lf = text.find('\n'); lf != npos; lf = text.find('\n', from)) {
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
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
  for (int offset : {9, 58, 115, 244, 314}) pdf += Sprintf("%010d 00000 n \n", offset);
  pdf += Sprintf("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", xref);
  return ToBytes(pdf);
}

// What ReadContext finds, refused when the author's certification allows no change: the update
// would break it in every validator that checks it. Like an encrypted document, such a document
// is refused before anything is built.
Result<PDFContext> ParsePDF(BytesView document, const ReaderLimits& limits) {
  auto context = ReadContext(document, limits);
  if (!context) return context;
  if (auto allowed = CheckChangesAllowed(*context, limits.maxDepth); !allowed) {
    return std::unexpected(allowed.error());
  }
  return context;
}

Result<Bytes> ReadStreamData(const PDFContext& context, int64_t objNum) {
  const std::string_view doc = AsText(context.Data);
  ReaderLimits rawLimits;
  size_t rawBudget = rawLimits.maxDecodedTotal;
  const ReaderLimits* limits = &rawLimits;
  size_t* budget = &rawBudget;
  XRefIndex* index = context.Index.get();
  std::optional<Result<StreamObject>> stream;
  if (index) {
    limits = &index->Limits();
    budget = index->DecodeBudget();
    const IndexEntry e = index->Lookup(objNum);
    // Streams never lie inside object streams (ISO 32000-1 7.5.7).
    if (e.type == IndexEntry::kCompressed) return Fail(Sprintf("object %d is no stream", objNum));
    if (e.type != IndexEntry::kInUse) return Fail(Sprintf("object %d not found", objNum));
    // An entry whose offset does not hold the object: located where the bytes define it, as
    // ReadObject locates it.
    if (HeaderAt(doc, e.where, objNum, e.aux)) {
      stream =
          ReadStreamAt(doc, e.where, *limits, std::pair<int64_t, int64_t>{objNum, e.aux}, index);
    }
  }
  if (!stream) {
    const RawIndex::Definition* def = RawOf(context)->Find(objNum);
    if (def == nullptr) return Fail(Sprintf("object %d not found", objNum));
    stream = ReadStreamAt(doc, def->offset, *limits, std::pair<int64_t, int64_t>{objNum, def->gen},
                          index);
  }
  if (!*stream) return std::unexpected(stream->error());
  auto data = DecodeStream(**stream, *limits, budget);
  if (!data) return std::unexpected(data.error());
  return ToBytes(*data);
}

}  // namespace orvane::pades
