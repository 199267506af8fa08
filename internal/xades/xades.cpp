#include "internal/xades/xades.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/asn1/digest.h"
#include "internal/asn1/ec.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/markup.h"
#include "internal/base/memory.h"
#include "internal/base/utf8.h"
#include "internal/x509/x509.h"

namespace orvane::xades {
namespace {

// Input bytes per piece of the data object: a multiple of 3, so that the pieces' base64 texts
// join into the text of the whole, and small enough that each piece's text is hashed while it
// is still in the cache.
constexpr size_t kPieceBytes = 3 * 16 * 1024;

std::string DeclarationDS() { return base::Sprintf(" xmlns:ds=\"%s\"", kNamespaceDS); }
std::string DeclarationXAdES() { return base::Sprintf(" xmlns:xades=\"%s\"", kNamespaceXAdES); }

// The declarations of both prefixes, as Canonical XML 1.0 (its processing model, section 2.3)
// renders the namespace nodes of the apex element of a document subset: every namespace in
// scope, in the order of their prefixes, ahead of the attributes. Within the final document
// each referenced element has both in scope from the root, so this is its canonical form.
std::string Declarations() { return DeclarationDS() + DeclarationXAdES(); }

std::string DigestMethodSHA256() {
  return base::Sprintf("<ds:DigestMethod Algorithm=\"%s\"></ds:DigestMethod>", kDigestSHA256);
}
std::string CanonicalizationMethod() {
  return base::Sprintf("<ds:CanonicalizationMethod Algorithm=\"%s\"></ds:CanonicalizationMethod>",
                       kC14N);
}

// The data object's start tag. Its attributes are in the order Canonical XML sorts
// attributes without a namespace: by local name.
std::string DataObjectStart(bool declarations) {
  return base::Sprintf("<ds:Object%s Encoding=\"%sbase64\" Id=\"%s\" MimeType=\"%s\">",
                       declarations ? Declarations() : std::string(), kNamespaceDS, kDataObjectId,
                       kMimeType);
}
constexpr std::string_view kDataObjectEnd = "</ds:Object>";

// The document up to the data object, and what follows it.
std::string DocumentHead(std::string_view signedInfo, std::string_view signatureValue,
                         std::string_view keyInfo) {
  std::string out = base::Sprintf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xades:XAdESSignatures%s>"
      "<ds:Signature Id=\"%s\">",
      Declarations(), kSignatureId);
  out += stripNsDeclarations(signedInfo);
  out += stripNsDeclarations(signatureValue);
  out += keyInfo;
  return out;
}
std::string DocumentTail(std::string_view qualifyingProperties) {
  std::string out = "<ds:Object>";
  out += qualifyingProperties;
  out += "</ds:Object></ds:Signature></xades:XAdESSignatures>";
  return out;
}

void Append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The length of the data object as written into the document, without its declarations.
size_t DataObjectSize(size_t dataBytes) {
  return DataObjectStart(false).size() + base::Base64Length(dataBytes) + kDataObjectEnd.size();
}

// Appends the data object, without its declarations, to out, and returns the base64 SHA-256 of
// its canonical form (with them). The base64 text is made piece by piece in a buffer that stays
// in the cache, hashed there and appended: the document's memory is written once, with no
// zero-fill ahead of the text, and no copy of the whole text is made for digesting it.
Result<std::string> WriteDataObject(BytesView data, Bytes& out, size_t* canonicalSize) {
  const std::string canonicalStart = DataObjectStart(true);
  asn1::Hasher hasher(asn1::HashFunc::kSHA256);
  hasher.Update(AsBytes(canonicalStart));
  Append(out, stripNsDeclarations(canonicalStart));
  Bytes text(base::Base64Length(std::min(kPieceBytes, data.size())));
  for (size_t at = 0; at < data.size(); at += kPieceBytes) {
    const BytesView piece = data.subspan(at, std::min(kPieceBytes, data.size() - at));
    const BytesView written = BytesView(text).first(base::Base64Length(piece.size()));
    base::Base64EncodeTo(piece, reinterpret_cast<char*>(text.data()));
    hasher.Update(written);
    out.insert(out.end(), written.begin(), written.end());
  }
  hasher.Update(AsBytes(kDataObjectEnd));
  Append(out, kDataObjectEnd);
  *canonicalSize = canonicalStart.size() + base::Base64Length(data.size()) + kDataObjectEnd.size();
  auto digest = hasher.Finish();
  if (!digest) return std::unexpected(digest.error());
  return base::Base64Encode(*digest);
}

// Puts head before and tail after the text already in out, which moves once, in place when
// the room for head and tail was reserved.
void Frame(Bytes& out, std::string_view head, std::string_view tail) {
  const size_t body = out.size();
  out.resize(head.size() + body + tail.size());
  std::memmove(out.data() + head.size(), out.data(), body);
  std::memcpy(out.data(), head.data(), head.size());
  std::memcpy(out.data() + head.size() + body, tail.data(), tail.size());
}

// The code point of the well-formed UTF-8 sequence of n bytes at s.
uint32_t CodePoint(std::string_view s, size_t n) {
  const auto byte = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[k]));
  };
  switch (n) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// XML 1.0 section 2.2, Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] |
