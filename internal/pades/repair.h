#pragma once
// Cross-reference repair: reading a document by its keywords where its cross-reference data
// cannot be trusted, as viewers rebuild a damaged file's table by scanning it. The scan steps
// over every stream's data (a keyword inside a compressed content stream or an embedded file
// is none of the document's), indexes the newest definition of every object ("n g obj"), and
// notes what it passes of the trailers: the last "trailer" keyword, the last cross-reference
// stream dictionary, and whether any of them names /Encrypt. Here too is the one rule of which
// definition of an object the reader takes: the table's, an object stream's, or the scan's.
//
// Private to the package. Thread-safety: a RepairIndex scans once, under a flag, the first
// time anything is asked, and is read-only after that: copies of a PDFContext share one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/pades/reader.h"
#include "internal/pades/syntax.h"
#include "internal/pades/xref.h"

namespace orvane::pades {

// What the scan found of the document's trailers, outside every stream's data.
struct RepairTrailers {
  // The last cross-reference stream (7.5.8): where its object header begins, and its
  // dictionary, which holds the trailer's entries of its section (7.5.8.2).
  struct XRefStream {
    size_t offset = 0;
    Dictionary dict;
  };
  std::optional<XRefStream> lastXRefStream;
  // The position of the last "trailer" keyword, or npos.
  size_t lastTrailer = std::string_view::npos;
  // True when some trailer dictionary (after a "trailer" keyword) or cross-reference stream
  // dictionary names /Encrypt, whichever revision it belongs to.
  bool namesEncrypt = false;
};

// Every object the raw bytes define, scanned once when first needed.
class RepairIndex {
 public:
  struct Definition {
    size_t offset = 0;  // of the object number of its "n g obj" header
    int64_t gen = 0;
  };
  RepairIndex(std::string_view doc, int64_t maxObjectNumber)
      : doc_(doc), maxObjectNumber_(maxObjectNumber) {}

  // The newest (last) definition of num outside stream data, or nullptr.
  const Definition* Find(int64_t num);
  // In object-number order.
  const std::map<int64_t, Definition>& All();
  // The highest number defined; -1 for none.
  int64_t Highest();
  // True when some object is an object stream, whose objects the raw bytes do not show.
  bool HoldsObjectStreams();
  const RepairTrailers& Trailers();

 private:
  void Scan();

  std::string_view doc_;
  int64_t maxObjectNumber_;
  std::once_flag once_;
  std::map<int64_t, Definition> defs_;
  bool objectStreams_ = false;
  RepairTrailers trailers_;
};

// Where the newest cross-reference section the bytes hold begins, looking back from the
// startxref keyword at before: the later of the last "xref" keyword of a classic table and the
// last object defined (a cross-reference stream is written last); nullopt when there is
// neither. Following the chain from there decides whether it is one.
std::optional<int64_t> NewestSectionOffset(std::string_view doc, size_t before,
                                           RepairIndex& repair);

// The newest trailer as cross-reference repair sees it. Only a "trailer" keyword outside
// stream data counts. An update written as a cross-reference stream has no "trailer" keyword:
// its entries stand in the stream's dictionary (7.5.8.2). So the last such stream serves when it
// stands after the last "trailer" keyword (or that trailer gives no /Size and /Root) and names
// its own /Size and /Root. Otherwise: the text after the last "trailer" keyword, each entry at
// its first occurrence there, or without one the 4096 bytes at the startxref offset (a
// cross-reference stream's dictionary, not decoded further).
struct RepairedTrailer {
  // A /Size that no document can have (not a count, or past maxObjectNumber + 1) is nullopt:
  // the objects the document really defines decide then.
  std::optional<int64_t> size;
  std::string rootRef;  // "12 0 R"
  int64_t rootObjNum = 0;
};
struct RepairedTrailerText {
  std::string_view text;  // where the entries were read
  bool isStream = false;
  std::optional<Dictionary> dict;  // when it can be cut as one
  // Errors: "trailer /Size: %w", "trailer /Root: %w", "xref offset %d beyond file size %d",
  // "xref stream /Size: %w", "xref stream /Root: %w" (a /Size that is absent; one that is
  // there but impossible reads as nullopt).
  Result<RepairedTrailer> entries;
};
RepairedTrailerText FindRepairedTrailer(BytesView document, int64_t xrefOffset, RepairIndex& repair,
                                        const ReaderLimits& limits);

// The rule of which definition of an object the reader takes, over what is known of it.
struct DefinitionFacts {
  bool chain = false;                           // the cross-reference chain was followed
  IndexEntry::Type entry = IndexEntry::kUnset;  // the chain's newest entry for the number
  bool entryHoldsObject = false;                // an in-use entry's offset holds "num gen obj"
  bool belowSize = false;                       // the number lies below the chain's /Size
  bool scanDefines = false;                     // the scan found a definition outside stream data
};
enum class DefinitionSource { kNone, kTable, kObjectStream, kScan };
// - Without a chain, the scan's definition (the newest in the file), or none.
// - An in-use entry whose offset holds the object: the table's. One whose offset does not: the
//   scan's, as a reader that rebuilds the table finds it (the update lists it again there).
// - A compressed entry: its object stream's. A free entry: none (ISO 32000-1 7.3.10: null).
// - A number no section lists, below the chain's /Size: the scan's (a table that lists fewer
//   objects than its trailer says, which viewers rebuild by scanning). At or past /Size the
//   document's own trailers say there is no such object: none.
DefinitionSource ChooseDefinition(const DefinitionFacts& facts);
// True when ChooseDefinition's answer depends on facts.scanDefines, so that the scan runs only
// where it decides something.
bool ScanDecides(const DefinitionFacts& facts);

// ASCII white space trimmed at both ends (a general-purpose trim and field split).
std::string_view TrimSpace(std::string_view s);

}  // namespace orvane::pades
