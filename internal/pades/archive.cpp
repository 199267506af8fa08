#include "internal/pades/archive.h"

#include <algorithm>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/progress.h"
#include "internal/pades/sign.h"
#include "internal/pades/syntax.h"
#include "internal/pades/tsa_revocation.h"
#include "internal/pades/update.h"
#include "internal/revocation/ocsp.h"
#include "internal/timestamp/timestamp.h"

namespace orvane::pades {
namespace {

// The new objects of the signature update (the signature, its widget, the catalog), and those
// of the archive update besides the values it stores (the store, the widget, the catalog, the
// timestamp dictionary); each update also rewrites the page under its own number.
constexpr int64_t kSignatureObjects = 3;
constexpr int64_t kLeastArchiveObjects = 4;

// "%d 0 obj\n<< /Length %d >>\nstream\n" and the data unfiltered: the DSS keeps each value
// exactly as the CA or the responder encoded it.
update::Piece StreamObject(int64_t num, BytesView data) {
  std::string text = base::Sprintf("%d 0 obj\n<< /Length %d >>\nstream\n", num, data.size());
  text.append(AsText(data));
  text += "\nendstream\nendobj\n";
  return {.Num = num, .Text = std::move(text)};
}

// One array of a document security store: the items as written, and the size and SHA-256 of
// the values they hold, so that a value the store already holds is not stored again. A value
// is never held whole: an earlier one longer than every value the update brings cannot be one
// of them, and is not decoded past that length.
struct StoreArray {
  std::vector<std::string> items;
  std::vector<StreamDigest> values;  // of the items that could equal a new value, and the new

