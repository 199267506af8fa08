#pragma once
// The pieces both incremental updates are written with (the signature update of sign.cpp and
// the archive update of archive.cpp): reading the objects an update rewrites, the form and its
// field names, the widget, and the assembly of the objects, the cross-reference section, the
// trailer and the ByteRange of the one signature dictionary an update carries.
//
// Private to the package. Thread-safety: pure functions (a PDFContext from one task at a time).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/pades/reader.h"
#include "internal/pades/sign.h"
#include "internal/pades/syntax.h"

namespace orvane::pades::update {

// ParsePDF, then the author's certification (certification.h): a document whose certification
// allows no change is refused before anything is built or requested, at every level, since
// the update would break the certification in every validator that checks it. Errors:
// ParsePDF's, and "the document is certified and allows no changes".
Result<PDFContext> ParseForUpdate(BytesView document, const ReaderLimits& limits);

// The ByteRange placeholder: "[", four numbers padded with blanks to 34 characters, "]", so
// that the final text has the placeholder's length.
inline constexpr std::string_view kByteRangePlaceholder = "[0 0000000000 0000000000 0000000000]";
inline constexpr std::string_view kContentsKey = "/Contents <";

std::string IndirectObject(int64_t num, int64_t gen, std::string_view body);
std::string RefText(int64_t num, int64_t gen);
std::string ByteRangeText(const std::array<int64_t, 4>& range);

// The object's value text cut into a dictionary; a stream object gives its dictionary.
Result<Dictionary> ReadDictionary(const PDFContext& context, int64_t objNum, size_t maxDepth);

// The reference and generation of the first page as the context names it.
ObjectRef FirstPage(const PDFContext& context);

// The catalog's form: its /AcroForm entries (inline or referenced; none when absent) and the
// items of its /Fields (inline or referenced).
struct Form {
  Dictionary Entries;
  std::vector<std::string> Fields;
};
// Errors: "catalog /AcroForm: %w", "/AcroForm /Fields: %w".
Result<Form> ReadForm(const PDFContext& context, const Dictionary& catalog, size_t maxDepth);
// The form with the widget appended to /Fields and /SigFlags 3 (SignaturesExist | AppendOnly,
// ISO 32000-1 12.7.2); every other entry as written.
std::string FormWithWidget(Form form, int64_t widgetObjNum);
// "<prefix>1", or the first of <prefix>2, <prefix>3, ... that no top-level field of the form
// is called. A field that cannot be read has no name a viewer could show, so it takes none.
std::string NewFieldName(const PDFContext& context, const Form& form, std::string_view prefix,
                         size_t maxDepth);

// The widget: an invisible, printable and locked (flags 132) signature field whose value is
// the signature dictionary, on the first page.
std::string WidgetObject(int64_t widgetObjNum, int64_t sigObjNum, std::string_view fieldName,
                         const ObjectRef& page);

// One object of an update, written in the order given.
struct Piece {
  int64_t Num = 0;
  int64_t Gen = 0;
  std::string Text;  // "n g obj ... endobj\n"
};
// What an update is made of: its objects, one of which (sigIndex) is a signature dictionary
// whose text sigObject writes for a ByteRange text ("/Contents <" followed by digits zeros).
struct Layout {
  std::vector<Piece> Objects;
  size_t SigIndex = 0;
  std::function<std::string(std::string_view byteRange)> SigObject;
  size_t Digits = 0;
  int64_t Size = 0;     // the trailer's /Size
  int64_t RootNum = 0;  // the trailer's /Root
  // "%d", "%d": the error when the signature dictionary's length changes with its ByteRange.
  std::string_view SizeChangedFormat;
  // The buffer that context.Data views, when its owner gives it up: the update is appended to
  // it (in place when it was made with room for the update) and it becomes the result, so that
  // the document is not copied. Left empty on success.
  Bytes* Document = nullptr;
};
// Errors: "xref offset %d beyond file size %d" when the update's /Prev would lie outside the
// document.
Result<void> CheckPrevOffset(const PDFContext& context);

// Refuses an update whose objects would be numbered up to highest when that passes the highest
// object number (ReaderLimits::maxObjectNumber, ISO 32000-1 C.2): its readers, this one among
// them, and the next signature could not follow it. Error: "document too large for an update:
// its objects would be numbered up to %d, past the highest object number %d".
Result<void> CheckObjectNumbers(int64_t highest, const ReaderLimits& limits);

// The document with the update appended (a separator LF when it does not end in one), the
// placeholder zero; /Info and /ID from context, /Prev too when the chain was followed. The
// update's cross-reference section also lists the objects RelistedObjects names (without a
// chain every object, with the free-list head, and no /Prev). Errors: CheckObjectNumbers's for
// the highest of the objects, "could not find /Contents in signature object", "document too large
// for a cross-reference table: %d bytes", those of RelistedObjects, the SizeChangedFormat, "total
// length mismatch: expected %d, got %d".
Result<PreparedPDF> Assemble(const PDFContext& context, Layout layout);

// The signature update of SignPDF over a parsed document, up to the filled placeholder: the
// progress lines go to out, the CMS size check fails with cmsTooLargeFormat ("%d", "%d").
struct SignRequest {
  size_t capacity = kCapacityBes;
  std::string_view level;
  std::string_view timestampSource;
  std::string_view timestampUser;
  std::string_view timestampPassword;
  std::string_view cmsTooLargeFormat;
};
// document: as Layout::Document.
Result<Bytes> SignParsed(const pkcs11::TokenSession& token, const PDFContext& context,
                         const SignRequest& request, const Options& options,
                         const base::Progress& out, Bytes* document = nullptr);

}  // namespace orvane::pades::update
