/*
 * Signs a PDF by appending one incremental update and then filling a signature placeholder inside
 * it. SignPDF hands the document to SignPDFOver, which sends level ESA to signPDFWithDSS, refuses
 * t without a timestamp source, parses the document and calls SignParsed. SignParsed runs
 * preparePDF, ComputeByteRangeHash, createDetachedCMS and finalizePDF in that order: the digest is
 * taken over the prepared bytes while the placeholder is still zero, and the CMS is written only
 * afterwards into the gap the ByteRange skips. preparePDF numbers three new objects from
 * NextObjNum and rewrites the first page under its own number, and buildXRef formats a
 * cross-reference section from a set of entries.
 */
#include "internal/pades/sign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/base/progress.h"
#include "internal/pades/archive.h"
#include "internal/pades/cms.h"
#include "internal/pades/syntax.h"
#include "internal/pades/update.h"

namespace orvane::pades {
namespace {

using update::RefText;

// The update's catalog: the document's catalog with /AcroForm set to the earlier form's entries
// (inline or referenced), /Fields listing every earlier field and the new widget, /SigFlags 3.
// Every other entry is kept as written.
struct CatalogUpdate {
  // The catalog dictionary's text, used as the new catalog object's body: every earlier entry plus
  // the rebuilt /AcroForm.
  std::string Body;
  // The widget's /T, picked by NewFieldName from the names the form already uses: a form holding
  // Signature1 gets Signature2, and one holding only Signature2 gets Signature1.
  std::string FieldName;
};
// Reads /Pages, the catalog and its form, then writes the form back with the new widget. The field
// name is taken before *form is moved into FormWithWidget, because the move leaves form unusable.
Result<CatalogUpdate> BuildCatalog(const PDFContext& context, int64_t widgetObjNum,
                                   size_t maxDepth) {
  // The catalog's /Pages stays as the document wrote it; one that cannot be read is refused
  // rather than written as a guess.
  auto pages = extractPagesRef(context);
  if (!pages) return std::unexpected(pages.error());
  auto catalog = update::ReadDictionary(context, context.RootObjNum, maxDepth);
  // A catalog that cannot be read fails as "catalog N: ..." with its object number.
  if (!catalog) return Wrap(base::Sprintf("catalog %d", context.RootObjNum), catalog.error());
  auto form = update::ReadForm(context, *catalog, maxDepth);
  if (!form) return std::unexpected(form.error());

  CatalogUpdate out;
  out.FieldName = update::NewFieldName(context, *form, "Signature", maxDepth);
  catalog->Set("/AcroForm", update::FormWithWidget(std::move(*form), widgetObjNum));
  out.Body = catalog->Text();
  return out;
}

// Writes the signature dictionary with /Contents as digits zeros between "<" and ">". Its length
// therefore depends on byteRange's text and not on the signature, and finalizePDF later overwrites
// those zeros in place.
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

}  // namespace

// Truncates to whole seconds: 23:59:59.999 gives "D:19991231235959+00'00'".
std::string SigningTimeText(base::TimePoint t) {
  return base::FormatUTC(t, "D:%Y%m%d%H%M%S+00'00'");
}

// Sorts a copy by object number and opens a new subsection at every break in the run. Entries 6,
// 7, 8, 3 give "3 1" with one entry, then "6 3" with three. The sort is stable, so entries with
// equal numbers keep their given order, and two such entries never form a run: each starts its own
// subsection.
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
      // Every entry is 20 bytes: a ten-digit offset, a space, a five-digit generation, a space, n
      // or f, a space and an LF.
      out += base::Sprintf("%010d %05d %s \n", sorted[i].Offset, sorted[i].Gen,
                           sorted[i].Free ? "f" : "n");
    }
    first = end;
  }
  return out;
}

