/*
 * Sends signature requests for three ProviderRecord kinds and turns each reply into a certificate
 * and a bare signature value. Each SignHash builds the request fields from the record's account,
 * the cleaned number, the clock's instant and an identifier length chosen per operator. It posts
 * the request through Exchange and hands the reply text to that operator's reader.
 * TurkcellProvider's reader tries many tags, an XML signature document and a PKCS#7 fallback;
 * VodafoneProvider's requires PKCS#7 in Base64Signature; TurkTelekomProvider's takes
 * SignatureValue and X509Data directly. All three readers finish in BareSignatureValue, and the
 * New* functions fill the records from OperatorSettings and Options.
 */
#include "internal/mobile/provider.h"

#include <openssl/x509.h>

#include <array>

#include "internal/asn1/ec.h"
#include "internal/asn1/reader.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/mobile/pkcs7.h"
#include "internal/mobile/requests.h"
#include "internal/mobile/values.h"
#include "internal/mobile/xml.h"

namespace orvane::mobile {
namespace {

// Lowers ASCII letters only; other bytes pass through unchanged. It is used only for the
// case-insensitive search for "signature" in a reply.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The fields of a signature request: the record's account, the cleaned number.
Result<RequestFields> SignatureFields(const ProviderRecord& p, std::string_view phoneNumber,
                                      base::TimePoint now, size_t idLength) {
  // The identifier length is 30 for TurkcellProvider and 36 for VodafoneProvider.
  // TurkTelekomProvider passes 0 and sets its transaction ID afterwards.
  return StartFields(cleanPhoneNumber(phoneNumber), p.ClientID, p.APIKey, InstantISO(now), idLength,
                     p.options);
}

// Posts the request and turns the operator's own failure report into the error.
Result<std::string> Exchange(const ProviderRecord& p, const std::string& body) {
  auto reply = callSignatureService(p.APIEndpoint, body, p.options.signatureTimeout, p.Namespaces,
                                    p.APIKey, p.options);
  // Failures of the call itself are wrapped here; only a reply that actually arrived is checked
  // for the operator's own failure report.
  if (!reply) return Wrap("failed to call signature service", reply.error());
  // A service may echo the request, AP_PWD included, in its error message.
  if (auto ok = checkForError(*reply); !ok) {
    // Only the redacted message text survives; the original error is not wrapped, so nothing else
    // of it is passed up.
    return Fail(RedactPassword(ok.error().Message(), p.APIKey));
  }
  return reply;
}

// Whether the bytes are exactly one DER SEQUENCE { INTEGER, INTEGER } (an ECDSA-Sig-Value).
bool IsDerEcdsaSignature(BytesView value) {
  // For example, 30 06 02 01 01 02 01 02 passes. The same bytes followed by one more byte fail the
  // first AtEnd, and a SEQUENCE of three INTEGERs fails the last check.
  asn1::Reader top(value);
  auto seq = top.ReadSequence();
  if (!seq || !top.AtEnd()) return false;
  return seq->ReadInteger() && seq->ReadInteger() && seq->AtEnd();
}

// The certificate text between a start tag and its end tag, with white space, line feeds and
// carriage returns taken out, decoded as Base64.
std::optional<Bytes> CertificateInXml(std::string_view xml, std::string_view startTag) {
  const size_t start = FindText(xml, startTag);
  if (start == std::string_view::npos) return std::nullopt;
  // The end tag is built by putting "/" after the "<": "<ns2:X509Data>" gives "</ns2:X509Data>".
  const std::string endTag = "</" + std::string(startTag.substr(1));
  const size_t from = start + startTag.size();
  // The end tag is searched for from after the start tag, so it cannot match text that comes
  // before it.
  const size_t end = FindText(xml, endTag, from);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text;
  for (char c : xml.substr(from, end - from)) {
    // Base64 that is wrapped across lines or indented inside the element would not decode
    // otherwise.
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') continue;
    text += c;
  }
  auto der = base::Base64Decode(text);
  // A decoding failure counts as not found, so the caller moves on to its next tag.
  if (!der) return std::nullopt;
  return std::move(*der);
}

// A SignerInfo with signed attributes has signed attributes of the service's own (RFC 5652
// 5.4), not the DigestInfo sent: its value verifies over nothing the caller built.
Result<void> SignsTheDataSent(const PKCS7Signer& signer) {
  if (!signer.signedAttributes) return {};
  return Fail("failed to extract signature from PKCS7: the SignerInfo signs attributes of its own");
}

}  // namespace

// A bare 32-byte digest is taken as it is. A 51-byte SHA-256 DigestInfo, SEQUENCE {
// AlgorithmIdentifier, OCTET STRING of 32 bytes }, passes the size test and yields its 32 digest
// bytes. A 20-byte input fails with "got 20 bytes".
Result<Bytes> TurkcellDigest(BytesView data) {
  if (data.size() == 32) return Bytes(data.begin(), data.end());
  if (data.size() > 50) {
    asn1::Reader top(data);
    if (auto info = top.ReadSequence()) {
      if (info->ReadSequence()) {
        if (auto digest = info->ReadOctetString(); digest && digest->size() == 32) {
          return Bytes(digest->begin(), digest->end());
        }
      }
    }
  }
  return Fail(
      base::Sprintf("invalid hash length: expected 32 bytes (SHA256), got %d bytes", data.size()));
}

Result<Bytes> BareSignatureValue(Bytes value, const X509* cert) {
  // Values for non-EC keys, and EC values already in DER, are returned unchanged. Only a raw EC
  // value is converted, using the curve size read from the certificate.
  if (x509::KeyAlgorithmName(cert) != "EC" || IsDerEcdsaSignature(value)) return value;
  auto info = asn1::GetECHashInfo(cert);
  if (!info) return Wrap("invalid ECDSA signature value", info.error());
  auto der = asn1::ConvertECDSARawToDER(value, info->CurveBits);
  if (!der) return Wrap("invalid ECDSA signature value", der.error());
  return der;
}

Result<SignedHash> ReadTurkcellReply(std::string_view reply, std::string_view password,
                                     const base::Progress& out) {
  // Every piece of reply text that reaches the progress lines goes through this, with the APIKey
  // (the record's AP_PWD) redacted.
  auto shown = [&](size_t n) { return RedactPassword(Preview(reply, n), password); };
  if (reply.size() <= 1000) {
    out.Printf("Turkcell response: %s\n", shown(1000));
  } else {
    out.Printf("Turkcell response (first 1000 chars): %s...\n", shown(1000));
  }

  // The tags are searched in this order and the first that yields a value wins. When none does,
  // lastSearch holds the error of the last tag tried.
  static constexpr std::array<std::string_view, 10> kSignatureTags = {
      "ns2:Base64Signature", "Base64Signature",    "ns2:SignatureValue",  "SignatureValue",
      "ns3:Base64Signature", "ns3:SignatureValue", "ns4:Base64Signature", "ns4:SignatureValue",
      "ns5:Base64Signature", "ns5:SignatureValue"};
  std::optional<std::string> signatureText;
  Error lastSearch;
  for (std::string_view tag : kSignatureTags) {
    auto found = parseXMLValue(reply, tag);
    if (!found) {
      lastSearch = found.error();
      continue;
    }
    out.Printf("Found signature with tag: %s\n", tag);
    signatureText = std::move(*found);
    break;
  }
  if (!signatureText) {
    // The lowered reply tells a reply with no signature at all from one that names it under an
    // unlisted tag; only the second case shows a 500-character preview.
    if (FindText(Lower(reply), "signature") == std::string::npos) {
      return Wrap("failed to find signature tag in response", lastSearch);
    }
    return Fail(base::Sprintf(
        "failed to find signature tag in response, but 'signature' found in response. Response "
        "preview: %s",
        shown(500)));
  }
  // The decoded value is read as text for the certificate search below even when it is DER; in
  // that case the searches simply find nothing.
  auto decoded = base::Base64DecodeSkipNewlines(*signatureText);
  if (!decoded) return Wrap("failed to decode signature", decoded.error());
  const std::string_view signatureXml = AsText(*decoded);

  out.Println("Attempting to extract certificate from Base64Signature (XML format)...");
  std::optional<Bytes> certDer;
  static constexpr std::array<std::string_view, 8> kXmlCertificateTags = {"<X509Certificate>",
                                                                          "<ns2:X509Certificate>",
                                                                          "<ns3:X509Certificate>",
                                                                          "<ns4:X509Certificate>",
                                                                          "<X509Data>",
                                                                          "<ns2:X509Data>",
                                                                          "<ns3:X509Data>",
                                                                          "<ns4:X509Data>"};
  // These tags include the angle brackets because CertificateInXml matches them literally. The
  // first tag whose text decodes as Base64 is taken.
  for (std::string_view tag : kXmlCertificateTags) {
    certDer = CertificateInXml(signatureXml, tag);
    if (certDer) {
      out.Printf("Found certificate in XML signature with tag: %s\n", tag);
      break;
    }
  }
  // Here, a tag found in the outer reply whose text does not decode moves the search on to the
  // next tag.
  if (!certDer) {
    out.Println("Certificate not found in signature XML, searching in response...");
    static constexpr std::array<std::string_view, 8> kReplyCertificateTags = {
        "ns2:X509Data", "ns2:X509Certificate", "X509Data",     "X509Certificate",
        "ns3:X509Data", "ns3:X509Certificate", "ns4:X509Data", "ns4:X509Certificate"};
    for (std::string_view tag : kReplyCertificateTags) {
      auto found = parseXMLValue(reply, tag);
      if (!found) continue;
      out.Printf("Found certificate in response with tag: %s\n", tag);
      if (auto der = base::Base64DecodeSkipNewlines(*found)) {
        certDer = std::move(*der);
        break;
      }
    }
  }

  SignedHash result;
  Bytes value;
  // With a certificate in hand, the value comes from the signature XML's SignatureValue. Decoded
  // text that is XML but lacks a SignatureValue is refused, and anything else is taken as the
  // value itself.
  if (certDer) {
    auto cert = x509::Parse(*certDer);
    if (!cert) return std::unexpected(cert.error());
    result.certificate = std::move(*cert);
    // The bare value: the XML signature's SignatureValue (XML-DSig writes it with any prefix,
    // and may give it an Id); a reply whose signature element held the value itself has no
    // document around it.
    if (auto found = ElementText(signatureXml, "SignatureValue")) {
      auto bare = base::Base64DecodeSkipNewlines(*found);
      if (!bare) return Wrap("failed to decode signature value", bare.error());
      value = std::move(*bare);
    } else if (IsXmlText(signatureXml)) {
      return Fail("failed to find SignatureValue in signature XML");
    } else {
      value = std::move(*decoded);
    }
  } else {
    // With no certificate anywhere, the decoded bytes must be a PKCS#7 SignedData. On failure, up
    // to 2000 characters of the reply are printed before the error is returned.
    out.Println("Attempting PKCS7 certificate extraction...");
    auto signer = ReadPKCS7Signer(*decoded);
    if (!signer) {
      if (reply.size() <= 2000) {
        out.Printf("Full response: %s\n", shown(2000));
      } else {
        out.Printf("Full response (first 2000 chars): %s...\n", shown(2000));
      }
      return Fail("failed to find certificate in response or signature XML");
    }
    // A SignerInfo with signed attributes is refused before its certificate is taken.
    if (auto ok = SignsTheDataSent(*signer); !ok) return std::unexpected(ok.error());
    result.certificate = std::move(signer->certificate);
    value = std::move(signer->signature);
  }
  // Every successful path ends here, so a raw EC value from any source is turned into DER.
  auto bare = BareSignatureValue(std::move(value), result.certificate.get());
  if (!bare) return std::unexpected(bare.error());
  result.signature = std::move(*bare);
  return result;
}

Result<SignedHash> ReadVodafoneReply(std::string_view reply) {
  // Only the unprefixed tag is searched, and the value must be a PKCS#7 SignedData; there is no
  // XML or raw fallback.
  auto text = parseXMLValue(reply, "Base64Signature");
  if (!text) return Wrap("failed to find Base64Signature in response", text.error());
  auto decoded = base::Base64DecodeSkipNewlines(*text);
  if (!decoded) return Wrap("failed to decode signature", decoded.error());
  auto signer = ReadPKCS7Signer(*decoded);
  if (!signer) return Wrap("failed to extract certificate from PKCS7", signer.error());
  if (auto ok = SignsTheDataSent(*signer); !ok) return std::unexpected(ok.error());
  SignedHash result;
  result.certificate = std::move(signer->certificate);
  auto bare = BareSignatureValue(std::move(signer->signature), result.certificate.get());
  if (!bare) return std::unexpected(bare.error());
  result.signature = std::move(*bare);
  return result;
}

Result<SignedHash> ReadTurkTelekomReply(std::string_view reply) {
  auto signatureText = parseXMLValue(reply, "ns2:SignatureValue");
  // The prefixed tag is tried first. If both searches fail, the error wrapped is the one from the
  // plain tag.
  if (!signatureText) signatureText = parseXMLValue(reply, "SignatureValue");
  if (!signatureText) {
    return Wrap("failed to find SignatureValue in response", signatureText.error());
  }
  auto certText = parseXMLValue(reply, "ns2:X509Data");
  if (!certText) certText = parseXMLValue(reply, "X509Data");
  // Both values must be present before either one is decoded.
  if (!certText) return Wrap("failed to find X509Data in response", certText.error());
  auto signature = base::Base64DecodeSkipNewlines(*signatureText);
  if (!signature) return Wrap("failed to decode signature", signature.error());
  auto certDer = base::Base64DecodeSkipNewlines(*certText);
  if (!certDer) return Wrap("failed to decode certificate", certDer.error());
  auto cert = x509::Parse(*certDer);
  if (!cert) return std::unexpected(cert.error());
  SignedHash result;
  result.certificate = std::move(*cert);
  auto bare = BareSignatureValue(std::move(*signature), result.certificate.get());
  if (!bare) return std::unexpected(bare.error());
  result.signature = std::move(*bare);
  return result;
}

Result<SignedHash> TurkcellProvider::SignHash(std::string_view phoneNumber, BytesView data) const {
  auto f = SignatureFields(*this, phoneNumber, options.clock->Now(), 30);
  if (!f) return std::unexpected(f.error());
  // The data is reduced to a 32-byte SHA-256 digest, and only that digest is Base64-encoded into
  // the request.
  auto digest = TurkcellDigest(data);
  if (!digest) return std::unexpected(digest.error());
  f->data = base::Base64Encode(*digest);
  const base::Progress out = base::Progress::Plain(options.progress.get());
  out.Println("Sending signature request to Turkcell...");
  auto reply = Exchange(*this, TurkcellSignatureRequest(*f, SignatureProfile));
  if (!reply) return std::unexpected(reply.error());
  return ReadTurkcellReply(*reply, APIKey, out);
}

Result<SignedHash> VodafoneProvider::SignHash(std::string_view phoneNumber, BytesView data) const {
  auto f = SignatureFields(*this, phoneNumber, options.clock->Now(), 36);
  if (!f) return std::unexpected(f.error());
  // VodafoneMSISDN turns a cleaned +905551234567 into 5551234567. The data itself is sent
  // Base64-encoded as given, not reduced to a digest.
  f->msisdn = VodafoneMSISDN(f->msisdn);
  f->data = base::Base64Encode(data);
  base::Progress::Plain(options.progress.get()).Println("Sending signature request to Vodafone...");
  auto reply = Exchange(*this, VodafoneSignatureRequest(*f, Namespaces.vodafone, MSSPID));
  if (!reply) return std::unexpected(reply.error());
  return ReadVodafoneReply(*reply);
}

Result<SignedHash> TurkTelekomProvider::SignHash(std::string_view phoneNumber,
                                                 BytesView data) const {
  // The time is read once so that the request instant and the transaction ID come from the same
  // moment.
  const base::TimePoint now = options.clock->Now();
  auto f = SignatureFields(*this, phoneNumber, now, 0);
  if (!f) return std::unexpected(f.error());
  f->transID = TurkTelekomTransID(now);
  f->data = base::Base64Encode(data);
  base::Progress::Plain(options.progress.get())
      .Println("Sending signature request to Turk Telekom...");
  auto reply = Exchange(*this, TurkTelekomSignatureRequest(*f, Namespaces.turkTelekom));
  if (!reply) return std::unexpected(reply.error());
  return ReadTurkTelekomReply(*reply);
}

namespace {

// Every record gets both namespaces, whichever operator it is for, and its own copy of the
// options.
void Fill(ProviderRecord& r, std::string endpoint, std::string apPWD, std::string apID,
          const OperatorSettings& settings, const Options& options) {
  r.APIEndpoint = std::move(endpoint);
  r.APIKey = std::move(apPWD);
  r.ClientID = std::move(apID);
  r.Namespaces = {settings.vodafone.serviceNamespace, settings.turktelekom.serviceNamespace};
  r.options = options;
}

}  // namespace

TurkcellProvider NewTurkcellProvider(const OperatorSettings& settings, const Options& options) {
  TurkcellProvider p;
  const TurkcellSettings& s = settings.turkcell;
  Fill(p, s.signatureURL, s.apPWD, s.apID, settings, options);
  p.SignatureProfile = s.signatureProfile;
  return p;
}

VodafoneProvider NewVodafoneProvider(const OperatorSettings& settings, const Options& options) {
  VodafoneProvider p;
  const VodafoneSettings& s = settings.vodafone;
  Fill(p, s.signatureURL, s.apPWD, s.apID, settings, options);
  p.MSSPID = s.msspID;
  return p;
}

TurkTelekomProvider NewTurkTelekomProvider(const OperatorSettings& settings,
                                           const Options& options) {
  TurkTelekomProvider p;
  const TurkTelekomSettings& s = settings.turktelekom;
  Fill(p, s.signatureURL, s.apPWD, s.apID, settings, options);
  return p;
}

// ProviderType::kUnknown, and any value outside the listed cases, gives nullptr, which callers
// must check for.
std::unique_ptr<MobileSignatureProvider> NewProvider(ProviderType type,
                                                     const OperatorSettings& settings,
                                                     const Options& options) {
  switch (type) {
    case ProviderType::kTurkcell:
      return std::make_unique<TurkcellProvider>(NewTurkcellProvider(settings, options));
    case ProviderType::kVodafone:
      return std::make_unique<VodafoneProvider>(NewVodafoneProvider(settings, options));
    case ProviderType::kTurkTelekom:
      return std::make_unique<TurkTelekomProvider>(NewTurkTelekomProvider(settings, options));
    case ProviderType::kUnknown:
      break;
  }
  return nullptr;
}

}  // namespace orvane::mobile
