// The PAdES and XAdES routes: a downloaded document signed in its own family (PDF through
// SignPDF, any bytes through CreateXAdESSignature) and posted back under extractFilename's
// name. The level follows the pushed timestamp settings, read once per request.
#include <cctype>
#include <string>

#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/pades/sign.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/signing_routes.h"
#include "internal/restapi/timestamp_settings.h"

namespace orvane::restapi {
namespace {

using httpserver::Request;
using httpserver::Response;
using logger::LogSignature;

// The two PAdES families take only PDF input; kPadesEsa also refuses to sign without a timestamp
// server, and kXades signs any downloaded bytes.
enum class Family { kPades, kPadesEsa, kXades };

// The texts in which the three routes differ.
struct RouteTexts {
  std::string_view route;  // "SignDocumentPADES"
  std::string_view requestBanner;
  std::string_view downloading;
  std::string_view downloaded;    // "... %d bytes"
  // Empty for PAdES ESA, which fails instead of signing without a server.
  std::string_view noTimestamp;   // the signature-log line without a server
  std::string_view engineError;   // process log
  std::string_view engineFailed;  // signature log
  // For XAdES the level letter comes before the size, so its format is "%s ... %d", while the
  // PAdES formats take the size alone.
  std::string_view created;       // "... %d bytes", %s for the level where it varies
  std::string_view postFailed;
  std::string_view completed;
};

constexpr RouteTexts kPadesTexts{
    "SignDocumentPADES",
    "=== API PAdES Sign Request (Port 2152) ===",
    "Downloading PDF document...",
    "PDF downloaded: %d bytes",
    "No timestamp configured - creating PAdES-BES",
    "PAdES signature error: %v",
    "ERROR: PAdES signature failed: %v",
    "PAdES signature created: %d bytes",
    "ERROR: Failed to post signed PDF: %v",
    "=== API PAdES Sign Completed Successfully ===",
};
constexpr RouteTexts kPadesEsaTexts{
    "SignDocumentPADESESA",
    "=== API PAdES ESA Sign Request ===",
    "Downloading PDF document...",
    "PDF downloaded: %d bytes",
    "",
    "PAdES ESA signature error: %v",
    "ERROR: PAdES ESA signature failed: %v",
    "PAdES ESA signature created: %d bytes",
    "ERROR: Failed to post signed PDF: %v",
    "=== API PAdES ESA Sign Completed Successfully ===",
};
constexpr RouteTexts kXadesTexts{
    "SignDocumentXAdES",
    "=== API XAdES Sign Request (Port 2152) ===",
    "Downloading document...",
    "Document downloaded: %d bytes",
    "No timestamp configured - creating XAdES-BES",
    "XAdES signature error: %v",
    "ERROR: XAdES signature failed: %v",
    "XAdES-%s signature created: %d bytes",
    "ERROR: Failed to post signed XML: %v",
    "=== API XAdES Sign Completed Successfully ===",
};

// Both logged and returned as the 500 body.
constexpr std::string_view kNoServerForEsa =
    "Timestamp server not configured (required for PAdES ESA)";

// Only the five-byte header is checked; anything shorter than five bytes is not a PDF.
bool LooksLikePDF(BytesView doc) { return doc.size() >= 5 && AsText(doc.first(5)) == "%PDF-"; }

// The cast to unsigned char keeps toupper defined for bytes above 0x7F; it turns "esa", "t" or
// "bes" into the ESA, T or BES of the log line.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Steps run in a fixed order: read and log the query, download, check the PDF header, read the
// timestamp settings once, pick the level, check for cancellation, open the token, sign, drop the
// download, and upload. Each failure returns a plain-text reply and skips the rest.
Response SignInFamily(const FlowEnv& env, const Request& request, RouteQuery& query,
                      Family family) {
  const RouteTexts& t = family == Family::kPades      ? kPadesTexts
                        : family == Family::kPadesEsa ? kPadesEsaTexts
                                                      : kXadesTexts;
  std::string documentUrl = query.Get("documentPath").value_or("");
  Pin pin = TakePin(query, "pin");
  std::string postUrl = query.Get("Posturl").value_or("");

  LogLine(std::string(t.route) + " request: documentPath=%s, Posturl=%s", documentUrl, postUrl);
  LogSignature(t.requestBanner);
  LogSignature("Document URL: %s", documentUrl);
  LogSignature("Post URL: %s", postUrl);
  LogSignature(t.downloading);
  auto doc = env.transfer->downloadDocument(documentUrl, request.stop);
  if (!doc) {
    LogSignature("ERROR: Failed to download document: %v", doc.error());
    return Text(500, doc.error().Message());
  }
  LogSignature(t.downloaded, doc->size());
  if (family != Family::kXades && !LooksLikePDF(*doc)) {
    LogSignature("ERROR: Not a valid PDF file");
    return Text(400, "Not a valid PDF file");
  }

  std::shared_ptr<const TimestampConfig> ts = GetTimestampConfig();
  // A missing record and a record with an empty address both count as no server.
  const bool timestamped = ts && !ts->URL.empty();
  if (timestamped) {
    LogSignature("Timestamp server: %s", ts->URL);
  } else if (family == Family::kPadesEsa) {
    LogSignature("ERROR: %s", kNoServerForEsa);
    return Text(500, std::string(kNoServerForEsa));
  } else {
    LogSignature(t.noTimestamp);
  }
  // These views point into the record that ts keeps alive until the route returns; without a
  // server they are empty.
  std::string_view source = timestamped ? std::string_view(ts->URL) : std::string_view();
  std::string_view user = timestamped ? std::string_view(ts->Username) : std::string_view();
  std::string_view password = timestamped ? std::string_view(ts->Password) : std::string_view();
  // ESA is reached only with a server; otherwise the server decides between "t" and "bes". For
  // example, a PAdES request with a configured address signs at "t", logged as PAdES-T.
  std::string_view level = family == Family::kPadesEsa ? "esa" : timestamped ? "t" : "bes";

  // Checked before the driver is chosen and the card is opened.
  if (request.stop.stop_requested()) return Text(500, "request cancelled");
  // Only ESA passes true, which keeps the driver choice out of the signature log.
  std::string driver = ChooseDriver(family == Family::kPadesEsa);
  LogSignature("Initializing PKCS#11...");
  auto token = initPKCS11ForAPI(env, driver, pin, request.stop);
  if (!token) {
    LogLine("PKCS#11 error: %v", token.error());
    LogSignature("ERROR: PKCS#11 initialization failed: %v", token.error());
    return Text(500, i18n::TranslateError(token.error()));
  }
  // The session ends when the route returns, after the upload.
  LogSignature("PKCS#11 initialized - Certificate: CN=%s, Serial=%s", SessionCommonName(*token),
               SessionSerial(*token));
  Result<Bytes> signed_;
  if (family == Family::kXades) {
    LogSignature("Creating XAdES-%s signature...", timestamped ? "T" : "BES");
    signed_ = xades::CreateXAdESSignature(*token, *doc, source, user, password, env.xades);
  } else {
    LogSignature("Creating PAdES-%s signature...", Upper(level));
    // The PDF signer appends its updates to the downloaded bytes themselves (the download left
    // room for them): the document is held once, not once more in a signed copy.
    signed_ = pades::SignPDF(*token, std::move(*doc), level, source, user, password, env.pades);
  }
  if (!signed_) {
    LogLine(t.engineError, signed_.error());
    LogSignature(t.engineFailed, signed_.error());
    return Text(500, getSignatureErrorMessage(signed_.error()));
  }
  if (family == Family::kXades) {
    LogSignature(t.created, timestamped ? "T" : "BES", signed_->size());
  } else {
    LogSignature(t.created, signed_->size());
  }
  // For PAdES the bytes were moved into SignPDF; for XAdES they were only read, so this frees the
  // download before the upload.
  doc->clear();
  doc->shrink_to_fit();  // the signed document carries it; one copy is enough from here

  std::string name = extractFilename(documentUrl);
  // The upload address gets "?fileGuid=" with nothing after it; the file name comes from the
  // document URL.
  auto posted = env.transfer->postFileV2(postUrl + "?fileGuid=", name, *signed_, request.stop);
  if (!posted) {
    LogSignature(t.postFailed, posted.error());
    return Text(500, posted.error().Message());
  }
  LogLine(std::string(t.route) + " completed successfully: %s", name);
  LogSignature(t.completed);
  // The success body is the plain text "true".
  return Text(200, "true");
}

}  // namespace

// Plain PAdES: BES without a timestamp server, T with one.
Response handleSignDocumentPADES(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignInFamily(env, request, query, Family::kPades);
}

// PAdES at the esa level; a missing timestamp server gives a 500.
Response handleSignDocumentPADESESA(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignInFamily(env, request, query, Family::kPadesEsa);
}

// XAdES over any bytes: BES without a server, T with one.
Response handleSignDocumentXAdES(const FlowEnv& env, const Request& request, RouteQuery& query) {
  return SignInFamily(env, request, query, Family::kXades);
}

}  // namespace orvane::restapi
