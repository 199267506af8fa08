/*
 * Holds the CAdES signing flows behind the API routes and the helpers every signing route shares:
 * driver choice, token opening, card search by national number, and the mapping of engine errors
 * to translated texts. signDocument and signDocumentByTC download the document, recognise a .p7s
 * for a parallel signature, read the pushed timestamp settings once, check for cancellation, open
 * a token and sign through SignCAdES; the two BES flows sign either the fixed statement in env or
 * a download. Each flow calls Cleanup on the session after signing, failed or not, and both token
 * openers call pin.LoginDone on every return.
 */
#include "internal/restapi/flows.h"

#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/pkcs11/listing.h"
#include "internal/pkcs11/names.h"
#include "internal/restapi/p7s.h"
#include "internal/restapi/reply.h"
#include "internal/restapi/timestamp_settings.h"
#include "internal/x509/x509.h"

namespace orvane::restapi {
namespace {

using logger::LogSignature;
using pkcs11::TokenSession;

// The levels that take the timestamp server's address.
bool TimestampedLevel(std::string_view level) {
  // Compared exactly: "xlong", "p4" and "esa" get the server's address, while every other level,
  // such as "bes", gets an empty source.
  return level == "xlong" || level == "p4" || level == "esa";
}

// Compares the last four characters with ASCII case folded: "a/doc.P7S" matches, "a/doc.p7s?x=1"
// does not, and anything shorter than four characters never does.
bool EndsWithP7S(std::string_view url) {
  constexpr std::string_view kExt = ".p7s";
  if (url.size() < kExt.size()) return false;
  std::string_view tail = url.substr(url.size() - kExt.size());
  for (size_t i = 0; i < kExt.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  return true;
}

// The downloaded document as the CAdES flows sign it: the content, and the existing
// signature when a parallel one is to be added. content views `bytes` (the download) or into it.
struct Document {
  Bytes bytes;
  // Set by RecognizeP7S. A copied Document would still view the source's buffer; the flows only
  // move it.
  BytesView content;
  // True only when content was taken out of a .p7s; SignCAdES then adds a signature beside the
  // existing one.
  bool parallel = false;
};

// Step 4 of signDocument: a ".p7s" URL has its enveloped content signed beside the existing
// signature; one whose content cannot be taken out is signed as a new document. byTC: the
// by-TC flow's lines (signature log only).
void RecognizeP7S(std::string_view url, Document& doc, bool byTC) {
  // By default the whole download is the content, which is what a non-.p7s URL or a failed
  // extraction leaves in place.
  doc.content = doc.bytes;
  if (!EndsWithP7S(url)) return;
  // The by-TC flow writes only signature-log lines here.
  if (!byTC) LogLine("Detected p7s file - will add parallel signature");
  LogSignature("Detected p7s file - adding parallel signature");
  auto extracted = extractOriginalContentFromP7S(doc.bytes);
  if (!extracted) {
    if (byTC) {
      LogSignature("WARNING: Failed to extract p7s content: %v. Treating as regular document.",
                   extracted.error());
    } else {
      LogLine("Warning: Failed to extract content from p7s: %v. Treating as regular document.",
              extracted.error());
      LogSignature("WARNING: Failed to extract content from p7s: %v. Treating as regular document.",
                   extracted.error());
    }
    // The document stays a plain one: content is the whole .p7s and parallel stays false.
    return;
  }
  if (!byTC) {
    LogLine("Extracted %d bytes of original content from p7s", extracted->size());
    LogSignature("Extracted original content: %d bytes", extracted->size());
  }
  doc.content = *extracted;
  doc.parallel = true;
}

// Steps 1 to 4 of signDocument after its banner: the download with its lines, then the ".p7s"
// recognition (byTC: signDocumentByTC's lines). The content views the document's own buffer, which
// a move keeps in place.
Result<Document> DownloadToSign(const FlowEnv& env, const std::stop_token& stop,
                                std::string_view url, bool byTC) {
  if (!byTC) LogSignature("Downloading document...");  // the by-TC banner has no such line
  auto bytes = env.transfer->downloadDocument(url, stop);
  if (!bytes) {
    LogSignature("ERROR: Failed to download document: %v", bytes.error());
    // The transfer's error goes back untranslated.
    return std::unexpected(bytes.error());
  }
  Document doc;
  doc.bytes = std::move(*bytes);
  LogSignature("Document downloaded: %d bytes", doc.bytes.size());
  // Runs after the move into doc.bytes, so content views the buffer that the returned Document
  // carries.
  RecognizeP7S(url, doc, byTC);
  return doc;
}

// The engine call of signDocument step 9 and signDocumentByTC step 8.
Result<Bytes> SignCAdES(const FlowEnv& env, const TokenSession& token, const Document& doc,
                        std::string_view name, std::string_view source, std::string_view level,
                        const TimestampConfig* ts, bool processLines) {
  // Credentials come from the record whenever one is given, even when the level left source empty;
  // without a record they are empty.
  std::string_view user = ts != nullptr ? std::string_view(ts->Username) : std::string_view();
  std::string_view password = ts != nullptr ? std::string_view(ts->Password) : std::string_view();
  // A parallel signature gets the extracted content to sign and the whole existing .p7s to add to;
  // name is used only for a new signature.
  if (doc.parallel) {
    // processLines is false for the by-TC flow, which keeps these lines to the signature log.
    if (processLines) LogLine("Adding parallel signature with %s signature level", level);
    LogSignature("Creating parallel signature with level: %s", level);
    return cades::AddParallelSignature(token, doc.content, source, doc.bytes, level, user, password,
                                       env.cades);
  }
  if (processLines) LogLine("Creating new signature with %s signature level", level);
  LogSignature("Creating new signature with level: %s", level);
  return cades::CreateCAdESSignature(token, doc.content, name, source, level, user, password,
                                     env.cades);
}

// Driver choice and initPKCS11ForAPI with signDocument step 7's failure handling.
Result<TokenSession> OpenConfiguredToken(const FlowEnv& env, const std::stop_token& stop,
                                         Pin& pin) {
  // Empty when the config says auto or cannot be read.
  std::string driver = ChooseDriver();
  LogSignature("Initializing PKCS#11...");
  auto token = initPKCS11ForAPI(env, driver, pin, stop);
  if (!token) {
    LogLine("PKCS#11 error: %v", token.error());
    LogSignature("ERROR: PKCS#11 initialization failed: %v", token.error());
    // The error is translated before it goes back, so routes can show it as it is.
    return Fail(i18n::TranslateError(token.error()));
  }
  LogSignature("PKCS#11 initialized - Certificate: CN=%s, Serial=%s", SessionCommonName(*token),
               SessionSerial(*token));
  return token;
}

// The flows call this after the download and before the card is opened, so a cancelled request
// never reaches the login.
Result<void> StillWanted(const std::stop_token& stop) {
  if (stop.stop_requested()) return Fail("request cancelled");
  return {};
}

}  // namespace

// An empty return means automatic detection. It is chosen when the config cannot be loaded, has no
// driver, or says "auto". quiet keeps only the process-log warning and writes no signature-log
// lines.
std::string ChooseDriver(bool quiet) {
  auto cfg = config::LoadConfig();
  if (!cfg) {
    if (quiet) {
      LogLine("Warning: Failed to load config: %v", cfg.error());
    } else {
      LogLine("Warning: Failed to load config: %v. Using auto driver detection.", cfg.error());
      LogSignature("WARNING: Failed to load config, using auto driver detection: %v", cfg.error());
    }
  }
  if (!cfg || cfg->DefaultDriver.empty() || cfg->DefaultDriver == "auto") {
    if (!quiet) LogSignature("Using auto driver detection");
    return {};
  }
  if (!quiet) LogSignature("Using configured driver: %s", cfg->DefaultDriver);
  return cfg->DefaultDriver;
}

// Works on a copy of env.tokens, so the last-try guard and this request's cancellation never leak
// into env. An empty or "auto" driver tries detection; any other name is resolved under the
// drivers folder, and a name that does not resolve is returned as the error without opening
// anything.
Result<TokenSession> initPKCS11ForAPI(const FlowEnv& env, std::string_view driver, Pin& pin,
                                      std::stop_token stop) {
  pkcs11::Options options = env.tokens;
  options.guardLastPinTry = true;
  options.cancel = std::move(stop);
  Result<TokenSession> token;
  if (driver.empty() || driver == "auto") {
    token = pkcs11::InitPKCS11Auto(pin.View(), options);
  } else if (auto path = pkcs11::DriverPath(driver, options.DriversDir()); !path) {
    token = std::unexpected(path.error());
  } else {
    token = pkcs11::InitPKCS11(path->string(), pin.View(), options);
  }
  // Called whatever the outcome, once the login attempt, if any, is over.
  pin.LoginDone();
  return token;
}

// Scans every driver's slots, lists each slot's certificates and opens the slot holding the first
// certificate whose national number equals tc exactly; only that first match is tried. A failed
// scan comes back wrapped, and no match comes back as the translated card-not-found text.
Result<TokenSession> initPKCS11ByTC(const FlowEnv& env, std::string_view tc, Pin& pin,
                                    std::stop_token stop) {
  pkcs11::Options options = env.tokens;
  options.guardLastPinTry = true;
  options.cancel = std::move(stop);
  auto scan = pkcs11::ListAllDriversAndSlots(options);
  if (!scan) {
    pin.LoginDone();
    return Wrap("kart tarama hatası", scan.error());
  }
  for (const auto& [driver, slots] : *scan) {
    auto path = pkcs11::DriverPath(driver, options.DriversDir());
    if (!path) continue;  // the listing's own names are plain file names
    for (size_t index = 0; index < slots.size(); ++index) {
      const pkcs11::SlotInfo& slot = slots[index];
      auto certs = pkcs11::ListCertificates(path->string(), slot.SlotID, options);
      // A slot that cannot be listed is logged and passed over, not treated as a failure.
      if (!certs) {
        LogLine("TC kart tarama - driver %s slot %d listelenemiyor: %v", driver, slot.SlotID,
                certs.error());
        continue;
      }
      for (const pkcs11::CertificateInfo& cert : *certs) {
        if (cert.TCKimlikNo != tc) continue;
        LogLine("TC %s ile eşleşen kart bulundu: driver=%s slotIndex=%d slotID=%d", tc, driver,
                index, slot.SlotID);
        // The slot is taken by its position, which moves when a card is put into an earlier
        // reader meanwhile; a session on a token without this certificate fails before the
        // login, so the PIN meant for the holder of tc is never presented to another card.
        options.requireCertificate = cert.Der;
        // The index is the slot's position in this driver's listing, cast to the int that
        // InitPKCS11WithSlot takes.
        auto token = pkcs11::InitPKCS11WithSlot(path->string(), pin.View(), static_cast<int>(index),
                                                options);
        pin.LoginDone();
        return token;
      }
    }
  }
  pin.LoginDone();
  return Fail(i18n::Tf("api.tc_card_not_found", tc));
}

// Unlike signDocumentByTC, a missing timestamp record fails here even for a BES level. The URL
// doubles as the signature's name, and postUrl is only logged.
Result<Bytes> signDocument(const FlowEnv& env, std::stop_token stop, std::string_view url, Pin& pin,
                           std::string_view level, std::string_view postUrl) {
  LogSignature("=== API Sign Request (Port 2152) ===");
  LogSignature("Document URL: %s", url);
  LogSignature("Signature Level: %s", level);
  LogSignature("Post URL: %s", postUrl);
  auto doc = DownloadToSign(env, stop, url, false);
  if (!doc) return std::unexpected(doc.error());

  // The one read of the settings: the source, user name and password come from one record.
  std::shared_ptr<const TimestampConfig> ts = GetTimestampConfig();
  if (!ts) {
    LogSignature("ERROR: Timestamp config not initialized");
    return Fail(i18n::T("api.timestamp_not_initialized"));
  }
  std::string_view source;
  if (TimestampedLevel(level)) {
    source = ts->URL;
    LogLine("Using timestamp source: %s", source);
    LogSignature("Timestamp server: %s", source);
  } else {
    LogSignature("BES signature - no timestamp");
  }
  if (auto wanted = StillWanted(stop); !wanted) return std::unexpected(wanted.error());
  auto token = OpenConfiguredToken(env, stop, pin);
  if (!token) return std::unexpected(token.error());
  auto sig = SignCAdES(env, *token, *doc, url, source, level, ts.get(), true);
  // The session is cleaned up before the result is looked at, so a failed signature closes it too.
  token->Cleanup();
  if (!sig) {
    LogLine("Signature creation error: %v", sig.error());
    LogSignature("ERROR: Signature creation failed: %v", sig.error());
    // The engine's text is mapped to a translated one; the raw error goes only to the logs.
    return Fail(getSignatureErrorMessage(sig.error()));
  }
  LogLine("Document signed successfully: %d bytes", sig->size());
  LogSignature("Signature created successfully: %d bytes", sig->size());
  LogSignature("=== API Sign Completed Successfully ===");
  return sig;
}

// Needs the timestamp record only for a timestamped level, and finds the card by national number
// instead of using the configured driver.
Result<Bytes> signDocumentByTC(const FlowEnv& env, std::stop_token stop, std::string_view tc,
                               Pin& pin, std::string_view url, std::string_view level,
                               std::string_view postUrl) {
  (void)postUrl;  // the route uploads; the by-TC flow's lines do not name it
  LogSignature("=== API SignByTC Request (Port 2152) ===");
  LogSignature("TC: %s, Document URL: %s, Level: %s", tc, url, level);
  auto doc = DownloadToSign(env, stop, url, true);
  if (!doc) return std::unexpected(doc.error());

  // Read once, here: the user name and password go with the address they were pushed with,
  // even when a push replaces the record while the card is searched.
  std::shared_ptr<const TimestampConfig> ts = GetTimestampConfig();
  std::string_view source;
  if (TimestampedLevel(level)) {
    if (!ts) {
      LogSignature("ERROR: Timestamp config not initialized");
      return Fail(i18n::T("api.timestamp_not_initialized"));
    }
    source = ts->URL;
    LogSignature("Timestamp server: %s", source);
  }
  if (auto wanted = StillWanted(stop); !wanted) return std::unexpected(wanted.error());
  LogSignature("Locating card for TC: %s", tc);
  // The PIN goes only to the card holding a certificate with this number.
  auto token = initPKCS11ByTC(env, tc, pin, stop);
  if (!token) {
    LogLine("TC kart başlatma hatası: %v", token.error());
    LogSignature("ERROR: Card not found for TC %s: %v", tc, token.error());
    return Fail(i18n::TranslateError(token.error()));
  }
  LogSignature("Card found - CN=%s, Serial=%s", SessionCommonName(*token), SessionSerial(*token));
  // processLines false keeps the engine lines out of the process log.
  auto sig = SignCAdES(env, *token, *doc, url, source, level, ts.get(), false);
  token->Cleanup();
  if (!sig) {
    LogLine("İmza hatası (TC=%s): %v", tc, sig.error());
    LogSignature("ERROR: Signature creation failed: %v", sig.error());
    return Fail(getSignatureErrorMessage(sig.error()));
  }
  LogLine("TC=%s için imza başarıyla oluşturuldu: %d bytes", tc, sig->size());
  LogSignature("Signature created successfully: %d bytes", sig->size());
  LogSignature("=== API SignByTC Completed Successfully ===");
  return sig;
}

// Signs env.kepStatement, never a download, at BES with no timestamp or credentials; path only
// names the signature and fills the log.
Result<Bytes> signDocumentBESForKEP(const FlowEnv& env, std::stop_token stop, std::string_view path,
                                    Pin& pin, std::string_view postUrl) {
  LogSignature("=== API KEP Login Signature Request (Port 2152) ===");
  LogSignature("Document Path: %s", path);
  LogSignature("Post URL: %s", postUrl);
  LogLine("Signing KEP login message with BES signature");
  LogSignature("Signing KEP login message (%d bytes)", env.kepStatement.size());
  if (auto wanted = StillWanted(stop); !wanted) return std::unexpected(wanted.error());
  auto token = OpenConfiguredToken(env, stop, pin);
  if (!token) return std::unexpected(token.error());
  LogLine("Signing KEP message with BES signature level");
  LogSignature("Creating BES signature for KEP login...");
  auto sig = cades::CreateCAdESSignature(*token, AsBytes(env.kepStatement), path, "", "bes", "", "",
                                         env.cades);
  token->Cleanup();
  if (!sig) {
    LogLine("Signature creation error: %v", sig.error());
    LogSignature("ERROR: KEP signature creation failed: %v", sig.error());
    return Fail(getSignatureErrorMessage(sig.error()));
  }
  LogLine("KEP message signed successfully: %d bytes", sig->size());
  LogSignature("KEP signature created successfully: %d bytes", sig->size());
  LogSignature("=== API KEP Signature Completed Successfully ===");
  return sig;
}

// A URL containing kEBYSMarker (matched case-sensitively) signs env.kepStatement; any other URL is
// downloaded and signed. Either way the level is BES without a timestamp.
Result<Bytes> signBESDocument(const FlowEnv& env, std::stop_token stop, std::string_view url,
                              Pin& pin, std::string_view postUrl) {
  LogSignature("=== API EBYS BES Signature Request (Port 2152) ===");
  LogSignature("Document URL: %s", url);
  LogSignature("Post URL: %s", postUrl);
  // Declared outside the branch so that the buffer content views outlives the signing call.
  Bytes downloaded;
  BytesView content;
  if (url.find(kEBYSMarker) != std::string_view::npos) {
    content = AsBytes(env.kepStatement);
    LogLine("Signing EBYS login message with BES signature");
    LogSignature("EBYS login message detected (%d bytes)", content.size());
  } else {
    LogSignature("Downloading document for EBYS signing...");
    auto bytes = env.transfer->downloadDocument(url, stop);
    if (!bytes) {
      LogSignature("ERROR: Failed to download document: %v", bytes.error());
      return std::unexpected(bytes.error());
    }
    downloaded = std::move(*bytes);
    content = downloaded;
    LogLine("Downloaded document from URL: %d bytes", content.size());
    LogSignature("Document downloaded: %d bytes", content.size());
  }
  if (auto wanted = StillWanted(stop); !wanted) return std::unexpected(wanted.error());
  auto token = OpenConfiguredToken(env, stop, pin);
  if (!token) return std::unexpected(token.error());
  LogLine("Signing data with BES signature level");
  LogSignature("Creating BES signature for EBYS...");
  auto sig = cades::CreateCAdESSignature(*token, content, url, "", "bes", "", "", env.cades);
  token->Cleanup();
  if (!sig) {
    LogLine("Signature creation error: %v", sig.error());
    LogSignature("ERROR: EBYS signature creation failed: %v", sig.error());
    return Fail(getSignatureErrorMessage(sig.error()));
  }
  LogLine("Data signed successfully: %d bytes", sig->size());
  LogSignature("EBYS signature created successfully: %d bytes", sig->size());
  LogSignature("=== API EBYS Signature Completed Successfully ===");
  return sig;
}

// The first row whose phrase the error contains decides the text, so row order matters, and no
// match gives the general create-error text. For example, "finalizePDF: write failed" maps to
// sign.error_pdf_write, and an error mentioning both "document too large" and "ParsePDF" maps to
// sign.error_pdf_limits, because that row comes first.
std::string getSignatureErrorMessage(const Error& err) {
  struct Row {
    std::string_view phrase;
    std::string_view key;
  };
  static constexpr Row kRows[] = {
      {"timestamp required", "sign.error_ts001"},
      {"CA certificates required", "sign.error_ca001"},
      {"signer OCSP required", "sign.error_ocsp001"},
      {"revocation data required", "sign.error_rev001"},
      // The PDF signer's refusals of a document it must not change.
      {"encrypted PDF documents cannot be signed", "sign.error_encrypted"},
      {"the document is certified and allows no changes", "sign.error_certified"},
      // The PDF signer's other failures, each with a text that says why (its own words go to
      // the logs): a timestamp it could not have, a value too large for its room, a document
      // past the reader's limits, a certificate it cannot sign with, a card that did not sign,
      // an update it could not complete, and a document it cannot read.
      {"timestamp source required", "sign.error_ts001"},
      {"document timestamp: ", "sign.error_ts001"},
      {"exceeds placeholder", "sign.pades_size_error"},
      {"decodes to more than", "sign.error_pdf_limits"},
      {"decode to more than", "sign.error_pdf_limits"},
      {"objects, more than", "sign.error_pdf_limits"},
      {"page tree deeper than", "sign.error_pdf_limits"},
      {"values nested deeper than", "sign.error_pdf_limits"},
      {"document too large", "sign.error_pdf_limits"},
      {"ComputeByteRangeHash: ", "sign.error_signer_certificate"},
      {"createDetachedCMS: ", "sign.error_card"},
      {"finalizePDF: ", "sign.error_pdf_write"},
      {"after ByteRange fill-in", "sign.error_pdf_write"},
      {"could not find /Contents", "sign.error_pdf_write"},
      {"DSS certificate: ", "sign.error_pdf_write"},
      {"DSS value: ", "sign.error_pdf_write"},
      {"total length mismatch", "sign.error_pdf_write"},
      {"ParsePDF", "sign.error_pdf_damaged"},
      {"preparePDF: ", "sign.error_pdf_damaged"},
      {"catalog ", "sign.error_pdf_damaged"},
      {"first page ", "sign.error_pdf_damaged"},
      {"xref offset ", "sign.error_pdf_damaged"},
      {"is not below the update's /Size", "sign.error_pdf_damaged"},
      {"cross-reference data is damaged", "sign.error_pdf_damaged"},
  };
  for (const Row& row : kRows) {
    if (err.Contains(row.phrase)) return i18n::T(row.key);
  }
  return i18n::T("sign.create_error");
}

bool isKEPLoginRequest(std::string_view path) {
  // ASCII letters are lowered before the search, so upper-case spellings of a lower-case marker
  // still match.
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(kKEPMarker) != std::string::npos;
}

// The common name of the session's certificate, for the log lines.
std::string SessionCommonName(const TokenSession& token) {
  return x509::SubjectCommonName(token.Certificate());
}

// The same certificate's serial, in decimal.
std::string SessionSerial(const TokenSession& token) {
  return x509::SerialDecimal(token.Certificate());
}

}  // namespace orvane::restapi
