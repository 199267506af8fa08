#pragma once
// Enveloping XAdES signatures (ETSI TS 101 903 v1.3.2) over arbitrary bytes: the data travels
// base64-encoded in a ds:Object of the signature itself, the signing certificate is named by
// the signed properties, and with a timestamp source a signature timestamp over the
// ds:SignatureValue element is added (XAdES-T); without one the result is XAdES-BES.
//
// No XML library is involved: every fragment is written as the very text that Canonical XML
// 1.0 (without comments) makes of it inside the final document, namespace declarations of the
// two prefixes included, so each digest is taken over the bytes written. Once embedded under
// the root (which declares both prefixes) the fragments lose those declarations again
// (stripNsDeclarations). The layout, byte for byte:
//
//   <?xml version="1.0" encoding="UTF-8"?>LF
//   <xades:XAdESSignatures xmlns:ds=.. xmlns:xades=..><ds:Signature Id="id-signature">
//     ds:SignedInfo  ds:SignatureValue  ds:KeyInfo  ds:Object (the data)
//     <ds:Object><xades:QualifyingProperties ..>..</xades:QualifyingProperties></ds:Object>
//   </ds:Signature></xades:XAdESSignatures>            (no line end after the root)
//
// Only text that Canonical XML leaves as it stands may appear: the issuer name, the one piece
// from outside, has "&", "<" and ">" written as entities and CR as "&#xD;", and a name holding
// a character that XML 1.0 does not allow (most C0 controls, U+FFFE, U+FFFF) or bytes that are
// not UTF-8 is refused before the token is asked to sign.
//
// Progress lines go through Options::progress, the process log by default. Every failure
// returns an error and no document; the token session stays the caller's and open.
//
// Thread-safety: no shared state; the token session must not be used by another task while a
// call runs.
#include <p11-kit/pkcs11.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/asn1/signer.h"
#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/pkcs11/binding.h"
#include "internal/pkcs11/session.h"
#include "internal/timestamp/timestamp.h"

namespace orvane::xades {

// The standards' identifiers.
inline constexpr std::string_view kNamespaceDS = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kNamespaceXAdES = "http://uri.etsi.org/01903/v1.3.2#";
inline constexpr std::string_view kC14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr std::string_view kDigestSHA256 = "http://www.w3.org/2001/04/xmlenc#sha256";
// RFC 4051 section 2.3.2 and 2.3.6.
inline constexpr std::string_view kSignatureRSASHA256 =
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kSignatureECDSASHA256 =
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
inline constexpr std::string_view kSignatureECDSASHA384 =
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384";
inline constexpr std::string_view kSignedPropertiesType =
    "http://uri.etsi.org/01903#SignedProperties";

inline constexpr std::string_view kSignatureId = "id-signature";
inline constexpr std::string_view kDataObjectId = "id-data-object";
inline constexpr std::string_view kSignedPropertiesId = "id-xades-signed-props";
inline constexpr std::string_view kSignatureValueId = "id-signature-value";
inline constexpr std::string_view kDataReferenceId = "r-id-1";
inline constexpr std::string_view kMimeType = "application/octet-stream";

// Seams for tests; the defaults are the production behaviour.
struct Options {
  const base::Clock* clock = &base::SystemClock();  // the signing time, read once at the start
  // The timestamp request's limits and the national service's address; the timestamp client's
  // own lines go through timestamp.progress.
  timestamp::Options timestamp;
  // Every line of the signer itself; must outlive the call.
  std::reference_wrapper<base::ProgressSink> progress = base::LogProgress();
};

// The XML document (UTF-8). The key signs through context on session; certificate is the
// signer's, named in the signed properties and carried in the key info. An empty timestamp
// source gives XAdES-BES; any other makes the timestamp required. Errors: "EC hash info: %v"
// (an EC key on a curve other than P-256 and P-384), "issuer name: %v" (a name that XML cannot
// carry), "SignInit: %v", "Sign: %v" (also for an ECDSA value that is not r||s of the curve's
// size), "timestamp: %v", "no signing certificate".
Result<Bytes> CreateXAdESSignature(pkcs11::ModuleContext& context, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE key, const X509* certificate, BytesView data,
                                   std::string_view timestampSource, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options = {});
// The same with the session's own key and certificate. Error: "no token session" for an ended
// session.
Result<Bytes> CreateXAdESSignature(const pkcs11::TokenSession& token, BytesView data,
                                   std::string_view timestampSource, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options = {});

// The ds:SignatureMethod of the key profile: ecdsa-sha384 on P-384, ecdsa-sha256 on any other
// EC key, rsa-sha256 otherwise.
std::string_view SignatureMethod(const asn1::SignerProfile& profile);

// The signing time as written: 2026-03-01T09:05:00Z (UTC, whole seconds).
std::string SigningTimeText(base::TimePoint t);

// The ds:X509IssuerName text: the certificate's issuer in the RFC 2253 form of
// x509::IssuerRFC2253, escaped for element content by xmlEscape. Errors: xmlEscape's.
Result<std::string> IssuerNameText(const X509* certificate);

// xades:SignedProperties with both namespace declarations: signing time, the certificate's
// SHA-256 digest, issuer name and decimal serial, and the data object's MIME type. Errors:
// "issuer name: %v", and "failed to encode certificate: ..." for a certificate without DER.
Result<std::string> buildSignedProperties(const X509* certificate, base::TimePoint signingTime);

// ds:SignedInfo with both namespace declarations: Canonical XML 1.0, the signature method,
// the reference to the data object and the one to the signed properties, each with its
// SHA-256 digest (base64), no transforms.
std::string buildSignedInfo(std::string_view dataDigest, std::string_view propertiesDigest,
                            std::string_view signatureMethod);

// ds:KeyInfo with the certificate's DER in base64. Errors: "failed to encode certificate: ...".
Result<std::string> buildKeyInfo(const X509* certificate);

// ds:SignatureValue with both namespace declarations and the signature in base64.
std::string buildSignatureValue(BytesView signature);

// xades:UnsignedProperties holding the signature timestamp (the token's DER in base64).
std::string buildUnsignedProperties(std::string_view base64Token);

// xades:QualifyingProperties targeting the signature: the signed properties (as
// buildSignedProperties writes them; their declarations are stripped here) and the unsigned
// properties when not empty.
std::string buildQualifyingProperties(std::string_view signedProperties,
                                      std::string_view unsignedProperties);

// ds:Object holding the data in base64, with both namespace declarations.
std::string buildDataObject(BytesView data);

// The document of the fragments as the builders above write them: signed info, signature
// value and data object are stripped of their declarations here.
std::string assembleXML(std::string_view signedInfo, std::string_view signatureValue,
                        std::string_view keyInfo, std::string_view dataObject,
                        std::string_view qualifyingProperties);

// The fragment without the declarations ` xmlns:ds="<ds namespace>"` and
// ` xmlns:xades="<xades namespace>"` (the blank before each included). Only start tags are
// touched: character data that happens to spell a declaration stays as it is.
std::string stripNsDeclarations(std::string_view fragment);

// Text escaped for element content as Canonical XML 1.0 writes it: "&" "&amp;", "<" "&lt;",
// ">" "&gt;", CR "&#xD;"; everything else as it stands (the double quote, tab, line feed,
// UTF-8). Errors: "character U+%04X at byte %d is not allowed in XML 1.0", "invalid UTF-8 at
// byte %d".
Result<std::string> xmlEscape(std::string_view text);

// Base64 of the text's SHA-256.
std::string hashB64(std::string_view text);

}  // namespace orvane::xades
