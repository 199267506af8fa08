#include "internal/pades/update.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/memory.h"
#include "internal/pades/bounds.h"
#include "internal/pades/certification.h"

namespace orvane::pades::update {
namespace {

// A classic cross-reference entry has ten digits for the offset (ISO 32000-1 7.5.4).
constexpr int64_t kMaxXRefOffset = 9'999'999'999;
constexpr size_t kByteRangeWidth = 34;

// A value read through: a reference gives the object's value, and a reference to an object the
// document does not define gives "null" (ISO 32000-1 7.3.10); any other value is itself.
Result<std::string> Resolve(const PDFContext& context, std::string_view value) {
  if (auto ref = ParseReference(value)) return ReadObjectOrNull(context, ref->Num);
  return std::string(value);
}

// A dictionary value written inline or as a reference to a dictionary object; nullopt for the
// null object (written so, or a reference to a missing or free object), which is no dictionary.
Result<std::optional<Dictionary>> ResolveDictionary(const PDFContext& context,
                                                    std::string_view value, size_t maxDepth) {
  auto text = Resolve(context, value);
  if (!text) return std::unexpected(text.error());
  if (*text == "null") return std::nullopt;
  auto dict = ParseDictionary(*text, maxDepth);
  if (!dict) return std::unexpected(dict.error());
  return std::move(*dict);
}

// The items of an array written inline or as a reference to an array object; an absent value
// and the null object are the empty array. Items that are the null object (written so, or a
// reference to a missing or free object) are left out: a copy of the array must not name an
// object that a later update could give a meaning it never had. Items are not read: one that
// the document defines stays, whatever its value.
Result<std::vector<std::string>> ResolveArray(const PDFContext& context, const std::string* value,
                                              size_t maxDepth) {
  if (value == nullptr) return std::vector<std::string>{};
  auto text = Resolve(context, *value);
  if (!text) return std::unexpected(text.error());
  if (*text == "null") return std::vector<std::string>{};
  auto items = ParseArray(*text, maxDepth);
  if (!items) return std::unexpected(items.error());
  std::erase_if(*items, [&](const std::string& item) {
    if (item == "null") return true;
    auto ref = ParseReference(item);
    return ref && !DefinesObject(context, ref->Num);
  });
  return items;
}

// "[a b c extra]".
std::string ArrayWith(const std::vector<std::string>& items, std::string_view extra) {
  std::string out = "[";
  for (const std::string& item : items) {
    out += item;
    out += ' ';
  }
  out += extra;
  out += ']';
  return out;
}

// A field name as text: a UTF-16BE text string (ISO 32000-1 7.9.2.2) whose characters are all
// ASCII becomes those characters, so that "Signature1" written either way is one name.
std::string FieldNameText(const Bytes& raw) {
  if (raw.size() >= 2 && raw.size() % 2 == 0 && raw[0] == 0xFE && raw[1] == 0xFF) {
    std::string ascii;
    for (size_t i = 2; i < raw.size(); i += 2) {
      if (raw[i] != 0 || raw[i + 1] >= 0x80) return std::string(AsText(raw));
      ascii += static_cast<char>(raw[i + 1]);
    }
    return ascii;
  }
  return std::string(AsText(raw));
}

void Append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

Result<PDFContext> ParseForUpdate(BytesView document, const ReaderLimits& limits) {
  auto context = ParsePDF(document, limits);
  if (!context) return context;
  if (auto allowed = CheckChangesAllowed(*context, limits.maxDepth); !allowed) {
    return std::unexpected(allowed.error());
  }
  return context;
}

std::string IndirectObject(int64_t num, int64_t gen, std::string_view body) {
  return base::Sprintf("%d %d obj\n%s\nendobj\n", num, gen, body);
}

std::string RefText(int64_t num, int64_t gen) { return base::Sprintf("%d %d R", num, gen); }

std::string ByteRangeText(const std::array<int64_t, 4>& range) {
  std::string numbers = base::Sprintf("%d %d %d %d", range[0], range[1], range[2], range[3]);
  if (numbers.size() < kByteRangeWidth) numbers.append(kByteRangeWidth - numbers.size(), ' ');
  return "[" + numbers + "]";
}

Result<Dictionary> ReadDictionary(const PDFContext& context, int64_t objNum, size_t maxDepth) {
  auto text = ReadObject(context, objNum);
  if (!text) return std::unexpected(text.error());
  return ParseDictionary(*text, maxDepth);
}

ObjectRef FirstPage(const PDFContext& context) {
  ObjectRef ref{.Num = context.FirstPageObjNum, .Gen = 0};
  if (auto parsed = ParseReference(context.FirstPageRef);
      parsed && parsed->Num == context.FirstPageObjNum) {
    ref.Gen = parsed->Gen;
  }
  return ref;
}

Result<Form> ReadForm(const PDFContext& context, const Dictionary& catalog, size_t maxDepth) {
  Form form;
  if (const std::string* value = catalog.Get("/AcroForm")) {
    auto old = ResolveDictionary(context, *value, maxDepth);
    if (!old) return Wrap("catalog /AcroForm", old.error());
    if (*old) form.Entries = std::move(**old);  // a null /AcroForm is no form
  }
  auto fields = ResolveArray(context, form.Entries.Get("/Fields"), maxDepth);
  if (!fields) return Wrap("/AcroForm /Fields", fields.error());
  form.Fields = std::move(*fields);
  return form;
}

std::string FormWithWidget(Form form, int64_t widgetObjNum) {
  form.Entries.Set("/Fields", ArrayWith(form.Fields, RefText(widgetObjNum, 0)));
  form.Entries.Set("/SigFlags", "3");
  return form.Entries.Text();
}

std::string NewFieldName(const PDFContext& context, const Form& form, std::string_view prefix,
                         size_t maxDepth) {
  std::set<std::string> taken;
  for (const std::string& field : form.Fields) {
    auto dict = ResolveDictionary(context, field, maxDepth);
    if (!dict || !*dict) continue;
    const std::string* t = (*dict)->Get("/T");
    if (t == nullptr) continue;
    if (auto raw = DecodeString(*t)) taken.insert(FieldNameText(*raw));
  }
  for (size_t n = 1;; ++n) {
    std::string name = base::Sprintf("%s%d", prefix, n);
    if (!taken.contains(name)) return name;
  }
}

std::string WidgetObject(int64_t widgetObjNum, int64_t sigObjNum, std::string_view fieldName,
                         const ObjectRef& page) {
  return base::Sprintf(
      "%d 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Sig /V %d 0 R\n"
      "   /T (%s) /Rect [0 0 0 0] /F 132 /P %s >>\nendobj\n",
      widgetObjNum, sigObjNum, fieldName, RefText(page.Num, page.Gen));
}

Result<void> CheckPrevOffset(const PDFContext& context) {
  // The update's /Prev is this offset; one outside the document would hand every reader a
  // broken chain. A document read by cross-reference repair gets an update without /Prev.
  if (!context.ChainFollowed) return {};
  if (context.PrevXRefOffset < 0 ||
      static_cast<uint64_t>(context.PrevXRefOffset) >= context.Data.size()) {
    return Fail(base::Sprintf("xref offset %d beyond file size %d", context.PrevXRefOffset,
                              context.Data.size()));
  }
  return {};
}

Result<void> CheckObjectNumbers(int64_t highest, const ReaderLimits& limits) {
  if (highest <= limits.maxObjectNumber) return {};
  return Fail(base::Sprintf(
      "document too large for an update: its objects would be numbered up to %d, past the "
      "highest object number %d",
      highest, limits.maxObjectNumber));
}

Result<PreparedPDF> Assemble(const PDFContext& context, Layout layout) {
  const BytesView doc = context.Data;
  int64_t highest = 0;
  for (const Piece& piece : layout.Objects) highest = std::max(highest, piece.Num);
  const ReaderLimits limits = context.Bounds ? context.Bounds->Limits() : ReaderLimits{};
  if (auto room = CheckObjectNumbers(highest, limits); !room) return std::unexpected(room.error());
  std::string& sigObj = layout.Objects.at(layout.SigIndex).Text;
  sigObj = layout.SigObject(kByteRangePlaceholder);
  const size_t sigLen = sigObj.size();
  const size_t p = sigObj.find(kContentsKey);
  if (p == std::string::npos) return Fail("could not find /Contents in signature object");

  const std::string_view separator = (!doc.empty() && doc.back() == '\n') ? "" : "\n";
  int64_t at = static_cast<int64_t>(doc.size() + separator.size());
  int64_t sigAt = 0;
  std::vector<XRefEntry> entries;
  entries.reserve(layout.Objects.size());
  for (size_t i = 0; i < layout.Objects.size(); ++i) {
    const Piece& piece = layout.Objects[i];
    if (i == layout.SigIndex) sigAt = at;
    entries.push_back({.ObjNum = piece.Num, .Offset = at, .Gen = piece.Gen});
    at += static_cast<int64_t>(piece.Text.size());
  }
  const int64_t xrefAt = at;
  if (xrefAt > kMaxXRefOffset) {
    return Fail(base::Sprintf("document too large for a cross-reference table: %d bytes", xrefAt));
  }
  // Objects of the document that its own cross-reference data does not locate right are listed
  // at their real offsets, so that the update leaves the document no harder to read than this
  // reader found it. Without a chain that is every object, and the section stands alone.
  auto relisted = RelistedObjects(context);
  if (!relisted) return std::unexpected(relisted.error());
  std::set<int64_t> written;
  for (const Piece& piece : layout.Objects) written.insert(piece.Num);
  for (const ObjectLocation& o : *relisted) {
    if (o.ObjNum <= 0 || written.contains(o.ObjNum)) continue;
    if (o.ObjNum >= layout.Size) {
      return Fail(base::Sprintf("object %d of the document is not below the update's /Size %d",
                                o.ObjNum, layout.Size));
    }
    entries.push_back({.ObjNum = o.ObjNum, .Offset = o.Offset, .Gen = o.Gen});
  }
  if (!context.ChainFollowed) entries.push_back({.ObjNum = 0, .Gen = 65535, .Free = true});
  const std::string xref = buildXRef(entries);
  std::string trailer =
      base::Sprintf("trailer\n<< /Size %d /Root %d 0 R", layout.Size, layout.RootNum);
  if (context.ChainFollowed) trailer += base::Sprintf(" /Prev %d", context.PrevXRefOffset);
  // ISO 32000-1 7.5.6: an update's trailer repeats the earlier trailer's entries.
  if (!context.InfoValue.empty()) trailer += " /Info " + context.InfoValue;
  if (!context.IDValue.empty()) trailer += " /ID " + context.IDValue;
  trailer += " >>\n";
  const std::string startxref = base::Sprintf("startxref\n%d\n%%%%EOF\n", xrefAt);

  const int64_t total =
      xrefAt + static_cast<int64_t>(xref.size() + trailer.size() + startxref.size());
  const int64_t contentsAt = sigAt + static_cast<int64_t>(p);
  const int64_t afterContents = contentsAt + 12 + static_cast<int64_t>(layout.Digits);
  PreparedPDF out;
  out.ByteRange = {0, contentsAt + 10, afterContents, total - afterContents};
  sigObj = layout.SigObject(ByteRangeText(out.ByteRange));
  if (sigObj.size() != sigLen) {
    return Fail(base::Sprintf(layout.SizeChangedFormat, sigLen, sigObj.size()));
  }

  if (layout.Document != nullptr && layout.Document->data() == doc.data() &&
      layout.Document->size() == doc.size()) {
    out.Data = std::move(*layout.Document);  // doc views it no longer used from here
    out.Data.reserve(static_cast<size_t>(total));
  } else {
    out.Data.reserve(static_cast<size_t>(total));
    base::AdviseHugePages(out.Data.data(), out.Data.capacity());
    out.Data.insert(out.Data.end(), doc.begin(), doc.end());
  }
  Append(out.Data, separator);
  for (const Piece& piece : layout.Objects) Append(out.Data, piece.Text);
  for (std::string_view part :
       {std::string_view(xref), std::string_view(trailer), std::string_view(startxref)}) {
    Append(out.Data, part);
  }
  if (static_cast<int64_t>(out.Data.size()) != total) {
    return Fail(
        base::Sprintf("total length mismatch: expected %d, got %d", total, out.Data.size()));
  }
  out.ContentsPos = static_cast<size_t>(contentsAt + 11);
  out.ContentsDigits = layout.Digits;
  return out;
}

}  // namespace orvane::pades::update

namespace orvane::pades {

Result<std::string> buildUpdatedPage(const PDFContext& context, int64_t widgetObjNum,
                                     const ReaderLimits& limits) {
  const ObjectRef page = update::FirstPage(context);
  // The copy replaces the page, so a page that cannot be read whole is not rewritten from
  // fragments: it would lose its /Parent, /MediaBox or /Resources.
  auto dict = update::ReadDictionary(context, page.Num, limits.maxDepth);
  if (!dict) return Wrap(base::Sprintf("first page %d cannot be read", page.Num), dict.error());
  const std::string* type = dict->Get("/Type");
  if ((type != nullptr && *type == "/Pages") || dict->Get("/Kids") != nullptr) {
    return Fail(base::Sprintf("first page %d is a page tree node, not a page", page.Num));
  }
  // A page that lacks its required /Type (ISO 32000-1 7.7.3.3) gets it in the copy.
  if (type == nullptr) dict->Set("/Type", "/Page");
  auto annots = update::ResolveArray(context, dict->Get("/Annots"), limits.maxDepth);
  if (!annots) return Wrap("first page /Annots", annots.error());
  dict->Set("/Annots", update::ArrayWith(*annots, update::RefText(widgetObjNum, 0)));
  return update::IndirectObject(page.Num, page.Gen, dict->Text());
}

}  // namespace orvane::pades
