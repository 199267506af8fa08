#pragma once
// SignPDF: one incremental update appended to a PDF held in memory (ISO 32000-1 7.5.6): a
// signature dictionary with a zero-filled /Contents placeholder, its widget bound to the first
// page, the catalog with the form, the page with the widget in /Annots, a cross-reference
// section and a trailer. The two byte ranges around the placeholder are digested in place,
// cms.h builds the detached CMS, and its hexadecimal form fills the placeholder. The caller's
// bytes are never changed: every failure returns an error and no document.
//
// Progress lines go through Options::progress.
//
// Thread-safety: no shared state; the token session must not be used by another task while a
// call runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/asn1/digest.h"
#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/pades/pades.h"
#include "internal/pades/reader.h"
#include "internal/pkcs11/session.h"

namespace orvane::pades {

// /Contents capacity in bytes (the hexadecimal field holds twice as many digits).
inline constexpr size_t kCapacityBes = 16384;
inline constexpr size_t kCapacityT = 32768;

// The signed document. Level "esa" needs a timestamp source ("timestamp source required for
// PAdES ESA"), and so does "t" ("timestamp required for PAdES t: no timestamp source"); both
// are refused before the document is read.
Result<Bytes> SignPDF(const pkcs11::TokenSession& token, BytesView pdf, std::string_view level,
                      std::string_view timestampSource, std::string_view timestampUser,
                      std::string_view timestampPassword, const Options& options = {});
// The same over a document its caller gives up: the updates are appended to its own buffer
// (in place when it has room for them) rather than to a copy, so that a large document is held
// once. The bytes are gone on failure too.
Result<Bytes> SignPDF(const pkcs11::TokenSession& token, Bytes&& pdf, std::string_view level,
                      std::string_view timestampSource, std::string_view timestampUser,
                      std::string_view timestampPassword, const Options& options = {});

// A document with its update appended and the placeholder still zero.
struct PreparedPDF {
  Bytes Data;
  size_t ContentsPos = 0;     // of the first hexadecimal digit of /Contents
  size_t ContentsDigits = 0;  // twice the capacity
  std::array<int64_t, 4> ByteRange{};
};
// document: the buffer context.Data views, given up to be appended to (update::Layout).
Result<PreparedPDF> preparePDF(const PDFContext& context, size_t capacity,
                               base::TimePoint signingTime, const ReaderLimits& limits = {},
                               Bytes* document = nullptr);

// The text of the first page's copy in the update: the page's whole dictionary (every entry as
// the document wrote it) with the widget's reference appended to /Annots (an inline array, or
// the items of the array an /Annots reference points to), written under the page's own object
// number and generation, so that it replaces the page. Errors: "first page %d cannot be read:
// %w", "first page %d is a page tree node, not a page", "first page /Annots: %w".
Result<std::string> buildUpdatedPage(const PDFContext& context, int64_t widgetObjNum,
                                     const ReaderLimits& limits = {});

// The signing time /M: "D:YYYYMMDDHHMMSS+00'00'" in UTC.
std::string SigningTimeText(base::TimePoint t);

// One cross-reference entry of an update.
struct XRefEntry {
  int64_t ObjNum = 0;
  int64_t Offset = 0;
  int64_t Gen = 0;
  bool Free = false;  // the head of the free list (object 0) of a section that stands alone
};
// "xref\n", then one subsection per run of consecutive object numbers ("%d %d\n" and an entry
// "%010d %05d n \n" per object, "f" for a free one), in ascending order.
std::string buildXRef(std::span<const XRefEntry> entries);

// The digest of bytes [a, a+b) followed by [c, c+d), read in place. Errors: "negative
// ByteRange value", "ByteRange exceeds PDF size: end1=%d end2=%d pdfSize=%d", "ByteRange
// segments overlap: segment2 start %d < segment1 end %d".
Result<Bytes> ComputeByteRangeHash(BytesView document, int64_t a, int64_t b, int64_t c, int64_t d,
                                   asn1::HashFunc algorithm);

// Writes the CMS in lower-case hexadecimal, padded with "0" to digits, at position into the
// prepared document, which it takes over (no copy). Error: "hex CMS (%d chars) exceeds
// placeholder (%d chars)".
Result<Bytes> finalizePDF(Bytes prepared, BytesView cms, size_t position, size_t digits);

}  // namespace orvane::pades
