#pragma once
// The SOAP messages sent to the operators (ETSI TS 102 204 v1.1.2 over SOAP 1.1 or 1.2), as
// exact texts: every element tag on a line of its own (a leaf element's start tag, text and
// end tag on one line), lines joined by line feeds, no indentation, attributes in a fixed
// order, nothing after the envelope's end tag. The detection queries carry no XML
// declaration; the signature requests begin with "<?xml version='1.0' encoding='UTF-8'?>"
// directly followed by the envelope's start tag.
//
// Every value (identifiers, password, namespaces, addresses, the number, the data) is
// XML-escaped where it is written, so no value can add markup.
//
// Pure functions, but for StartFields, which draws a transaction identifier; thread-safe.
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mobile/options.h"

namespace orvane::mobile {

// Standard namespaces of the messages.
inline constexpr std::string_view kSoap11Namespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoap12Namespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kXsdNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view kEtsiNamespace = "http://uri.etsi.org/TS102204/v1.1.2#";
inline constexpr std::string_view kXmlSignatureNamespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kXmlEncryptionNamespace = "http://www.w3.org/2001/04/xmlenc#";
// The XML Encryption identifier of SHA-256: Turk Telekom's signature profile.
inline constexpr std::string_view kXmlEncryptionSHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";

// The text shown on the subscriber's phone.
inline constexpr std::string_view kDataToBeDisplayed = "Orvane EBYS mobil imza";
// Turk Telekom's AP_URL: a reply address on the machine's loopback host name.
inline constexpr std::string_view kTurkTelekomReplyURL = "http://localhost/MsspReceiver.asmx";

// The values one message carries.
struct RequestFields {
  std::string apID;
  std::string apPWD;
  std::string transID;  // AP_TransID, in the form the message takes
  std::string instant;  // Instant, in the form the message takes
  std::string msisdn;   // the number as this operator gets it
  std::string data;     // signature requests: DataToBeSigned, standard Base64
};

// The fields a message starts from: the account, the number (which must pass
// CheckPhoneNumber), the Instant given, and as AP_TransID the first idLength characters of a
// new UUID (NewUUID; none drawn when idLength is 0). Errors: those of CheckPhoneNumber and
// NewUUID.
Result<RequestFields> StartFields(std::string_view number, std::string_view apID,
                                  std::string_view apPWD, std::string instant, size_t idLength,
                                  const Options& options);

// Detection queries.
std::string TurkTelekomProfileQuery(const RequestFields& f, std::string_view serviceNamespace);
std::string TurkcellProfileQuery(const RequestFields& f);
std::string VodafoneRegistration(const RequestFields& f, std::string_view serviceNamespace,
                                 std::string_view msspID);

// Signature requests (MSS_SignatureReq, TimeOut "150", MessagingMode "synch").
std::string TurkcellSignatureRequest(const RequestFields& f, std::string_view signatureProfile);
std::string VodafoneSignatureRequest(const RequestFields& f, std::string_view serviceNamespace,
                                     std::string_view msspID);
std::string TurkTelekomSignatureRequest(const RequestFields& f, std::string_view serviceNamespace);

}  // namespace orvane::mobile
