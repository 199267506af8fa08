/*
 * Builds the object index of a PDF by walking its cross-reference chain from the newest section
 * back through each /Prev, reading classic tables, cross-reference streams and hybrid tables, and
 * offering every entry to one XRefIndex. The index keeps the first entry offered for each object
 * number, and sections are read newest first, so a newer section's entry stands in front of an
 * older one's. FollowChain records the newest trailer and the largest /Size seen, then seals the
 * index. The object and stream readers serve both the chain walk and later lookups, and
 * XRefIndex::Stream decodes object streams on demand into a mutex-guarded cache with a byte
 * budget.
 */
#include "internal/pades/xref.h"

#include <algorithm>
#include <limits>

#include "internal/base/format.h"

namespace orvane::pades {

using base::Sprintf;

// Refuses numbers outside 0..maxObjectNumber, counts every offer and raises highest_ even for a
// number already known, then stores the entry densely or in the sparse map. Example: after 10
// offers, number 900 grows dense_ to 901 slots (900 < 2*10+1024), while number 5000 goes to
// sparse_.
Result<void> XRefIndex::Offer(int64_t num, IndexEntry entry) {
  if (num < 0 || num > Limits().maxObjectNumber) {
    return Fail(Sprintf("object number %d out of range", num));
  }
  ++offered_;
  highest_ = std::max(highest_, num);
  // Checked before any resize, so a number first stored sparsely keeps that entry even after
  // dense_ later grows past it.
  if (sparse_.contains(num)) return {};
  const auto n = static_cast<size_t>(num);
  // Numbers are stored densely while the table stays within a small multiple of the entries
  // seen, so a few entries with huge numbers cannot make a tiny document allocate megabytes.
  if (n >= dense_.size() && n < 2 * offered_ + 1024) dense_.resize(n + 1);
  if (n < dense_.size()) {
    // Only an unset slot takes the entry, so the first offer, from the newest section, wins.
    if (dense_[n].type == IndexEntry::kUnset) dense_[n] = entry;
  } else {
    sparse_.emplace(num, entry);
  }
  return {};
}

// The size is the larger of the largest /Size and highest+1; gaps_ marks that some number below it
// has no entry. Example: size 10 with entries for 0..8 counts 9 listed, so gaps_ is true.
void XRefIndex::Seal(int64_t size) {
  size_ = std::max(size, highest_ + 1);
  int64_t listed = 0;
  const size_t denseBelow = std::min(dense_.size(), static_cast<size_t>(size_));
  for (size_t n = 0; n < denseBelow; ++n) listed += dense_[n].type != IndexEntry::kUnset;
  for (const auto& [n, e] : sparse_) listed += n < size_;
  gaps_ = listed < size_;
}

// Reads the header "num gen obj" and one value after it; with expect, the header's numbers must
// equal it. out.after is the lexer just past the value, where a stream keyword would follow.
Result<IndirectObject> ReadIndirectAt(std::string_view doc, size_t offset, size_t maxDepth,
                                      std::optional<std::pair<int64_t, int64_t>> expect) {
  if (offset >= doc.size()) {
    return Fail(Sprintf("offset %d beyond file size %d", offset, doc.size()));
  }
  lex::Lexer lexer(doc, offset);
  auto num = lexer.Next();
  // Each token is read only when the one before exists, so a missing token carries through to the
  // single check below.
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

// The header test of ReadIndirectAt without reading the value or building an error; false for an
// offset at or past the end.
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

// A stream is an indirect dictionary followed by the keyword "stream"; its data extent comes from
// StreamDataAt with the /Length found here. lengths is null while the chain itself is read, so an
// indirect /Length is then left unresolved and no length is passed.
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
  // /Length, direct or (once the chain is known) an indirect integer object in the file body.
  std::optional<int64_t> length;
  // A /Length that is neither an integer nor a resolvable in-use reference leaves length empty;
  // that is no error here.
  if (const std::string* text = dict->Get("/Length")) {
    int64_t n = 0;
    if (lex::ParseInt(*text, &n)) {
      length = n;
    } else if (auto ref = ParseReference(*text); ref && lengths) {
      const IndexEntry e = lengths->Lookup(ref->Num);
      if (e.type == IndexEntry::kInUse) {
        auto lengthObject = ReadIndirectAt(doc, e.where, limits.maxDepth,
                                           std::pair<int64_t, int64_t>{ref->Num, e.aux});
        // The length object must carry the number and generation the index gives; a failed read or
        // a non-integer value is ignored.
        if (lengthObject && lex::ParseInt(lengthObject->value.Text(doc), &n)) length = n;
      }
    }
  }
  auto extent = lex::StreamDataAt(doc, keyword->end, length);
  if (!extent) return Fail(Sprintf("stream of object %d has no endstream", num));
  return StreamObject{num, std::move(*dict),
                      doc.substr(extent->begin, extent->end - extent->begin)};
}

// False when the key is absent or its text is not an integer.
bool IntEntry(const Dictionary& dict, std::string_view key, int64_t* out) {
  const std::string* text = dict.Get(key);
  return text && lex::ParseInt(*text, out);
}

namespace {

// One section of the chain: its trailer (or stream) dictionary.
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
  // /Size may be at most maxObjectNumber+1, since numbers run from 0 to /Size-1.
  if (!IntEntry(stream->dict, "/Size", &size) || size < 0 || size > limits.maxObjectNumber + 1) {
    return Fail(Sprintf("cross-reference stream %d has no valid /Size", stream->num));
  }
  *largestSize = std::max(*largestSize, size);

