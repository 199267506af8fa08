#include "internal/pades/sign.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/pades/cms.h"
#include "internal/pades/syntax.h"

namespace orvane::pades {
namespace {

// A classic cross-reference entry has ten digits for the offset (ISO 32000-1 7.5.4).
constexpr int64_t kMaxXRefOffset = 9'999'999'999;
// The ByteRange is written as "[", the four numbers padded with blanks to this width, and "]",
// so that its final text has the length of the placeholder it replaces.
constexpr size_t kByteRangeWidth = 34;
constexpr std::string_view kByteRangePlaceholder = "[0 0000000000 0000000000 0000000000]";
constexpr std::string_view kContentsKey = "/Contents <";

std::string IndirectObject(int64_t num, int64_t gen, std::string_view body) {
  return base::Sprintf("%d %d obj\n%s\nendobj\n", num, gen, body);
}

// The object's value text cut into a dictionary; a stream object gives its dictionary.
Result<Dictionary> ReadDictionary(const PDFContext& context, int64_t objNum, size_t maxDepth) {
  auto text = ReadObject(context, objNum);
  if (!text) return std::unexpected(text.error());
  return ParseDictionary(*text, maxDepth);
}

// A dictionary value written inline or as a reference to a dictionary object.
Result<Dictionary> ResolveDictionary(const PDFContext& context, std::string_view value,
                                     size_t maxDepth) {
  if (auto ref = ParseReference(value)) return ReadDictionary(context, ref->Num, maxDepth);
  return ParseDictionary(value, maxDepth);
}

// The items of an array written inline or as a reference to an array object; an absent value
// and the null object are the empty array.
Result<std::vector<std::string>> ResolveArray(const PDFContext& context, const std::string* value,
                                              size_t maxDepth) {
  if (value == nullptr || *value == "null") return std::vector<std::string>{};
  if (auto ref = ParseReference(*value)) {
    auto text = ReadObject(context, ref->Num);
    if (!text) return std::unexpected(text.error());
    return ParseArray(*text, maxDepth);
  }
  return ParseArray(*value, maxDepth);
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

std::string RefText(int64_t num, int64_t gen) { return base::Sprintf("%d %d R", num, gen); }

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

// "Signature1", or the first of Signature2, Signature3, ... that no top-level field of the
// earlier form is called. A field that cannot be read has no name a viewer could show, so it
// takes none.
std::string NewFieldName(const PDFContext& context, const std::vector<std::string>& fields,
                         size_t maxDepth) {
  std::set<std::string> taken;
  for (const std::string& field : fields) {
    auto dict = ResolveDictionary(context, field, maxDepth);
    if (!dict) continue;
    const std::string* t = dict->Get("/T");
    if (t == nullptr) continue;
    if (auto raw = DecodeString(*t)) taken.insert(FieldNameText(*raw));
  }
  for (size_t n = 1;; ++n) {
    std::string name = base::Sprintf("Signature%d", n);
    if (!taken.contains(name)) return name;
  }
}

// The update's catalog: the document's catalog with /AcroForm set to the earlier form's entries
// (inline or referenced), /Fields listing every earlier field and the new widget, /SigFlags 3
// (SignaturesExist | AppendOnly, ISO 32000-1 12.7.2). Every other entry is kept as written.
struct CatalogUpdate {
  std::string Body;
  std::string FieldName;
};
Result<CatalogUpdate> BuildCatalog(const PDFContext& context, int64_t widgetObjNum,
                                   size_t maxDepth) {
  // The catalog's /Pages stays as the document wrote it; one that cannot be read is refused
  // rather than written as a guess.
  auto pages = extractPagesRef(context);
  if (!pages) return std::unexpected(pages.error());
  auto catalog = ReadDictionary(context, context.RootObjNum, maxDepth);
  if (!catalog) return Wrap(base::Sprintf("catalog %d", context.RootObjNum), catalog.error());

  Dictionary form;
  if (const std::string* value = catalog->Get("/AcroForm"); value != nullptr && *value != "null") {
    auto old = ResolveDictionary(context, *value, maxDepth);
    if (!old) return Wrap("catalog /AcroForm", old.error());
    form = std::move(*old);
  }
  auto fields = ResolveArray(context, form.Get("/Fields"), maxDepth);
  if (!fields) return Wrap("/AcroForm /Fields", fields.error());

  CatalogUpdate out;
  out.FieldName = NewFieldName(context, *fields, maxDepth);
  form.Set("/Fields", ArrayWith(*fields, RefText(widgetObjNum, 0)));
  form.Set("/SigFlags", "3");
  catalog->Set("/AcroForm", form.Text());
  out.Body = catalog->Text();
  return out;
}

// The widget: an invisible, printable and locked (flags 132) signature field whose value is
// the signature dictionary, on the first page.
std::string WidgetObject(int64_t widgetObjNum, int64_t sigObjNum, std::string_view fieldName,
                         std::string_view pageRef) {
  return base::Sprintf(
      "%d 0 obj\n<< /Type /Annot /Subtype /Widget /FT /Sig /V %d 0 R\n"
      "   /T (%s) /Rect [0 0 0 0] /F 132 /P %s >>\nendobj\n",
      widgetObjNum, sigObjNum, fieldName, pageRef);
}

std::string SignatureObject(int64_t sigObjNum, std::string_view byteRange, size_t digits,
                            std::string_view signingTime) {
  std::string out = base::Sprintf(
      "%d 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached\n"
      "   /ByteRange %s\n   /Contents <",
      sigObjNum, byteRange);
  out.append(digits, '0');
  out += base::Sprintf(">\n   /M (%s) >>\nendobj\n", signingTime);
  return out;
}

std::string ByteRangeText(const std::array<int64_t, 4>& range) {
  std::string numbers = base::Sprintf("%d %d %d %d", range[0], range[1], range[2], range[3]);
  if (numbers.size() < kByteRangeWidth) numbers.append(kByteRangeWidth - numbers.size(), ' ');
  return "[" + numbers + "]";
}

// The reference and generation of the first page as the context names it.
ObjectRef FirstPage(const PDFContext& context) {
  ObjectRef ref{.Num = context.FirstPageObjNum, .Gen = 0};
  if (auto parsed = ParseReference(context.FirstPageRef);
      parsed && parsed->Num == context.FirstPageObjNum) {
    ref.Gen = parsed->Gen;
  }
  return ref;
}

void Append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Asks the kernel to back a large new buffer with transparent huge pages (Linux, advice only:
// failure changes nothing). Filling a buffer of hundreds of megabytes otherwise takes one page
// fault per 4 KiB, and on virtual machines each fault costs more than copying the page; with
// huge pages the copy of the document into the prepared buffer runs at memory speed.
void AdviseHugePages(uint8_t* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr size_t kHugePage = size_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

std::string SigningTimeText(base::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "D:%Y%m%d%H%M%S+00'00'", &tm);
  return buf;
}

std::string buildXRef(std::span<const XRefEntry> entries) {
  std::vector<XRefEntry> sorted(entries.begin(), entries.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const XRefEntry& a, const XRefEntry& b) { return a.ObjNum < b.ObjNum; });
  std::string out = "xref\n";
  for (size_t first = 0; first < sorted.size();) {
    size_t end = first + 1;
    while (end < sorted.size() && sorted[end].ObjNum == sorted[end - 1].ObjNum + 1) ++end;
    out += base::Sprintf("%d %d\n", sorted[first].ObjNum, end - first);
    for (size_t i = first; i < end; ++i) {
      out += base::Sprintf("%010d %05d n \n", sorted[i].Offset, sorted[i].Gen);
    }
    first = end;
  }
  return out;
}

Result<std::string> buildUpdatedPage(const PDFContext& context, int64_t widgetObjNum,
                                     const ReaderLimits& limits) {
  const ObjectRef page = FirstPage(context);
  // The copy replaces the page, so a page that cannot be read whole is not rewritten from
  // fragments: it would lose its /Parent, /MediaBox or /Resources.
  auto dict = ReadDictionary(context, page.Num, limits.maxDepth);
  if (!dict) return Wrap(base::Sprintf("first page %d cannot be read", page.Num), dict.error());
  if (const std::string* type = dict->Get("/Type"); type != nullptr && *type == "/Pages") {
    return Fail(base::Sprintf("first page %d is a page tree node, not a page", page.Num));
  }
  auto annots = ResolveArray(context, dict->Get("/Annots"), limits.maxDepth);
  if (!annots) return Wrap("first page /Annots", annots.error());
  dict->Set("/Annots", ArrayWith(*annots, RefText(widgetObjNum, 0)));
  return IndirectObject(page.Num, page.Gen, dict->Text());
}

Result<PreparedPDF> preparePDF(const PDFContext& context, size_t capacity,
                               base::TimePoint signingTime, const ReaderLimits& limits) {
  const BytesView doc = context.Data;
  const int64_t n = context.NextObjNum;
  const ObjectRef page = FirstPage(context);
  // The page copy keeps its own number, which must lie below the three new ones.
  if (page.Num <= 0 || page.Num >= n) {
    return Fail(
        base::Sprintf("first page object %d is not below the next object number %d", page.Num, n));
  }
  // The update's /Prev is this offset; one outside the document would hand every reader a
  // broken chain (a document whose startxref is broken is read by the raw search, which does
  // not need it, but its update must not repeat the fault).
  if (context.PrevXRefOffset < 0 || static_cast<uint64_t>(context.PrevXRefOffset) >= doc.size()) {
    return Fail(
        base::Sprintf("xref offset %d beyond file size %d", context.PrevXRefOffset, doc.size()));
  }
  const int64_t sigNum = n;
  const int64_t widgetNum = n + 1;
  const int64_t catalogNum = n + 2;
  const size_t digits = 2 * capacity;

  const std::string_view separator = (!doc.empty() && doc.back() == '\n') ? "" : "\n";
  const std::string mtime = SigningTimeText(signingTime);

  std::string sigObj = SignatureObject(sigNum, kByteRangePlaceholder, digits, mtime);
  const size_t sigLen = sigObj.size();
  const size_t p = sigObj.find(kContentsKey);
  if (p == std::string::npos) return Fail("could not find /Contents in signature object");

  auto catalog = BuildCatalog(context, widgetNum, limits.maxDepth);
  if (!catalog) return std::unexpected(catalog.error());
  const std::string widgetObj =
      WidgetObject(widgetNum, sigNum, catalog->FieldName, RefText(page.Num, page.Gen));
  const std::string catalogObj = IndirectObject(catalogNum, 0, catalog->Body);
  auto pageObj = buildUpdatedPage(context, widgetNum, limits);
  if (!pageObj) return std::unexpected(pageObj.error());

  const int64_t s = static_cast<int64_t>(doc.size() + separator.size());
  const int64_t widgetAt = s + static_cast<int64_t>(sigLen);
  const int64_t catalogAt = widgetAt + static_cast<int64_t>(widgetObj.size());
  const int64_t pageAt = catalogAt + static_cast<int64_t>(catalogObj.size());
  const int64_t xrefAt = pageAt + static_cast<int64_t>(pageObj->size());
  if (xrefAt > kMaxXRefOffset) {
    return Fail(base::Sprintf("document too large for a cross-reference table: %d bytes", xrefAt));
  }
  const XRefEntry entries[] = {{.ObjNum = sigNum, .Offset = s},
                               {.ObjNum = widgetNum, .Offset = widgetAt},
                               {.ObjNum = catalogNum, .Offset = catalogAt},
                               {.ObjNum = page.Num, .Offset = pageAt, .Gen = page.Gen}};
  const std::string xref = buildXRef(entries);

  // /Size covers every object written: the three new ones, and the page, which lies below.
  const int64_t size = std::max(n + 3, page.Num + 1);
  std::string trailer = base::Sprintf("trailer\n<< /Size %d /Root %d 0 R /Prev %d", size,
                                      catalogNum, context.PrevXRefOffset);
  // ISO 32000-1 7.5.6: an update's trailer repeats the earlier trailer's entries.
  if (!context.InfoValue.empty()) trailer += " /Info " + context.InfoValue;
  if (!context.IDValue.empty()) trailer += " /ID " + context.IDValue;
  trailer += " >>\n";
  const std::string startxref = base::Sprintf("startxref\n%d\n%%%%EOF\n", xrefAt);

  const int64_t total =
      xrefAt + static_cast<int64_t>(xref.size() + trailer.size() + startxref.size());
  const int64_t contentsAt = s + static_cast<int64_t>(p);
  const int64_t afterContents = contentsAt + 12 + static_cast<int64_t>(digits);
  PreparedPDF out;
  out.ByteRange = {0, contentsAt + 10, afterContents, total - afterContents};
  sigObj = SignatureObject(sigNum, ByteRangeText(out.ByteRange), digits, mtime);
  if (sigObj.size() != sigLen) {
    return Fail(
        base::Sprintf("signature object size changed after ByteRange fill-in: was %d, "
                      "now %d",
                      sigLen, sigObj.size()));
  }

  out.Data.reserve(static_cast<size_t>(total));
  AdviseHugePages(out.Data.data(), out.Data.capacity());
  out.Data.insert(out.Data.end(), doc.begin(), doc.end());
  for (std::string_view part :
       {separator, std::string_view(sigObj), std::string_view(widgetObj),
        std::string_view(catalogObj), std::string_view(*pageObj), std::string_view(xref),
        std::string_view(trailer), std::string_view(startxref)}) {
    Append(out.Data, part);
  }
  if (static_cast<int64_t>(out.Data.size()) != total) {
    return Fail(
        base::Sprintf("total length mismatch: expected %d, got %d", total, out.Data.size()));
  }
  out.ContentsPos = static_cast<size_t>(contentsAt + 11);
  out.ContentsDigits = digits;
  return out;
}

Result<Bytes> ComputeByteRangeHash(BytesView document, int64_t a, int64_t b, int64_t c, int64_t d,
                                   asn1::HashFunc algorithm) {
  if (a < 0 || b < 0 || c < 0 || d < 0) return Fail("negative ByteRange value");
  // Non-negative int64 values: their sums fit an unsigned 64-bit integer.
  const uint64_t end1 = static_cast<uint64_t>(a) + static_cast<uint64_t>(b);
  const uint64_t end2 = static_cast<uint64_t>(c) + static_cast<uint64_t>(d);
  if (end1 > document.size() || end2 > document.size()) {
    return Fail(base::Sprintf("ByteRange exceeds PDF size: end1=%d end2=%d pdfSize=%d", end1, end2,
                              document.size()));
  }
  if (static_cast<uint64_t>(c) < end1) {
    return Fail(
        base::Sprintf("ByteRange segments overlap: segment2 start %d < segment1 end %d", c, end1));
  }
  const EVP_MD* md = algorithm == asn1::HashFunc::kSHA384 ? EVP_sha384() : EVP_sha256();
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  const BytesView first = document.subspan(static_cast<size_t>(a), static_cast<size_t>(b));
  const BytesView second = document.subspan(static_cast<size_t>(c), static_cast<size_t>(d));
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    return std::unexpected(base::OpenSslError("ByteRange digest"));
  }
  digest.resize(len);
  return digest;
}

Result<Bytes> finalizePDF(Bytes prepared, BytesView cms, size_t position, size_t digits) {
  const size_t hexLen = 2 * cms.size();
  if (hexLen > digits) {
    return Fail(base::Sprintf("hex CMS (%d chars) exceeds placeholder (%d chars)", hexLen, digits));
  }
  if (position > prepared.size() || digits > prepared.size() - position) {
    return Fail(base::Sprintf("placeholder at %d (%d chars) lies outside the document (%d bytes)",
                              position, digits, prepared.size()));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  uint8_t* at = prepared.data() + position;
  for (uint8_t byte : cms) {
    *at++ = static_cast<uint8_t>(kHex[byte >> 4]);
    *at++ = static_cast<uint8_t>(kHex[byte & 0x0F]);
  }
  std::fill(at, prepared.data() + position + digits, static_cast<uint8_t>('0'));
  return prepared;
}

Result<Bytes> SignPDF(const pkcs11::TokenSession& token, BytesView pdf, std::string_view level,
                      std::string_view timestampSource, std::string_view timestampUser,
                      std::string_view timestampPassword, const Options& options) {
  const base::Progress out = base::Progress::Plain(options.progress.get());
  out.Println("\n=== PAdES: Parsing PDF ===");
  const Level parsed = ParseLevel(level);
  if (parsed == Level::kEsa) {
    if (timestampSource.empty()) return Fail("timestamp source required for PAdES ESA");
    // The archive level (document security store and document timestamp) is not built here.
    return Fail("PAdES esa is not available in this build");
  }
  // A t signature without its timestamp would be a bes signature reported as t.
  if (parsed == Level::kT && timestampSource.empty()) {
    return Fail("timestamp required for PAdES t: no timestamp source");
  }

  auto context = ParsePDF(pdf, options.reader);
  if (!context) return Wrap("ParsePDF", context.error());
  out.Printf("PDF parsed: Root=%s, FirstPage=%s, NextObj=%d, PrevXRef=%d\n", context->RootRef,
             context->FirstPageRef, context->NextObjNum, context->PrevXRefOffset);

  const size_t capacity = parsed == Level::kT ? kCapacityT : kCapacityBes;
  out.Println("\n=== PAdES: Preparing PDF ===");
  auto prepared = preparePDF(*context, capacity, options.clock->Now(), options.reader);
  if (!prepared) return Wrap("preparePDF", prepared.error());
  const auto& range = prepared->ByteRange;
  out.Printf("Prepared PDF: %d bytes, ByteRange=[%d %d %d %d]\n", prepared->Data.size(), range[0],
             range[1], range[2], range[3]);
  out.Printf("Contents placeholder at offset %d, length %d hex chars\n", prepared->ContentsPos,
             prepared->ContentsDigits);

  out.Println("\n=== PAdES: Computing ByteRange Hash ===");
  if (token.Certificate() == nullptr) {
    return Fail("ComputeByteRangeHash: the token session has no signer certificate");
  }
  auto algorithm = ByteRangeDigestFor(token.Certificate());
  if (!algorithm) return Wrap("ComputeByteRangeHash", algorithm.error());
  auto digest =
      ComputeByteRangeHash(prepared->Data, range[0], range[1], range[2], range[3], *algorithm);
  if (!digest) return Wrap("ComputeByteRangeHash", digest.error());

  out.Println("\n=== PAdES: Creating Detached CMS ===");
  auto cms = createDetachedCMS(token, *digest, level, timestampSource, timestampUser,
                               timestampPassword, options);
  if (!cms) return Wrap("createDetachedCMS", cms.error());
  out.Printf("CMS signature: %d bytes\n", cms->size());
  if (cms->size() > capacity) {
    return Fail(base::Sprintf("CMS signature (%d bytes) exceeds placeholder (%d bytes)",
                              cms->size(), capacity));
  }

  out.Println("\n=== PAdES: Finalizing PDF ===");
  const size_t position = prepared->ContentsPos;
  const size_t digits = prepared->ContentsDigits;
  auto signedPdf = finalizePDF(std::move(prepared->Data), *cms, position, digits);
  if (!signedPdf) return Wrap("finalizePDF", signedPdf.error());
  out.Printf("Signed PDF: %d bytes\n", signedPdf->size());
  return signedPdf;
}

}  // namespace orvane::pades