// [#x10000-#x10FFFF]. Surrogates and values past U+10FFFF are no well-formed UTF-8 already.
bool XmlChar(uint32_t c) {
  if (c < 0x20) return c == 0x9 || c == 0xA || c == 0xD;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::string_view SignatureMethod(const asn1::SignerProfile& profile) {
  if (!profile.EC) return kSignatureRSASHA256;
  return profile.CurveBits == 384 ? kSignatureECDSASHA384 : kSignatureECDSASHA256;
}

std::string SigningTimeText(base::TimePoint t) { return base::FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"); }

Result<std::string> xmlEscape(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    const size_t n = base::Utf8SequenceAt(text, i, &bad);
    if (n == 0) return Fail(base::Sprintf("invalid UTF-8 at byte %d", i));
    const uint32_t c = CodePoint(text.substr(i), n);
    if (!XmlChar(c)) {
      return Fail(base::Sprintf("character U+%04X at byte %d is not allowed in XML 1.0", c, i));
    }
    i += n;
  }
  return base::EscapeMarkup(text, base::Markup::kCanonicalXmlText);
}

std::string hashB64(std::string_view text) {
  return base::Base64Encode(asn1::Sha256(AsBytes(text)));
}

std::string stripNsDeclarations(std::string_view fragment) {
  const std::string declarations[] = {DeclarationDS(), DeclarationXAdES()};
  std::string out;
  out.reserve(fragment.size());
  size_t i = 0;
  while (i < fragment.size()) {
    const size_t tag = fragment.find('<', i);
    out.append(fragment.substr(i, tag - i));
    if (tag == std::string_view::npos) break;
    const bool startTag = tag + 1 < fragment.size() && fragment[tag + 1] != '/' &&
                          fragment[tag + 1] != '?' && fragment[tag + 1] != '!';
    // Up to the tag's ">" outside a quoted attribute value.
    char quote = 0;
    for (i = tag; i < fragment.size(); ++i) {
      const char c = fragment[i];
      if (quote == 0 && startTag) {
        const std::string_view rest = fragment.substr(i);
        const auto* found = std::find_if(std::begin(declarations), std::end(declarations),
                                         [&](const std::string& d) { return rest.starts_with(d); });
        if (found != std::end(declarations)) {
          i += found->size() - 1;
          continue;
        }
      }
      out += c;
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        ++i;
        break;
      }
    }
  }
  return out;
}

Result<std::string> IssuerNameText(const X509* certificate) {
  return xmlEscape(x509::IssuerRFC2253(certificate));
}

Result<std::string> buildSignedProperties(const X509* certificate, base::TimePoint signingTime) {
  auto der = x509::Der(certificate);
  if (!der) return std::unexpected(der.error());
  auto issuer = IssuerNameText(certificate);
  if (!issuer) return Wrap("issuer name", issuer.error());
  // The decimal serial is digits (or "<nil>" for one that cannot be read, escaped like any
  // other text so that the document stays well-formed).
  auto serial = xmlEscape(x509::SerialDecimal(certificate));
  if (!serial) return std::unexpected(serial.error());
  std::string out =
      base::Sprintf("<xades:SignedProperties%s Id=\"%s\">", Declarations(), kSignedPropertiesId);
  out += "<xades:SignedSignatureProperties>";
  out += base::Sprintf("<xades:SigningTime>%s</xades:SigningTime>", SigningTimeText(signingTime));
  out += "<xades:SigningCertificate><xades:Cert><xades:CertDigest>";
  out += DigestMethodSHA256();
  out +=
      base::Sprintf("<ds:DigestValue>%s</ds:DigestValue>", base::Base64Encode(asn1::Sha256(*der)));
  out += "</xades:CertDigest><xades:IssuerSerial>";
  out += base::Sprintf("<ds:X509IssuerName>%s</ds:X509IssuerName>", *issuer);
  out += base::Sprintf("<ds:X509SerialNumber>%s</ds:X509SerialNumber>", *serial);
  out += "</xades:IssuerSerial></xades:Cert></xades:SigningCertificate>";
  out += "</xades:SignedSignatureProperties>";
  out += "<xades:SignedDataObjectProperties>";
  out += base::Sprintf("<xades:DataObjectFormat ObjectReference=\"#%s\">", kDataReferenceId);
  out += base::Sprintf("<xades:MimeType>%s</xades:MimeType>", kMimeType);
  out += "</xades:DataObjectFormat></xades:SignedDataObjectProperties>";
  out += "</xades:SignedProperties>";
  return out;
}