// Numbers the signature n, the widget n+1 and the catalog n+2, where n is NextObjNum; for the
// sample document these are 6, 7 and 8, with the page copy as 3. Before any object text is built,
// the page must exist and lie below n, and the /Prev offset is checked. The objects, and a
// callback that writes the signature dictionary, go to update::Assemble, which returns the
// prepared document.
Result<PreparedPDF> preparePDF(const PDFContext& context, size_t capacity,
                               base::TimePoint signingTime, const ReaderLimits& limits,
                               Bytes* document) {
  const int64_t n = context.NextObjNum;
  const ObjectRef page = update::FirstPage(context);
  // The page copy keeps its own number, which must lie below the three new ones.
  if (page.Num <= 0 || page.Num >= n) {
    return Fail(
        base::Sprintf("first page object %d is not below the next object number %d", page.Num, n));
  }
  // Refuses a /Prev offset at or past the document's end before anything is built.
  if (auto prev = update::CheckPrevOffset(context); !prev) return std::unexpected(prev.error());
  const int64_t sigNum = n;
  const int64_t widgetNum = n + 1;
  const int64_t catalogNum = n + 2;
  // Hexadecimal takes two digits per byte: 16384 bytes of capacity give 32768 zero digits.
  const size_t digits = 2 * capacity;

  auto catalog = BuildCatalog(context, widgetNum, limits.maxDepth);
  if (!catalog) return std::unexpected(catalog.error());
  // Fails on a page that cannot be read, on a page tree node, or on an /Annots that cannot be
  // read.
  auto pageObj = buildUpdatedPage(context, widgetNum, limits);
  if (!pageObj) return std::unexpected(pageObj.error());

  update::Layout layout;
  layout.Objects = {
      {.Num = sigNum},
      {.Num = widgetNum, .Text = update::WidgetObject(widgetNum, sigNum, catalog->FieldName, page)},
      {.Num = catalogNum, .Text = update::IndirectObject(catalogNum, 0, catalog->Body)},
      {.Num = page.Num, .Gen = page.Gen, .Text = std::move(*pageObj)}};
  layout.SigIndex = 0;
  // The signing time is formatted once and captured, so every call writes the same /M and the
  // object's length changes only with the ByteRange text.
  layout.SigObject = [sigNum, digits, mtime = SigningTimeText(signingTime)](std::string_view br) {
    return SignatureObject(sigNum, br, digits, mtime);
  };
  layout.Digits = digits;
  // /Size covers every object written: the three new ones, and the page, which lies below.
  layout.Size = std::max(n + 3, page.Num + 1);
  // /Root moves to the new catalog n+2 (8 for the sample), which replaces the old one without
  // reusing its number.
  layout.RootNum = catalogNum;
  // The error reported when the signature object's length differs after the ByteRange is filled
  // in, giving both sizes.
  layout.SizeChangedFormat =
      "signature object size changed after ByteRange fill-in: was %d, now %d";
  // Null when the caller kept its bytes; otherwise the given-up buffer the update may be appended
  // to.
  layout.Document = document;
  return update::Assemble(context, std::move(layout));
}

// Digests document[a, a+b) and then document[c, c+d) without copying them. The ranges must be
// non-negative, end within the document and not overlap; touching ranges are allowed, so [0 14 14
// 0] digests a 14-byte document whole. kSHA384 selects SHA-384, and any other value selects
// SHA-256.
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
  // Over 10 bytes, [0 5 4 6] passes the size check but fails here, because its second range starts
  // at 4, before the first one ends at 5.
  if (static_cast<uint64_t>(c) < end1) {
    return Fail(
        base::Sprintf("ByteRange segments overlap: segment2 start %d < segment1 end %d", c, end1));
  }
  const EVP_MD* md = algorithm == asn1::HashFunc::kSHA384 ? EVP_sha384() : EVP_sha256();
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Sized from the digest's length, then trimmed to the length EVP_DigestFinal_ex reports.
  Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  const BytesView first = document.subspan(static_cast<size_t>(a), static_cast<size_t>(b));
  const BytesView second = document.subspan(static_cast<size_t>(c), static_cast<size_t>(d));
  // A failed context allocation and any failed digest step both give the same OpenSSL error.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    return std::unexpected(base::OpenSslError("ByteRange digest"));
  }
  digest.resize(len);
  return digest;
}

// Takes the prepared bytes by value and returns that same buffer. It writes two lower-case hex
// digits per CMS byte at position and then '0' up to digits: {0x0F} into 6 digits gives "0f0000".
// The size check runs first; the position check then subtracts rather than adds, so a large
// position cannot wrap the sum.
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
  // Pads the rest with '0' whatever the placeholder held, so a short CMS leaves a zero tail.
  std::fill(at, prepared.data() + position + digits, static_cast<uint8_t>('0'));
  return prepared;
}

