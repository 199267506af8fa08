#pragma once
// The signing flows behind the CAdES routes, and the token steps that the PAdES and XAdES
// routes share with them: the driver choice, the token session for a web request (by driver,
// or by the card that holds a national identity number), the engines' failures as user
// texts. Every flow writes its steps to the signature log and the process log; no line holds
// the PIN.
//
// Each flow runs to its end on its request's task and shares nothing with another flow but the
// pushed timestamp settings (read once per flow) and the immutable download client. Each takes
// its request's stop: once it is requested (the client has gone, the service is closing) the
// download and the waits for room and for the token end, and no PIN is presented. A token
// session a flow opens is ended on every way out; the flows return the signature, which the
// route uploads.
//
// Thread-safety: FlowEnv is immutable while the service runs; any number of flows at once.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/cades/cades.h"
#include "internal/pades/pades.h"
#include "internal/pkcs11/options.h"
#include "internal/pkcs11/session.h"
#include "internal/restapi/pin.h"
#include "internal/restapi/transfer.h"
#include "internal/xades/xades.h"

namespace orvane::restapi {

// The markers of login requests in a document URL: the KEP one (any case; SignDocument and
// MultiDocumentSign), the EBYS one (exact case; BESSinger). Routes delete them, in exact
// case, from the post URL and the name.
inline constexpr std::string_view kKEPMarker = "loginforvexlo";
inline constexpr std::string_view kEBYSMarker = "loginebys";

// What the flows take from the service.
struct FlowEnv {
  pkcs11::Options tokens;  // guardLastPinTry set: logins on behalf of a web page
  std::shared_ptr<const Transfer> transfer;
  std::string kepStatement;  // the KEP login statement's UTF-8 bytes
  cades::Options cades;
  pades::Options pades;
  xades::Options xades;
};

// Steps 1 and 2 of the driver choice: the configured driver's file name, or empty for the
// automatic search (no settings, or default_driver empty or "auto"). quiet: the PAdES archive
// route's form (only "Warning: Failed to load config: %v" when the settings cannot be read, no
// "Using ..." lines).
std::string ChooseDriver(bool quiet = false);
// InitPKCS11Auto for an empty or "auto" driver, else InitPKCS11 with the driver's path; the
// PIN is wiped from pin after the attempt. Once stop (the request's) is requested a login
// that would still wait for the token gives up before the PIN is presented ("login
// cancelled"), as does one that has not begun.
Result<pkcs11::TokenSession> initPKCS11ForAPI(const FlowEnv& env, std::string_view driver, Pin& pin,
                                              std::stop_token stop = {});
// The slot of the first certificate whose national identity number is tc exactly, through
// the drivers in listing order and their slots in order; InitPKCS11WithSlot there. Errors:
// "kart tarama hatası: ..." when the listing fails, Tf(api.tc_card_not_found, tc). stop as for
// initPKCS11ForAPI.
Result<pkcs11::TokenSession> initPKCS11ByTC(const FlowEnv& env, std::string_view tc, Pin& pin,
                                            std::stop_token stop = {});

// A downloaded document (a parallel signature for a ".p7s" one) at level; needs pushed
// timestamp settings at every level.
Result<Bytes> signDocument(const FlowEnv& env, std::stop_token stop, std::string_view url, Pin& pin,
                           std::string_view level, std::string_view postUrl);
// The same on the card that holds the national identity number tc; the settings are needed
// at xlong, p4 and esa only.
Result<Bytes> signDocumentByTC(const FlowEnv& env, std::stop_token stop, std::string_view tc,
                               Pin& pin, std::string_view url, std::string_view level,
                               std::string_view postUrl);
// The KEP login statement at bes; nothing downloaded.
Result<Bytes> signDocumentBESForKEP(const FlowEnv& env, std::stop_token stop, std::string_view path,
                                    Pin& pin, std::string_view postUrl);
// A downloaded document, or the login statement for a URL holding "loginebys", at bes.
Result<Bytes> signBESDocument(const FlowEnv& env, std::stop_token stop, std::string_view url,
                              Pin& pin, std::string_view postUrl);

// The user text for an engine error: the code of the first of "timestamp required", "CA
// certificates required", "signer OCSP required", "revocation data required" in its text
// (sign.error_ts001 ... sign.error_rev001), then the PDF signer's refusals "encrypted PDF
// documents cannot be signed" (sign.error_encrypted) and "the document is certified and allows
// no changes" (sign.error_certified), else sign.create_error.
std::string getSignatureErrorMessage(const Error& err);

// Whether the lower-cased path contains "loginforvexlo".
bool isKEPLoginRequest(std::string_view path);

// "PKCS#11 initialized - Certificate: CN=<cn>, Serial=<decimal>" and the like: the session
// certificate's common name and decimal serial ("<nil>" without one).
std::string SessionCommonName(const pkcs11::TokenSession& token);
std::string SessionSerial(const pkcs11::TokenSession& token);

}  // namespace orvane::restapi