std::string buildSignedInfo(std::string_view dataDigest, std::string_view propertiesDigest,
                            std::string_view signatureMethod) {
  std::string out = base::Sprintf("<ds:SignedInfo%s>", Declarations());
  out += CanonicalizationMethod();
  out +=
      base::Sprintf("<ds:SignatureMethod Algorithm=\"%s\"></ds:SignatureMethod>", signatureMethod);
  out += base::Sprintf("<ds:Reference Id=\"%s\" URI=\"#%s\">", kDataReferenceId, kDataObjectId);
  out += DigestMethodSHA256();
  out += base::Sprintf("<ds:DigestValue>%s</ds:DigestValue></ds:Reference>", dataDigest);
  out += base::Sprintf("<ds:Reference Type=\"%s\" URI=\"#%s\">", kSignedPropertiesType,
                       kSignedPropertiesId);
  out += DigestMethodSHA256();
  out += base::Sprintf("<ds:DigestValue>%s</ds:DigestValue></ds:Reference>", propertiesDigest);
  out += "</ds:SignedInfo>";
  return out;
}

Result<std::string> buildKeyInfo(const X509* certificate) {
  auto der = x509::Der(certificate);
  if (!der) return std::unexpected(der.error());
  return base::Sprintf(
      "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data>"
      "</ds:KeyInfo>",
      base::Base64Encode(*der));
}

std::string buildSignatureValue(BytesView signature) {
  return base::Sprintf("<ds:SignatureValue%s Id=\"%s\">%s</ds:SignatureValue>", Declarations(),
                       kSignatureValueId, base::Base64Encode(signature));
}

std::string buildUnsignedProperties(std::string_view base64Token) {
  std::string out =
      "<xades:UnsignedProperties><xades:UnsignedSignatureProperties><xades:SignatureTimeStamp>";
  out += CanonicalizationMethod();
  out +=
      base::Sprintf("<xades:EncapsulatedTimeStamp>%s</xades:EncapsulatedTimeStamp>", base64Token);
  out += "</xades:SignatureTimeStamp></xades:UnsignedSignatureProperties>";
  out += "</xades:UnsignedProperties>";
  return out;
}

std::string buildQualifyingProperties(std::string_view signedProperties,
                                      std::string_view unsignedProperties) {
  std::string out = base::Sprintf("<xades:QualifyingProperties Target=\"#%s\">", kSignatureId);
  out += stripNsDeclarations(signedProperties);
  out += unsignedProperties;
  out += "</xades:QualifyingProperties>";
  return out;
}

std::string buildDataObject(BytesView data) {
  std::string out = DataObjectStart(true);
  out += base::Base64Encode(data);
  out += kDataObjectEnd;
  return out;
}

std::string assembleXML(std::string_view signedInfo, std::string_view signatureValue,
                        std::string_view keyInfo, std::string_view dataObject,
                        std::string_view qualifyingProperties) {
  std::string out = DocumentHead(signedInfo, signatureValue, keyInfo);
  out += stripNsDeclarations(dataObject);
  out += DocumentTail(qualifyingProperties);
  return out;
}

