#pragma once
// What the PAdES update writer reads of a PDF document (ISO 32000-1 section 7): the last
// cross-reference offset, the newest trailer, the catalog, the first page, and any object by
// its number, as the document's own cross-reference chain locates its newest definition
// (classic tables, cross-reference streams, hybrid files, objects inside object streams). Where
// that chain is broken, the reader falls back to searching the raw bytes for the keywords, and
// there the newest definition (the last one outside stream data) is the one read.
// It also makes the one-page sample PDF of the desktop application's test signature.
//
// All positions are byte offsets into the document the caller passes, which must outlive the
// PDFContext that points into it. Nothing is written; every window and every decoded stream is
// bounded by ReaderLimits, so no document can make the reader read past its end, loop, or
// allocate without bound.
//
// Thread-safety: the free functions are pure. A PDFContext caches the object streams it has
// decoded: use one PDFContext from one task at a time (copies share the cache).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::pades {

// Bounds on what a document may make the reader do.
struct ReaderLimits {
  size_t maxSections = 512;                    // sections in the cross-reference chain
  size_t maxDecodedStream = 64 * 1024 * 1024;  // one decoded xref or object stream
  size_t maxDecodedTotal = 256 * 1024 * 1024;  // all streams decoded in one reading of a document
  size_t maxObjectsInStream = 100'000;         // /N of one object stream
  size_t maxDepth = 64;                        // nesting of arrays and dictionaries
  size_t maxPageTreeDepth = 64;                // /Kids levels down to the first page
  int64_t maxObjectNumber = 8'388'607;         // highest object number (ISO 32000-1 C.2)
};

class XRefIndex;  // the cross-reference chain's index and the decoded-stream cache
class RawIndex;   // every object the raw bytes define, scanned once when first needed

struct PDFContext {
  BytesView Data;              // the whole document, not copied
  int64_t StartXRefPos = 0;    // position of the last "startxref" keyword
  int64_t PrevXRefOffset = 0;  // the offset written after it: the update's /Prev
  int64_t TrailerSize = 0;     // /Size of the newest section
  std::string RootRef;         // "12 0 R"
  int64_t RootObjNum = 0;
  std::string FirstPageRef;  // "3 0 R"
  int64_t FirstPageObjNum = 0;
  // The first number an update may use: the chain's largest /Size, or, on the raw road, past
  // every object number the document defines.
  int64_t NextObjNum = 0;
  // Carried into the update's trailer when the newest section has them (their value text as
  // written, e.g. "5 0 R" and "[<ab…> <cd…>]"); empty when absent.
  std::string InfoValue;
  std::string IDValue;
  // The newest section's kind, for diagnostics: true for a cross-reference stream.
  bool XRefIsStream = false;
  // False when the chain could not be followed and the raw search served.
  bool ChainFollowed = false;
  // Why the chain could not be followed (the chain's own error text); empty when it was.
  std::string ChainProblem;

  std::shared_ptr<XRefIndex> Index;  // null when ChainFollowed is false
  std::shared_ptr<RawIndex> Raw;     // set by ParsePDF on both roads
};

// Reads the document. When the startxref offset holds no cross-reference section (it is a few
// bytes off, say), the chain is followed from the newest section the raw bytes hold, and
// PrevXRefOffset is that section's offset. When the chain reads but the first page cannot be
// found by walking its page tree, only the page is looked for in the raw bytes: /Size, /Root
// and the index stay the chain's. Errors: "PDF too small: %d bytes", "not a valid PDF: missing
// %PDF- header", "findStartXRef: %w", "parseTrailer: %w", "findFirstPage: %w", (before anything
// else is read past the trailer) "encrypted PDF documents cannot be signed", and (for a
// certification whose DocMDP permissions are /P 1) "the document is certified and allows no
// changes".
// Where no chain can be followed, /Size, /Root, /Info and /ID come from the newest trailer the
// raw bytes hold: the last cross-reference stream's dictionary when it stands after the last
// "trailer" keyword and names /Size and /Root, else that keyword's trailer, read as parseTrailer
// reads one (both outside stream data: a content stream or an embedded file may hold either).
// There the document is refused as encrypted when any trailer or cross-reference stream
// dictionary outside stream data names /Encrypt, not only the newest one.
Result<PDFContext> ParsePDF(BytesView document, const ReaderLimits& limits = {});