  bool Holds(const StreamDigest& value) const {
    return std::ranges::find(values, value) != values.end();
  }
};

// "/Key [n 0 R n 0 R ]\n": every reference followed by one blank.
// "/Key [" with the earlier store's items and then count references from first, each
// followed by one blank, and "]\n".
std::string ReferenceLine(std::string_view key, const StoreArray& earlier, int64_t first,
                          size_t count) {
  std::string out = base::Sprintf("%s [", key);
  for (const std::string& item : earlier.items) out += item + " ";
  for (size_t i = 0; i < count; ++i)
    out += base::Sprintf("%d 0 R ", first + static_cast<int64_t>(i));
  out += "]\n";
  return out;
}

// The document security store an earlier archive update left: the items of its arrays, which
// the new store lists before its own, and its other entries (/VRI and the like) as written, so
// that the validation data of the earlier signatures stays reachable from the catalog.
struct EarlierStore {
  StoreArray certs, ocsps, crls;
  std::vector<Dictionary::Entry> others;
};

// longest: the length of the longest value the update brings.
Result<EarlierStore> ReadEarlierStore(const PDFContext& context, const Dictionary& catalog,
                                      size_t maxDepth, size_t longest) {
  EarlierStore store;
  const std::string* value = catalog.Get("/DSS");
  if (!value) return store;
  Result<Dictionary> dss = std::unexpected(Error("no store"));
  if (auto ref = ParseReference(*value)) {
    dss = update::ReadDictionary(context, ref->Num, maxDepth);
  } else {
    dss = ParseDictionary(*value, maxDepth);
  }
  if (!dss) return Wrap("catalog /DSS", dss.error());
  for (auto& entry : dss->Entries) {
    StoreArray* array = entry.Key == "/Certs"   ? &store.certs
                        : entry.Key == "/OCSPs" ? &store.ocsps
                        : entry.Key == "/CRLs"  ? &store.crls
                                                : nullptr;
    if (!array) {
      store.others.push_back(std::move(entry));
      continue;
    }
    std::string arrayText = entry.Value;
    if (auto ref = ParseReference(arrayText)) {
      auto resolved = ReadObject(context, ref->Num);
      if (!resolved) return Wrap(base::Sprintf("catalog /DSS %s", entry.Key), resolved.error());
      arrayText = std::move(*resolved);
    }
    auto parsed = ParseArray(arrayText, maxDepth);
    if (!parsed) return Wrap(base::Sprintf("catalog /DSS %s", entry.Key), parsed.error());
    array->items = std::move(*parsed);
    // An item whose stream cannot be read stays listed; only its value is not known.
    for (const std::string& item : array->items) {
      auto ref = ParseReference(item);
      if (!ref) continue;
      if (auto digest = DigestStreamData(context, ref->Num, longest); digest && *digest) {
        array->values.push_back(**digest);
      }
    }
  }
  return store;
}

// The document timestamp (ISO 32000-2 12.8.5: /Type /DocTimeStamp, subfilter ETSI.RFC3161):
// its /Contents holds the bare RFC 3161 token.
std::string DocTimestampObject(int64_t num, std::string_view byteRange,
                               std::string_view signingTime) {
  std::string out = base::Sprintf(
      "%d 0 obj\n<< /Type /DocTimeStamp /SubFilter /ETSI.RFC3161 /Filter /Adobe.PPKLite\n"
      "   /ByteRange %s\n   /M (%s)\n   /Contents <",
      num, byteRange, signingTime);
  out.append(2 * kDocTimestampCapacity, '0');
  out += "> >>\nendobj\n";
  return out;
}

}  // namespace

Result<Bytes> signPDFBES(const pkcs11::TokenSession& token, BytesView pdf, const Options& options,
                         Bytes* owned) {
  auto context = update::ParseForUpdate(pdf, options.reader);
  if (!context) return Wrap("ParsePDF", context.error());
  // The archive update is numbered after this one's objects: a document without room for the
  // least it needs is refused before the token signs or any service is asked.
  const int64_t leastHighest = context->NextObjNum + kSignatureObjects + kLeastArchiveObjects - 1;
  if (auto room = update::CheckObjectNumbers(leastHighest, options.reader); !room) {
    return std::unexpected(room.error());
  }
  // SignPDF's update at bes, without its own progress lines; no timestamp source, so that no
  // signature timestamp is asked for (the document timestamp stands in for it).
  const update::SignRequest request{
      .capacity = kCapacityBes,
      .level = "bes",
      .cmsTooLargeFormat = "BES CMS (%d bytes) exceeds placeholder (%d bytes)"};
  return update::SignParsed(token, *context, request, options,
                            base::Progress::Plain(base::DiscardProgress()), owned);
}

Result<ValidationData> collectIssuerCertsAndRevocation(const X509* certificate,
                                                       const Options& options) {
  base::ProgressSink& sink = options.progress.get();
  const base::Progress out = base::Progress::Plain(sink);
  out.Println("\n=== PAdES ESA: Collecting Certificate Chain ===");
  ValidationData data;
  data.chain = revocation::GetIssuerCertificates(certificate, options.issuers, sink);
  if (data.chain.empty()) {
    return Fail(
        "CA certificates required for PAdES ESA but could not be retrieved (check AIA or place "
        "files in drivers/)");
  }
  out.Printf("Certificate chain: %d issuer(s)\n", data.chain.size());
  out.Println("\n=== PAdES ESA: Collecting Revocation Data ===");

  std::vector<const X509*> all{certificate};
  for (const auto& c : data.chain) all.push_back(c.get());
  const size_t n = all.size();
  data.revocation.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string label = i == 0 ? "Signer" : base::Sprintf("CA[%d]", i - 1);
    const X509* cert = all[i];
    const X509* issuer = i + 1 < n ? all[i + 1] : all[i];
    revocation::CertRevData& record = data.revocation[i];
    const bool hasResponder = !x509::OCSPURLs(cert).empty();
    if (hasResponder) {
      out.Printf("Getting OCSP for %s...\n", label);
      auto ocsp = revocation::GetOCSPResponse(cert, issuer, sink);
      if (ocsp) {
        out.Printf("  ✓ OCSP received (%d bytes)\n", ocsp->size());
        record.OcspBytes = std::move(*ocsp);
      } else if (i == 0) {
        return Fail(base::Sprintf("signer OCSP required for PAdES ESA: %v", ocsp.error()));
      } else {
        out.Printf("  ⚠ OCSP failed: %v\n", ocsp.error());
      }
    }
    // An issuer without an OCSP answer gets its CRL; so does a signer that names no
    // responder, so that the archived document always carries the signer's own status.
    const bool hasCRL = !x509::CRLDistributionPoints(cert).empty();
    if (record.OcspBytes.empty() && (i > 0 || !hasResponder)) {
      if (i == 0 && !hasCRL) {
        return Fail(
            "revocation data required for PAdES ESA: the signer certificate names neither an "
            "OCSP responder nor a CRL distribution point");
      }
      if (hasCRL) {
        out.Printf("Getting CRL for %s...\n", label);
        auto crl = revocation::GetCRL(cert, issuer, sink);
        if (crl) {
          out.Printf("  ✓ CRL received (%d bytes)\n", crl->size());
          record.CrlBytes = std::move(*crl);
        } else if (i == 0) {
          return Fail(base::Sprintf("revocation data required for PAdES ESA: %v", crl.error()));
        } else {
          out.Printf("  ⚠ CRL failed: %v\n", crl.error());
        }
      }
    }
  }
  return data;
}