namespace {

// SignPDF over pdf; owned, when set, is the buffer pdf views, given up to be appended to.
Result<Bytes> SignPDFOver(const pkcs11::TokenSession& token, BytesView pdf, Bytes* owned,
                          std::string_view level, std::string_view timestampSource,
                          std::string_view timestampUser, std::string_view timestampPassword,
                          const Options& options) {
  // The parsing heading is printed before the level is checked, so it appears even when the call
  // is refused.
  const base::Progress out = base::Progress::Plain(options.progress.get());
  out.Println("\n=== PAdES: Parsing PDF ===");
  // Any level other than kEsa and kT signs with the bes capacity.
  const Level parsed = ParseLevel(level);
  if (parsed == Level::kEsa) {
    if (timestampSource.empty()) return Fail("timestamp source required for PAdES ESA");
    // ESA signing takes its own path with the owned buffer and does not reach ParseForUpdate here.
    return signPDFWithDSS(token, pdf, timestampSource, timestampUser, timestampPassword, options,
                          owned);
  }
  // A t signature without its timestamp would be a bes signature reported as t.
  if (parsed == Level::kT && timestampSource.empty()) {
    return Fail("timestamp required for PAdES t: no timestamp source");
  }

  // Parse failures come back as "ParsePDF: ...", for example "ParsePDF: PDF too small: 16 bytes".
  auto context = update::ParseForUpdate(pdf, options.reader);
  if (!context) return Wrap("ParsePDF", context.error());
  out.Printf("PDF parsed: Root=%s, FirstPage=%s, NextObj=%d, PrevXRef=%d\n", context->RootRef,
             context->FirstPageRef, context->NextObjNum, context->PrevXRefOffset);

  const update::SignRequest request{
      .capacity = parsed == Level::kT ? kCapacityT : kCapacityBes,
      .level = level,
      .timestampSource = timestampSource,
      .timestampUser = timestampUser,
      .timestampPassword = timestampPassword,
      .cmsTooLargeFormat = "CMS signature (%d bytes) exceeds placeholder (%d bytes)"};
  auto signedPdf = update::SignParsed(token, *context, request, options, out, owned);
  if (!signedPdf) return std::unexpected(signedPdf.error());
  out.Printf("Signed PDF: %d bytes\n", signedPdf->size());
  return signedPdf;
}

}  // namespace

Result<Bytes> SignPDF(const pkcs11::TokenSession& token, BytesView pdf, std::string_view level,
                      std::string_view timestampSource, std::string_view timestampUser,
                      std::string_view timestampPassword, const Options& options) {
  // No buffer is given up: the document is only read through pdf.
  return SignPDFOver(token, pdf, nullptr, level, timestampSource, timestampUser, timestampPassword,
                     options);
}

Result<Bytes> SignPDF(const pkcs11::TokenSession& token, Bytes&& pdf, std::string_view level,
                      std::string_view timestampSource, std::string_view timestampUser,
                      std::string_view timestampPassword, const Options& options) {
  // The bytes move into this frame, so they are released when the call returns, on failure too,
  // while pdf views owned.
  Bytes owned = std::move(pdf);
  return SignPDFOver(token, owned, &owned, level, timestampSource, timestampUser, timestampPassword,
                     options);
}

// Each step's failure is wrapped with the step's name and returns at once, so no CMS is built for
// a document that could not be prepared. The digest algorithm follows the signer certificate, and
// the time comes from options.clock, so a fixed clock gives the same prepared bytes.
Result<Bytes> update::SignParsed(const pkcs11::TokenSession& token, const PDFContext& context,
                                 const SignRequest& request, const Options& options,
                                 const base::Progress& out, Bytes* document) {
  const size_t capacity = request.capacity;
  out.Println("\n=== PAdES: Preparing PDF ===");
  auto prepared = preparePDF(context, capacity, options.clock->Now(), options.reader, document);
  if (!prepared) return Wrap("preparePDF", prepared.error());
  const auto& range = prepared->ByteRange;
  out.Printf("Prepared PDF: %d bytes, ByteRange=[%d %d %d %d]\n", prepared->Data.size(), range[0],
             range[1], range[2], range[3]);
  out.Printf("Contents placeholder at offset %d, length %d hex chars\n", prepared->ContentsPos,
             prepared->ContentsDigits);

  out.Println("\n=== PAdES: Computing ByteRange Hash ===");
  // Checked here because ByteRangeDigestFor needs the certificate to choose the digest.
  if (token.Certificate() == nullptr) {
    return Fail("ComputeByteRangeHash: the token session has no signer certificate");
  }
  auto algorithm = ByteRangeDigestFor(token.Certificate());
  if (!algorithm) return Wrap("ComputeByteRangeHash", algorithm.error());
  auto digest =
      ComputeByteRangeHash(prepared->Data, range[0], range[1], range[2], range[3], *algorithm);
  if (!digest) return Wrap("ComputeByteRangeHash", digest.error());

  out.Println("\n=== PAdES: Creating Detached CMS ===");
  auto cms = createDetachedCMS(token, *digest, request.level, request.timestampSource,
                               request.timestampUser, request.timestampPassword, options);
  if (!cms) return Wrap("createDetachedCMS", cms.error());
  out.Printf("CMS signature: %d bytes\n", cms->size());
  // Compared in bytes against the capacity, using the request's wording; finalizePDF checks the
  // same limit again in hex digits.
  if (cms->size() > capacity) {
    return Fail(base::Sprintf(request.cmsTooLargeFormat, cms->size(), capacity));
  }

  out.Println("\n=== PAdES: Finalizing PDF ===");
  // Read out before prepared->Data is moved into finalizePDF.
  const size_t position = prepared->ContentsPos;
  const size_t digits = prepared->ContentsDigits;
  auto signedPdf = finalizePDF(std::move(prepared->Data), *cms, position, digits);
  if (!signedPdf) return Wrap("finalizePDF", signedPdf.error());
  return signedPdf;
}

}  // namespace orvane::pades