// The newest definition of object n as the chain locates it (or, without a chain, the raw
// search's): its value text without the "n g obj" / "endobj" frame and without stream data
// (for a stream object, its dictionary). Errors: "object %d not found", and the chain's and
// the decoder's errors for objects inside object streams.
// An in-use entry whose offset does not hold the object is read where the raw bytes define it
// (as a reader rebuilding the table finds it; RelistedObjects names it for the update).
Result<std::string> ReadObject(const PDFContext& context, int64_t objNum);
// As ReadObject, but an object the document does not define (absent from the chain, freed by
// an update, or nowhere in the raw bytes) reads as "null": ISO 32000-1 7.3.10 makes a reference
// to it a reference to the null object.
Result<std::string> ReadObjectOrNull(const PDFContext& context, int64_t objNum);
// True when the document defines the object (where ReadObjectOrNull finds it), without reading
// its value.
bool DefinesObject(const PDFContext& context, int64_t objNum);

// Objects an update must list at their real offsets in its own cross-reference section, so that
// every reader of the signed document finds them where this reader did. On the chain road: the
// in-use entries whose offsets do not hold their objects, each at its newest raw definition. On
// the raw road (ChainFollowed false): every object the raw bytes define, newest definition each,
// since the update's section then stands alone (no /Prev). Error on the raw road when the
// document holds object streams, whose objects cannot be located without the chain: "the
// document's cross-reference data is damaged and some of its objects lie in object streams".
struct ObjectLocation {
  int64_t ObjNum = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
};
Result<std::vector<ObjectLocation>> RelistedObjects(const PDFContext& context);

// The data of stream object n, located as ReadObject locates it and decoded (FlateDecode with
// its predictors, or no filter). Errors: "object %d not found", "object %d is no stream", and
// the decoder's.
Result<Bytes> ReadStreamData(const PDFContext& context, int64_t objNum);

// --- The raw-byte reader: the fallback, and the building blocks the writers share. ---

struct StartXRef {
  int64_t Position = 0;  // of the keyword
  int64_t Offset = 0;    // the number after it
};
// The last "startxref" in the last 1024 bytes. Errors: "startxref not found", "no offset after
// startxref", "invalid startxref offset: %w".
Result<StartXRef> findStartXRef(BytesView document);

struct TrailerInfo {
  int64_t Size = 0;
  std::string RootRef;
  int64_t RootObjNum = 0;
};
// /Size and /Root of the last "trailer" keyword; without one, parseXRefStream. Errors:
// "trailer /Size: %w", "trailer /Root: %w".
Result<TrailerInfo> parseTrailer(BytesView document);
// /Size and /Root from the 4096 bytes at the startxref offset. Errors: "xref offset %d beyond
// file size %d", "xref stream /Size: %w", "xref stream /Root: %w".
Result<TrailerInfo> parseXRefStream(BytesView document);

struct Reference {
  std::string Text;  // "12 0 R"
  int64_t ObjNum = 0;
};
// Errors: "%s not found", "no digits after %s".
Result<int64_t> extractIntValue(std::string_view text, std::string_view key);
// Errors: "%s not found", "expected indirect reference after %s, got: %s", "invalid object
// number: %w".
Result<Reference> extractRefValue(std::string_view text, std::string_view key);

// The text from "n 0 obj" up to and including the first "endobj" after it, of the newest (last)
// definition in the document; "obj" keywords inside stream data are never taken. Errors: "object %d
// not found", "endobj not found for object %d".
Result<std::string> findObject(BytesView document, int64_t objNum);
// The first /Kids entry of the catalog's /Pages node. Errors: "catalog /Pages: %w", "pages
// object: %w", "/Kids not found in Pages object", "[ not found after /Kids", "expected
// reference in /Kids array", "invalid page object number: %w".
Result<Reference> findFirstPage(BytesView document, int64_t rootObjNum);
// The first "/Type /Page" or "/Type/Page" object in the raw bytes. Error: "no /Type /Page
// object found".
Result<Reference> findFirstPageFallback(BytesView document);
// The catalog's /Pages reference text. Error (where the catalog or its /Pages cannot be read):
// "catalog /Pages cannot be read: %w" — never a guessed number.
Result<std::string> extractPagesRef(const PDFContext& context);

// Single values of an object's text; empty when absent. Never fail.
std::string extractArrayValue(std::string_view objText, std::string_view key);
std::string extractDictOrRef(std::string_view objText, std::string_view key);
std::string extractSimpleValue(std::string_view objText, std::string_view key);

// A new one-page A4 PDF 1.4 document showing text in Helvetica 12.
Bytes CreateSamplePDF(std::string_view text);

}  // namespace orvane::pades