Result<std::string> buildUpdatedAcroForm(const PDFContext& context, std::string_view catalogText,
                                         int64_t widgetObjNum, const ReaderLimits& limits) {
  auto catalog = ParseDictionary(catalogText, limits.maxDepth);
  if (!catalog) return std::unexpected(catalog.error());
  auto form = update::ReadForm(context, *catalog, limits.maxDepth);
  if (!form) return std::unexpected(form.error());
  return update::FormWithWidget(std::move(*form), widgetObjNum);
}

Result<std::string> buildDSSCatalog(const PDFContext& context, int64_t catalogObjNum,
                                    int64_t dssObjNum, int64_t widgetObjNum,
                                    const ReaderLimits& limits) {
  // As in the signature update: a catalog or /Pages that cannot be read is refused rather
  // than written as a guess.
  auto pages = extractPagesRef(context);
  if (!pages) return std::unexpected(pages.error());
  auto text = ReadObject(context, context.RootObjNum);
  if (!text) return Wrap(base::Sprintf("catalog %d", context.RootObjNum), text.error());
  auto catalog = ParseDictionary(*text, limits.maxDepth);
  if (!catalog) return Wrap(base::Sprintf("catalog %d", context.RootObjNum), catalog.error());
  auto form = buildUpdatedAcroForm(context, *text, widgetObjNum, limits);
  if (!form) return std::unexpected(form.error());
  catalog->Set("/AcroForm", std::move(*form));
  catalog->Set("/DSS", update::RefText(dssObjNum, 0));
  return update::IndirectObject(catalogObjNum, 0, catalog->Text());
}

