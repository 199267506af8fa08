#pragma once
// The document's own cross-reference data (ISO 32000-1 7.5.4 to 7.5.8): classic tables,
// cross-reference streams and hybrid files, the chain of sections from the newest back through
// /Prev, the index of every object's newest entry it yields, and the decoded object streams.
// Also the reading of an indirect object at a byte offset, which the chain, cross-reference
// repair and the reader share.
//
// Private to the package. Thread-safety: an XRefIndex is filled by FollowChain on one task;
// after that Lookup is read-only and Stream guards its cache, so copies of a PDFContext may
// share one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/pades/bounds.h"
#include "internal/pades/filters.h"
#include "internal/pades/lexer.h"
#include "internal/pades/syntax.h"

namespace orvane::pades {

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
  XRefIndex(std::string_view doc, std::shared_ptr<ReaderBounds> bounds)
      : doc_(doc), bounds_(std::move(bounds)) {}

  std::string_view Doc() const { return doc_; }
  const ReaderLimits& Limits() const { return bounds_->Limits(); }
  ReaderBounds& Bounds() const { return *bounds_; }

  IndexEntry Lookup(int64_t num) const {
    if (num < 0) return {};
    if (auto it = sparse_.find(num); it != sparse_.end()) return it->second;
    if (static_cast<uint64_t>(num) >= dense_.size()) return {};
    return dense_[static_cast<size_t>(num)];
  }
  // Records an entry unless a newer section already did. Error: "object number %d out of
  // range".
  Result<void> Offer(int64_t num, IndexEntry entry);
  int64_t HighestNumber() const { return highest_; }
  // Once every section is read: the number of objects the chain says the document has (its
  // largest /Size, or past its highest entry), and whether some number below it has no entry
  // in any section (a table that lists fewer objects than its /Size says there are).
  void Seal(int64_t size);
  int64_t Size() const { return size_; }
  bool HasGaps() const { return gaps_; }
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
  std::shared_ptr<ReaderBounds> bounds_;
  std::vector<IndexEntry> dense_;
  std::unordered_map<int64_t, IndexEntry> sparse_;  // numbers far past the dense part
  size_t offered_ = 0;
  int64_t highest_ = -1;
  int64_t size_ = 0;
  bool gaps_ = false;
  std::unordered_set<int64_t> hybridStreams_;

  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<const ObjectStream>> cache_;
  size_t cachedBytes_ = 0;
};

// "n g obj" at the offset, then its value; the lexer stands after the value.
struct IndirectObject {
  int64_t num = 0;
  int64_t gen = 0;
  lex::Token value;
  lex::Lexer after;
};
// When expect is given the header must name it. Errors: "offset %d beyond file size %d", "no
// \"%d %d obj\" at offset %d", "no object header at offset %d", "object %d at offset %d: %w".
Result<IndirectObject> ReadIndirectAt(std::string_view doc, size_t offset, size_t maxDepth,
                                      std::optional<std::pair<int64_t, int64_t>> expect);
// True when "num gen obj" stands at the offset.
bool HeaderAt(std::string_view doc, uint64_t offset, int64_t num, int64_t gen);
// The stream object at the offset: its dictionary and raw data, which run for its /Length
// (direct, or an indirect integer that lengths locates) when that ends at "endstream", else to
// the next "endstream". Errors: ReadIndirectAt's, "object %d is no stream", "stream of object
// %d has no endstream".
Result<StreamObject> ReadStreamAt(std::string_view doc, size_t offset, const ReaderLimits& limits,
                                  std::optional<std::pair<int64_t, int64_t>> expect,
                                  const XRefIndex* lengths);

bool IntEntry(const Dictionary& dict, std::string_view key, int64_t* out);

// What the chain says of the document: the index of its sections, the newest section's trailer
// (or cross-reference stream) dictionary, the largest /Size of any section.
struct Chain {
  std::shared_ptr<XRefIndex> index;
  Dictionary newest;
  bool newestIsStream = false;
  int64_t largestSize = 0;
  bool encrypted = false;  // nothing is read past the newest trailer then
};
// The sections from startOffset back through /Prev. Errors: "cross-reference chain loops back
// to offset %d", "cross-reference chain longer than %d sections", "invalid /Prev %s", and each
// section's ("cross-reference offset %d beyond file size %d", "cross-reference table at offset
// %d is malformed", "trailer at offset %d: /Size %d out of range", "cross-reference stream %d
// has no valid /Size", ...), among them "cross-reference stream %d: %w" with the decoder's
// errors, whose refusals for the limits keep their kPastLimitsCode.
Result<Chain> FollowChain(std::string_view doc, int64_t startOffset,
                          std::shared_ptr<ReaderBounds> bounds);

// The value text of the object at pos in an object stream's data.
Result<std::string> ObjectStreamValue(std::string_view data, size_t pos, size_t maxDepth);

}  // namespace orvane::pades