  const std::string* wText = stream->dict.Get("/W");
  auto w = wText ? ParseArray(*wText, limits.maxDepth) : Result<std::vector<std::string>>();
  int64_t widths[3] = {0, 0, 0};
  // Each width is at most 8 bytes so a field fits a uint64_t; an all-zero /W is refused because
  // the row width divides the data size below.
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
    // Without /Index the stream lists objects 0 to /Size-1.
    ranges.emplace_back(0, size);
  }

  auto data = DecodeStream(*stream, index.Bounds());
  if (!data) return Wrap(Sprintf("cross-reference stream %d", stream->num), data.error());
  size_t rows = 0;
  for (const auto& [first, count] : ranges) rows += static_cast<size_t>(count);
  // Compared by division so rows*rowWidth is never formed for the test. Example: 100 bytes with
  // rows of 7 hold at most 14 rows.
  if (rows > data->size() / rowWidth) {
    return Fail(Sprintf("cross-reference stream %d holds %d bytes, its /Index needs %d",
                        stream->num, data->size(), rows * rowWidth));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data->data());
  // Reads width bytes big-endian and advances p; a zero width yields the default (type 1, other
  // fields 0). Example: width 2 over bytes 01 2C gives 300.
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
  // ReadSection has already seen this token to be "xref".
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
    // The min keeps the subtraction from overflowing; a first of maxObjectNumber+1 or more allows
    // only a count of 0.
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
  // /Size is optional in a table trailer here, but when present it must be in range.
  if (IntEntry(*trailer, "/Size", &size)) {
    if (size < 0 || size > limits.maxObjectNumber + 1) {
      return Fail(Sprintf("trailer at offset %d: /Size %d out of range", offset, size));
    }
    *largestSize = std::max(*largestSize, size);
  }
  int64_t stm = 0;
  if (IntEntry(*trailer, "/XRefStm", &stm)) {
    if (stm < 0) return Fail(Sprintf("trailer at offset %d: invalid /XRefStm", offset));
    // The hybrid stream is read only when FirstHybridRead allows it for this offset.
    if (index.FirstHybridRead(stm)) {
      auto hybrid = ReadXRefStream(index, static_cast<size_t>(stm), largestSize);
      if (!hybrid) return Wrap("/XRefStm", hybrid.error());
    }
  }
  IndexEntry freeEntry;
  freeEntry.type = IndexEntry::kFree;
  // Offered last, a free entry only fills numbers that neither this table nor its stream listed as
  // in use.
  for (int64_t n : freed) {
    if (auto ok = index.Offer(n, freeEntry); !ok) return std::unexpected(ok.error());
  }
  return Section{std::move(*trailer), false};
}