Result<Bytes> addDSSAndDocumentTimestamp(BytesView document, const X509* certificate,
                                         const revocation::Certificates& chain,
                                         std::string_view timestampSource,
                                         const std::vector<revocation::CertRevData>& revocation,
                                         std::string_view timestampUser,
                                         std::string_view timestampPassword, const Options& options,
                                         Bytes* owned) {
  const base::Progress out = base::Progress::Plain(options.progress.get());
  auto context = update::ParseForUpdate(document, options.reader);
  if (!context) return Wrap("ParsePDF for DSS", context.error());
  const int64_t c0 = context->NextObjNum;
  const ObjectRef page = update::FirstPage(*context);
  if (page.Num <= 0 || page.Num >= c0) {
    return Fail(
        base::Sprintf("first page object %d is not below the next object number %d", page.Num, c0));
  }
  if (auto prev = update::CheckPrevOffset(*context); !prev) return std::unexpected(prev.error());

  auto catalogDict = update::ReadDictionary(*context, context->RootObjNum, options.reader.maxDepth);
  if (!catalogDict) {
    return Wrap(base::Sprintf("catalog %d", context->RootObjNum), catalogDict.error());
  }
  std::vector<const X509*> chainCerts{certificate};
  for (const auto& c : chain) chainCerts.push_back(c.get());
  std::vector<Bytes> certs;
  for (const X509* cert : chainCerts) {
    auto der = x509::Der(cert);
    if (!der) return Wrap("DSS certificate", der.error());
    certs.push_back(std::move(*der));
  }
  size_t longest = 0;
  for (const Bytes& der : certs) longest = std::max(longest, der.size());
  for (const auto& r : revocation) {
    longest = std::max({longest, r.OcspBytes.size(), r.CrlBytes.size()});
  }
  auto earlier = ReadEarlierStore(*context, *catalogDict, options.reader.maxDepth, longest);
  if (!earlier) return std::unexpected(earlier.error());

  // The streams in the order of the DSS arrays: certificates, OCSP responses, CRLs. A value
  // the store already holds (a document archived again: the same chain, often the same CRLs),
  // or that this update already stores, is stored once.
  update::Layout layout;
  int64_t num = c0;
  auto store = [&](StoreArray& array, BytesView value) -> Result<void> {
    if (value.empty()) return {};
    auto digest = DigestOf(value);
    if (!digest) return Wrap("DSS value", digest.error());
    if (array.Holds(*digest)) return {};
    array.values.push_back(*digest);
    layout.Objects.push_back(StreamObject(num++, value));
    return {};
  };
  for (const Bytes& der : certs) {
    if (auto ok = store(earlier->certs, der); !ok) return std::unexpected(ok.error());
  }
  const int64_t firstOCSP = num;
  for (const auto& r : revocation) {
    if (auto ok = store(earlier->ocsps, r.OcspBytes); !ok) return std::unexpected(ok.error());
  }
  const int64_t firstCRL = num;
  for (const auto& r : revocation) {
    if (auto ok = store(earlier->crls, r.CrlBytes); !ok) return std::unexpected(ok.error());
  }
  const int64_t c = num;
  const size_t certCount = static_cast<size_t>(firstOCSP - c0);
  const size_t ocspCount = static_cast<size_t>(firstCRL - firstOCSP);
  const size_t crlCount = static_cast<size_t>(c - firstCRL);

  // ETSI EN 319 142-1 5.4.2: the store's arrays; no /VRI, the arrays serve every signature.
  // A store already in the document keeps everything it lists, ahead of the new data.
  std::string dss = base::Sprintf("%d 0 obj\n<<\n", c);
  dss += ReferenceLine("/Certs", earlier->certs, c0, certCount);
  if (ocspCount + earlier->ocsps.items.size() > 0) {
    dss += ReferenceLine("/OCSPs", earlier->ocsps, firstOCSP, ocspCount);
  }
  if (crlCount + earlier->crls.items.size() > 0) {
    dss += ReferenceLine("/CRLs", earlier->crls, firstCRL, crlCount);
  }
  for (const auto& entry : earlier->others) dss += entry.Key + " " + entry.Value + "\n";
  dss += ">>\nendobj\n";
  layout.Objects.push_back({.Num = c, .Text = std::move(dss)});

  const int64_t widgetNum = c + 1;
  const int64_t catalogNum = c + 2;
  const int64_t tsNum = c + 3;
  auto form = update::ReadForm(*context, *catalogDict, options.reader.maxDepth);
  if (!form) return std::unexpected(form.error());
  const std::string fieldName =
      update::NewFieldName(*context, *form, "DocTimeStamp", options.reader.maxDepth);
  layout.Objects.push_back(
      {.Num = widgetNum, .Text = update::WidgetObject(widgetNum, tsNum, fieldName, page)});
  auto catalog = buildDSSCatalog(*context, catalogNum, c, widgetNum, options.reader);
  if (!catalog) return std::unexpected(catalog.error());
  layout.Objects.push_back({.Num = catalogNum, .Text = std::move(*catalog)});
  layout.SigIndex = layout.Objects.size();
  layout.Objects.push_back({.Num = tsNum});
  // The widget is bound to its page: the page is rewritten under its own number with the
  // widget in /Annots, an entry of its own in the cross-reference section.
  auto pageObj = buildUpdatedPage(*context, widgetNum, options.reader);
  if (!pageObj) return std::unexpected(pageObj.error());
  layout.Objects.push_back({.Num = page.Num, .Gen = page.Gen, .Text = std::move(*pageObj)});

  layout.SigObject = [tsNum, mtime = SigningTimeText(options.clock->Now())](std::string_view br) {
    return DocTimestampObject(tsNum, br, mtime);
  };
  layout.Digits = 2 * kDocTimestampCapacity;
  layout.Size = c + 4;  // the page lies below c0
  layout.RootNum = catalogNum;
  layout.SizeChangedFormat = "doc TS sig object size changed after ByteRange fill-in: %d → %d";
  layout.Document = owned;
  auto prepared = update::Assemble(*context, std::move(layout));
  if (!prepared) return std::unexpected(prepared.error());

  // RFC 3161 over the two ranges, hashed in place rather than copied into one buffer.
  const auto& range = prepared->ByteRange;
  auto digest = ComputeByteRangeHash(prepared->Data, range[0], range[1], range[2], range[3],
                                     asn1::HashFunc::kSHA256);
  if (!digest) return Wrap("document timestamp", digest.error());
  out.Printf("Getting document timestamp over %d bytes...\n", range[1] + range[3]);
  timestamp::Options tsOptions = options.timestamp;
  tsOptions.progress = options.progress;
  auto token = timestamp::GetTimestampTokenForDigest(timestampSource, *digest, timestampUser,
                                                     timestampPassword, tsOptions);
  if (!token) return Wrap("document timestamp", token.error());
  out.Printf("Document timestamp token: %d bytes\n", token->size());

  Bytes embedded;
  if (auto enriched = injectTSARevocationValues(*token, options)) {
    embedded = std::move(*enriched);
  } else {
    out.Printf("WARNING: failed to inject TSA revocation values: %v\n", enriched.error());
    embedded = std::move(*token);
  }
  out.Printf("Document timestamp token (with revocation): %d bytes\n", embedded.size());
  if (embedded.size() > kDocTimestampCapacity) {
    return Fail(base::Sprintf("doc TS token (%d bytes) exceeds placeholder (%d bytes)",
                              embedded.size(), kDocTimestampCapacity));
  }
  const size_t position = prepared->ContentsPos;
  const size_t digits = prepared->ContentsDigits;
  auto archived = finalizePDF(std::move(prepared->Data), embedded, position, digits);
  if (!archived) return Wrap("finalizePDF", archived.error());
  return archived;
}

Result<Bytes> signPDFWithDSS(const pkcs11::TokenSession& token, BytesView pdf,
                             std::string_view timestampSource, std::string_view timestampUser,
                             std::string_view timestampPassword, const Options& options,
                             Bytes* owned) {
  const base::Progress out = base::Progress::Plain(options.progress.get());
  out.Println("\n=== PAdES-LTV: Step 1 - Creating BES Signature ===");
  auto bes = signPDFBES(token, pdf, options, owned);
  if (!bes) return Wrap("BES signature", bes.error());
  out.Printf("BES signed PDF: %d bytes\n", bes->size());

  out.Println("\n=== PAdES-LTV: Step 2 - Collecting Validation Data ===");
  auto data = collectIssuerCertsAndRevocation(token.Certificate(), options);
  if (!data) return Wrap("collectIssuerCertsAndRevocation", data.error());

  out.Println("\n=== PAdES-LTV: Step 3 - Adding DSS + Document Timestamp ===");
  // The second update goes onto the first's output, which nothing else holds.
  return addDSSAndDocumentTimestamp(*bes, token.Certificate(), data->chain, timestampSource,
                                    data->revocation, timestampUser, timestampPassword, options,
                                    &*bes);
}

}  // namespace orvane::pades
