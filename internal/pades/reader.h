#pragma once
// What the PAdES update writer reads of a PDF document (ISO 32000-1 section 7): the last
// cross-reference offset, the newest trailer, the catalog, the first page, and any object by
// its number, as the document's own cross-reference chain locates its newest definition
// (classic tables, cross-reference streams, hybrid files, objects inside object streams; see
// xref.h). Where that chain is broken, or lists fewer objects than its trailer says, the reader
// rebuilds what it needs by cross-reference repair (repair.h): a scan of the file's keywords,
// where the newest definition (the last one outside stream data) is the one read, as viewers
// read a damaged file.
//
// All positions are byte offsets into the document the caller passes, which must outlive the
// PDFContext that points into it. Nothing is written; every window and every decoded stream is
// bounded by ReaderLimits, and all the streams one reading decodes share one budget
// (maxDecodedTotal), whichever road reads them, so no document can make the reader read past
// its end, loop, or allocate without bound.
//
// Thread-safety: the free functions are pure. A PDFContext caches the object streams it has
// decoded: use one PDFContext from one task at a time (copies share the cache and the budget).
#include <array>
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

class XRefIndex;     // the cross-reference chain's index and the decoded-stream cache
class RepairIndex;   // every object the raw bytes define, scanned once when first needed
class ReaderBounds;  // the limits and the running decode budget of one reading

struct PDFContext {
  BytesView Data;              // the whole document, not copied
  int64_t StartXRefPos = 0;    // position of the last "startxref" keyword
  int64_t PrevXRefOffset = 0;  // the offset written after it: the update's /Prev
  int64_t TrailerSize = 0;     // /Size of the newest section
  std::string RootRef;         // "12 0 R"
  int64_t RootObjNum = 0;
  std::string FirstPageRef;  // "3 0 R"
  int64_t FirstPageObjNum = 0;
  // The first number an update may use: the chain's largest /Size, or, where cross-reference
  // repair served, past every object number the document defines (and the newest trailer's
  // /Size, when that is a count a document can have: at most maxObjectNumber + 1).
  int64_t NextObjNum = 0;
  // Carried into the update's trailer when the newest section has them (their value text as
  // written, e.g. "5 0 R" and "[<ab…> <cd…>]"); empty when absent.
  std::string InfoValue;
  std::string IDValue;
  // The newest section's kind, for diagnostics: true for a cross-reference stream.
  bool XRefIsStream = false;
  // False when the chain could not be followed and cross-reference repair served.
  bool ChainFollowed = false;
  // Why the chain could not be followed (the chain's own error text); empty when it was.
  std::string ChainProblem;

  std::shared_ptr<XRefIndex> Index;      // null when ChainFollowed is false
  std::shared_ptr<RepairIndex> Repair;   // set by ParsePDF on both roads
  std::shared_ptr<ReaderBounds> Bounds;  // set by ParsePDF: the caller's limits, one budget
};

// Reads the document. When the startxref offset holds no cross-reference section (it is a few
// bytes off, say), the chain is followed from the newest section the raw bytes hold, and
// PrevXRefOffset is that section's offset. When the chain reads but the first page cannot be
// found by walking its page tree, only the page is looked for in the raw bytes: /Size, /Root
// and the index stay the chain's. Errors: "PDF too small: %d bytes", "not a valid PDF: missing
// %PDF- header", "findStartXRef: %w", "parseTrailer: %w", "findFirstPage: %w", (before
// anything else is read past the trailer) "encrypted PDF documents cannot be signed", and the
// chain's own error where one of its streams passes the limits ("cross-reference stream %d:
// stream of object %d decodes to more than %d bytes", the budget's text): cross-reference
// repair serves a chain that cannot be followed, not one the limits refuse.
// Where no chain can be followed, /Size, /Root, /Info and /ID come from the newest trailer the
// raw bytes hold: the last cross-reference stream's dictionary when it stands after the last
// "trailer" keyword and names /Size and /Root, else that keyword's trailer, each entry at its
// first occurrence after the keyword (both outside stream data: a content stream or an
// embedded file may hold either). A /Size that no document can have (no count, or past
// maxObjectNumber + 1) is not taken: the update is numbered after the highest object the file
// defines. There the document is refused as encrypted when any trailer or cross-reference
// stream dictionary outside stream data names /Encrypt, not only the newest one.
// The author's certification (certification.h) is the signer's to check, not the reader's.
Result<PDFContext> ParsePDF(BytesView document, const ReaderLimits& limits = {});