Result<Bytes> CreateXAdESSignature(pkcs11::ModuleContext& context, CK_SESSION_HANDLE session,
                                   CK_OBJECT_HANDLE key, const X509* certificate, BytesView data,
                                   std::string_view timestampSource, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options) {
  const base::TimePoint signingTime = options.clock->Now();
  const base::Progress out = base::Progress::Plain(options.progress.get());
  out.Println("=== XAdES-T Signature Creation ===");
  if (certificate == nullptr) return Fail("no signing certificate");

  auto profile = asn1::GetSignerProfile(certificate);
  if (!profile) return Wrap("EC hash info", profile.error());
  if (profile->EC) {
    out.Printf("EC key detected: P-%d\n", profile->CurveBits);
  } else {
    out.Println("RSA key detected");
  }
  const std::string_view method = SignatureMethod(*profile);
  out.Printf("Signature algorithm: %s\n", method);
  auto keyInfo = buildKeyInfo(certificate);
  if (!keyInfo) return std::unexpected(keyInfo.error());

  // Made ahead of the data object, since their length (the issuer name's above all) is part of
  // the room the document needs; a failure is reported at step 2 all the same.
  auto signedProperties = buildSignedProperties(certificate, signingTime);

  // The document grows around the data object, and the room for everything else is reserved
  // with it, so that the one move of Frame happens in place and the document is never copied:
  // the key info; 64 KiB for the fixed text, the signed info and the signature value (a few
  // KiB with any key); the signed properties; and with a timestamp source the largest token
  // the timestamp client returns in base64 (one cut from a reply body, or a ".tst" file, each
  // within its limit). Pages of the room never written cost nothing.
  const size_t objectSize = DataObjectSize(data.size());
  const size_t tokenBytes = std::max(static_cast<size_t>(options.timestamp.maxReplyBytes),
                                     options.timestamp.maxTokenFileBytes);
  const size_t room = 64 * 1024 + keyInfo->size() +
                      (signedProperties ? signedProperties->size() : 0) +
                      (timestampSource.empty() ? 0 : base::Base64Length(tokenBytes));
  Bytes document;
  document.reserve(objectSize + room);
  base::AdviseHugePages(document.data(), objectSize);

  out.Println("Step 1: Encoding data as base64...");
  size_t canonicalSize = 0;
  auto dataDigest = WriteDataObject(data, document, &canonicalSize);
  if (!dataDigest) return std::unexpected(dataDigest.error());
  out.Printf("Data object canonical: %d chars\n", canonicalSize);

  out.Println("Step 2: Building SignedProperties...");
  if (!signedProperties) return std::unexpected(signedProperties.error());
  out.Printf("SignedProperties canonical: %d chars\n", signedProperties->size());

  out.Println("Step 3: Computing digests...");
  const std::string propertiesDigest = hashB64(*signedProperties);
  out.Printf("Data object digest: %s\n", *dataDigest);
  out.Printf("SignedProperties digest: %s\n", propertiesDigest);

  out.Println("Step 4: Building SignedInfo...");
  const std::string signedInfo = buildSignedInfo(*dataDigest, propertiesDigest, method);
  out.Printf("SignedInfo canonical: %d chars\n", signedInfo.size());

  out.Println("Step 5: Signing with PKCS#11...");
  const Bytes digest = asn1::Digest(profile->HashFunc, AsBytes(signedInfo));
  auto raw = asn1::SignOnToken(context, session, key, *profile,
                               asn1::SignatureInput(*profile, digest), "Sign");
  if (!raw) return std::unexpected(raw.error());
  // XML Signature carries an ECDSA value as r||s (RFC 4050), which CKM_ECDSA returns; anything
  // else (a DER value, a short one) would make a document that does not verify.
  if (profile->EC) {
    if (auto checked = asn1::CheckECDSARaw(*raw, profile->CurveBits); !checked) {
      return Wrap("Sign", checked.error());
    }
  }
  out.Printf("Raw signature: %d bytes\n", raw->size());

  out.Println("Step 6: Building SignatureValue...");
  const std::string signatureValue = buildSignatureValue(*raw);

  std::string unsignedProperties;
  if (!timestampSource.empty()) {
    out.Println("Step 7: Getting timestamp token...");
    // The token's imprint is the SHA-256 of the ds:SignatureValue element in its canonical
    // form, which is the text just written.
    auto token = timestamp::GetTimestampToken(timestampSource, AsBytes(signatureValue),
                                              timestampUser, timestampPassword, options.timestamp);
    if (!token) return Wrap("timestamp", token.error());
    out.Printf("Timestamp token: %d bytes\n", token->size());
    unsignedProperties = buildUnsignedProperties(base::Base64Encode(*token));
  } else {
    out.Println("Step 7: No timestamp configured (BES only)");
  }

  out.Println("Step 8: Assembling final XML...");
  Frame(document, DocumentHead(signedInfo, signatureValue, *keyInfo),
        DocumentTail(buildQualifyingProperties(*signedProperties, unsignedProperties)));
  out.Printf("XAdES-T signature created: %d bytes\n", document.size());
  out.Println("=== XAdES-T Signature Complete ===");
  return document;
}

Result<Bytes> CreateXAdESSignature(const pkcs11::TokenSession& token, BytesView data,
                                   std::string_view timestampSource, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options) {
  if (!token.Active()) return Fail("no token session");
  return CreateXAdESSignature(token.Context(), token.Session(), token.PrivateKey(),
                              token.Certificate(), data, timestampSource, timestampUser,
                              timestampPassword, options);
}

}  // namespace orvane::xades