// The keyword "xref" at the offset means a classic table; anything else must be a cross-reference
// stream object.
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

}  // namespace

// Loops over sections until one has no /Prev, refusing a revisited offset or more than maxSections
// sections. The first section read is the newest and supplies chain.newest.
Result<Chain> FollowChain(std::string_view doc, int64_t startOffset,
                          std::shared_ptr<ReaderBounds> bounds) {
  const ReaderLimits& limits = bounds->Limits();
  Chain chain;
  chain.index = std::make_shared<XRefIndex>(doc, std::move(bounds));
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
    // For an encrypted document the chain is returned after the first section, without sealing the
    // index.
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
      // Only the integer form is checked here; the next turn's ReadSection refuses an offset
      // outside the file.
      if (!lex::ParseInt(*prev, &p)) return Fail(Sprintf("invalid /Prev %s", *prev));
      offset = p;
    }
  }
  // Sealed once, after every section has offered its entries and the largest /Size is known.
  chain.index->Seal(chain.largestSize);
  return chain;
}

// Reads one value at pos in decoded object stream data and returns a copy of its text.
Result<std::string> ObjectStreamValue(std::string_view data, size_t pos, size_t maxDepth) {
  lex::Lexer lexer(data, pos);
  auto value = lex::ReadValue(lexer, maxDepth);
  if (!value) return std::unexpected(value.error());
  return std::string(value->Text(data));
}

// Looks up the cache under the lock, decodes outside it, and stores under it again; two threads
// decoding the same stream both store, the later replacing the earlier. The stream must be in use
// in the index, of /Type /ObjStm, with non-negative /N and /First.
Result<std::shared_ptr<const ObjectStream>> XRefIndex::Stream(int64_t num) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(num); it != cache_.end()) return it->second;
  }
  const IndexEntry e = Lookup(num);
  if (e.type != IndexEntry::kInUse) return Fail(Sprintf("object stream %d not found", num));
  const ReaderLimits& limits = Limits();
  // this is passed as the length index, so an object stream's /Length may be an indirect
  // reference.
  auto stream = ReadStreamAt(doc_, e.where, limits, std::pair<int64_t, int64_t>{num, e.aux}, this);
  if (!stream) return Wrap(Sprintf("object stream %d", num), stream.error());
  const std::string* type = stream->dict.Get("/Type");
  int64_t n = 0, first = 0;
  if (!type || *type != "/ObjStm" || !IntEntry(stream->dict, "/N", &n) ||
      !IntEntry(stream->dict, "/First", &first) || n < 0 || first < 0) {
    return Fail(Sprintf("object %d is no valid object stream", num));
  }
  if (static_cast<uint64_t>(n) > limits.maxObjectsInStream) {
    return Fail(Sprintf("object stream %d holds %d objects, more than %d", num, n,
                        limits.maxObjectsInStream));
  }
  auto data = DecodeStream(*stream, *bounds_);
  if (!data) return Wrap(Sprintf("object stream %d", num), data.error());
  if (static_cast<uint64_t>(first) > data->size()) {
    return Fail(
        Sprintf("object stream %d: /First %d beyond its %d bytes", num, first, data->size()));
  }
  auto decoded = std::make_shared<ObjectStream>();
  decoded->data = std::move(*data);
  const std::string_view all = decoded->data;
  // Only the first /First bytes are lexed for the header of number and offset pairs.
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
    // Stores the absolute position. Example: /First 20 with the pair "12 35" places object 12 at
    // byte 55.
    decoded->objects.emplace_back(o, static_cast<size_t>(first + p));
  }
  std::lock_guard lock(mu_);
  // The cache holds at most one stream's worth beyond the newest, whatever the document.
  if (cachedBytes_ + decoded->data.size() > limits.maxDecodedStream) {
    cache_.clear();
    cachedBytes_ = 0;
  }
  cachedBytes_ += decoded->data.size();
  cache_[num] = decoded;
  return std::shared_ptr<const ObjectStream>(decoded);
}

}  // namespace orvane::pades