// The newest definition of object n as the chain locates it (or, without a chain, the repair
// scan's): its value text without the "n g obj" / "endobj" frame and without stream data
// (for a stream object, its dictionary). Errors: "object %d not found", and the chain's and
// the decoder's errors for objects inside object streams.
// An in-use entry whose offset does not hold the object, and a number below the chain's /Size
// that no section lists, are read where the raw bytes define them (as a reader rebuilding the
// table finds them; RelistedObjects names them for the update). repair.h states the rule.
Result<std::string> ReadObject(const PDFContext& context, int64_t objNum);
// As ReadObject, but an object the document does not define (absent from the chain, freed by
// an update, or nowhere in the raw bytes) reads as "null": ISO 32000-1 7.3.10 makes a reference
// to it a reference to the null object.
Result<std::string> ReadObjectOrNull(const PDFContext& context, int64_t objNum);
// True when the document defines the object (where ReadObjectOrNull finds it), without reading
// its value.
bool DefinesObject(const PDFContext& context, int64_t objNum);

// Objects an update must list at their real offsets in its own cross-reference section, so that
// every reader of the signed document finds them where this reader did. With a chain: the
// in-use entries whose offsets do not hold their objects, and the numbers below its /Size that
// no section lists, each at its newest raw definition. Without one (ChainFollowed false): every
// object the raw bytes define, newest definition each, since the update's section then stands
// alone (no /Prev). Error there when the document holds object streams, whose objects cannot be
// located without the chain: "the document's cross-reference data is damaged and some of its
// objects lie in object streams".
struct ObjectLocation {
  int64_t ObjNum = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
};
Result<std::vector<ObjectLocation>> RelistedObjects(const PDFContext& context);

// The data of stream object n, located as ReadObject locates it and decoded (FlateDecode with
// its predictors, or no filter), charged to the reading's one budget. Errors: "object %d not
// found", "object %d is no stream", and the decoder's (filters.h).
Result<Bytes> ReadStreamData(const PDFContext& context, int64_t objNum);

// The size and SHA-256 of stream object n's decoded data, when it decodes to at most maxSize
// bytes; nullopt when it decodes to more, which is known once maxSize + 1 bytes are decoded (or
// before anything is, when one row of its PNG predictor is longer): decoding stops there, the
// data is never held whole, and only what was decoded is charged.
// So values can be compared with a few known ones whatever the document's streams hold.
// Errors as ReadStreamData.
struct StreamDigest {
  size_t Size = 0;
  std::array<uint8_t, 32> Sha256{};
  bool operator==(const StreamDigest&) const = default;
};
Result<std::optional<StreamDigest>> DigestStreamData(const PDFContext& context, int64_t objNum,
                                                     size_t maxSize);
// The StreamDigest of bytes at hand.
Result<StreamDigest> DigestOf(BytesView data);

// --- The raw-byte reader: cross-reference repair's searches, and the building blocks the
// writers share. ---

struct StartXRef {
  int64_t Position = 0;  // of the keyword
  int64_t Offset = 0;    // the number after it
};
// The last "startxref" in the last 1024 bytes. Errors: "startxref not found", "no offset after
// startxref", "invalid startxref offset: %w".
Result<StartXRef> findStartXRef(BytesView document);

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

}  // namespace orvane::pades
