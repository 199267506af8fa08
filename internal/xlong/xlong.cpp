/*
 * Builds the DER values of the CAdES extended-long unsigned attributes from certificates, CRLs and
 * OCSP responses. The two reference builders pick one hash per call from the signer's key. For
 * each certificate or revocation entry they compute a digest and add identifying data read with
 * OpenSSL or by walking the raw DER: issuer and serial, CRL issuer, time and number, OCSP
 * responder, production time and nonce. The value builders copy certificates, CRLs and the
 * BasicOCSPResponse inside each OCSP response into sequences. A part that cannot be read drops to
 * a hash-only or empty form, and bytes copied from input are checked as DER first.
 */
#include "internal/xlong/xlong.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include "internal/asn1/der.h"
#include "internal/asn1/digest.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/records.h"
#include "internal/asn1/revocation_refs.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/revocation/ocsp.h"
#include "internal/x509/x509.h"

namespace orvane::xlong {
namespace {

using base::HexEncode;
using base::Sprintf;

using base::Asn1IntegerPtr;
using base::CrlPtr;
using base::OcspBasicPtr;
using base::OcspResponsePtr;

// The two encodings that cannot be rebuilt once embedded must at least be valid DER: whatever
// we copy verbatim from outside input into an attribute is checked with this first.
bool IsValidDER(BytesView der) { return !der.empty() && asn1::Validate(der).has_value(); }

// SHA-384 for a signer on P-384, SHA-256 otherwise (RSA, P-256).
asn1::HashFunc ReferenceHash(const X509* signerCert) {
  // Without a signer certificate the default SHA-256 is used, so callers may pass null.
  if (signerCert == nullptr) return asn1::HashFunc::kSHA256;
  const EVP_PKEY* key = X509_get0_pubkey(signerCert);
  // Only an EC key of exactly 384 bits moves to SHA-384; an RSA key of any size, a P-256 key or a
  // key OpenSSL cannot return keeps SHA-256.
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && EVP_PKEY_get_bits(key) == 384) {
    return asn1::HashFunc::kSHA384;
  }
  return asn1::HashFunc::kSHA256;
}

asn1::AlgorithmIdentifier HashAlgorithm(asn1::HashFunc hash) {
  // Any value other than kSHA384 maps to the SHA-256 OID, and the identifier carries the OID with
  // parameters absent.
  return asn1::AlgorithmWithoutParams(hash == asn1::HashFunc::kSHA384 ? asn1::kOIDSHA384
                                                                      : asn1::kOIDSHA256);
}

std::optional<base::TimePoint> TimeOf(const ASN1_TIME* t) {
  if (t == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC, so no local time zone enters the result; a time
  // OpenSSL cannot convert gives nullopt, and callers then use NowUTC.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

base::TimePoint NowUTC() {
  // Truncated to whole seconds, the same resolution a time read through TimeOf has, because it
  // stands in for a CRL or OCSP time that could not be read.
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Total and contents length of the element at the start of data (X.690 8.1.3); {0, 0} when
// data is shorter than the header, the length is indefinite or does not fit. The caller
// checks the total against what is left.
struct ElementSize {
  // Header plus contents; zero marks a failed parse, since a real element has at least a two-byte
  // header.
  size_t total = 0;
  // Contents length alone; total minus contents gives the header length that the walk skips.
  size_t contents = 0;
};

ElementSize parseASN1Element(BytesView data) {
  // Only single-byte tags are read: data[0] is the tag and data[1] the first length byte.
  if (data.size() < 2) return {};
  uint8_t first = data[1];
  // Short form, one length byte below 0x80: for 30 05 ..., total is 2 + 5 = 7 and contents is 5.
  if (first < 0x80) return {2 + size_t{first}, first};
  size_t n = first & 0x7F;
  // Long form: the low seven bits count the length bytes. n == 0 is the indefinite form 0x80 and
  // is refused. So are more length bytes than size_t can hold, and a header cut short.
  if (n == 0 || n > sizeof(size_t) || data.size() < 2 + n) return {};
  size_t length = 0;
  // Big-endian assembly: for 30 82 01 00, n is 2 and length is 0x0100 = 256, so the header is 4
  // bytes, total is 260 and contents is 256.
  for (size_t i = 0; i < n; ++i) length = (length << 8) | data[2 + i];
  size_t header = 2 + n;
  // Guards header + length against wrapping past SIZE_MAX, which would give a small total that
  // passes the caller's bound check.
  if (length > SIZE_MAX - header) return {};
  return {header + length, length};
}

// The element at the start of data when it fits wholly inside data.
std::optional<ElementSize> WholeElement(BytesView data) {
  ElementSize e = parseASN1Element(data);
  if (e.total == 0 || e.total > data.size()) return std::nullopt;
  return e;
}

// The CRL's issuer Name element exactly as the CRL stores it (RFC 5280 5.1: CertificateList
// { TBSCertList { version?, signature, issuer, ... }, ... }), found by a walk bounded by the
// data at every step.
Result<Bytes> extractRawCRLIssuer(BytesView crl, const base::Progress& out) {
  // The CertificateList must start with a SEQUENCE tag. A truncated or garbage CRL stops here or
  // at one of the checks below, and the caller then uses OpenSSL's encoding of the issuer.
  if (crl.size() < 2 || crl[0] != 0x30) return Fail("invalid CRL: not a SEQUENCE");
  auto outer = WholeElement(crl);
  if (!outer || outer->contents == 0) return Fail("failed to parse CRL SEQUENCE header");
  // offset tracks the absolute position only for the debug line. The walk itself narrows rest and
  // tbs to the contents of each element, so no step reads past its parent.
  size_t offset = outer->total - outer->contents;
  BytesView rest = crl.subspan(offset, outer->contents);

  if (rest.size() < 2 || rest[0] != 0x30) return Fail("expected SEQUENCE for TBSCertList");
  auto tbsSize = WholeElement(rest);
  if (!tbsSize) return Fail("expected SEQUENCE for TBSCertList");
  size_t tbsHeader = tbsSize->total - tbsSize->contents;
  offset += tbsHeader;
  BytesView tbs = rest.subspan(tbsHeader, tbsSize->contents);
  out.Printf(
      "    DEBUG: TBSCertList content start at offset %d, remaining: %d bytes, first byte: "
      "0x%02x\n",
      offset, tbs.size(), tbs.empty() ? 0 : tbs[0]);

  // Tag 0x02 is the INTEGER version of a v2 CRL and 0xA0 is a context [0] element; either is
  // skipped whole. A v1 CRL has no version, so its next element is already the signature
  // algorithm.
  if (!tbs.empty() && (tbs[0] == 0x02 || tbs[0] == 0xA0)) {
    auto version = WholeElement(tbs);
    if (!version) return Fail("no data after version");
    out.Printf("    DEBUG: Skipped CRL version (%d bytes)\n", version->total);
    tbs = tbs.subspan(version->total);
  } else {
    out.Write("    DEBUG: No CRL version field (v1 CRL)\n");
  }

  // After the version there must still be the signature algorithm and the issuer; an empty rest
  // means the TBSCertList ends early.
  if (tbs.empty()) return Fail("no data after version");
  if (tbs[0] != 0x30) {
    return Fail(Sprintf("expected SEQUENCE for signature AlgorithmIdentifier, got 0x%02x", tbs[0]));
  }
  auto algorithm = WholeElement(tbs);
  if (!algorithm) {
    return Fail(Sprintf("expected SEQUENCE for signature AlgorithmIdentifier, got 0x%02x", tbs[0]));
  }
  out.Printf("    DEBUG: Skipped signature AlgorithmIdentifier (%d bytes)\n", algorithm->total);
  tbs = tbs.subspan(algorithm->total);

  if (tbs.empty() || tbs[0] != 0x30) return Fail("expected SEQUENCE for issuer Name");
  auto issuer = WholeElement(tbs);
  if (!issuer) return Fail("expected SEQUENCE for issuer Name");
  out.Printf("    DEBUG: Found issuer Name (%d bytes)\n", issuer->total);
  // first() keeps the Name's own tag and length, so the result is the complete issuer element
  // exactly as the CRL stores it, with no re-encoding.
  BytesView name = tbs.first(issuer->total);
  if (!IsValidDER(name)) return Fail("issuer Name is not valid DER");
  return Bytes(name.begin(), name.end());
}

// A DER CRL as a whole: trailing bytes are refused.
CrlPtr ParseCRL(BytesView der) {
  const unsigned char* p = der.data();
  // d2i advances p past what it consumed, and that end position is checked below.
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  // An error queued by a failed parse is dropped here so it does not stay on the thread's OpenSSL
  // error queue.
  ERR_clear_error();
  // A CRL followed by extra bytes is refused: p must land exactly on the end of der.
  if (crl && p != der.data() + der.size()) crl.reset();
  return crl;
}

std::optional<asn1::Integer> CrlNumberOf(const X509_CRL* crl) {
  int critical = 0;
  // The crlNumber extension is decoded to an ASN1_INTEGER, and the result is null when the CRL has
  // none.
  Asn1IntegerPtr number(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, &critical, nullptr)));
  ERR_clear_error();
  if (!number) return std::nullopt;
  // The integer is encoded to DER and read back through the project's reader to yield an
  // asn1::Integer; any failing step gives nullopt, and the number is left out.
  auto bytes = base::I2d(i2d_ASN1_INTEGER, number.get(), "CRL number");
  if (!bytes) return std::nullopt;
  asn1::Reader reader(*bytes);
  auto element = reader.Read(asn1::tags::kInteger);
  if (!element) return std::nullopt;
  auto value = asn1::DecodeInteger(*element);
  if (!value) return std::nullopt;
  return *value;
}

// A Name's DER when it is valid DER; nullopt for any other bytes (none among them).
std::optional<Bytes> ValidName(Bytes der) {
  if (!IsValidDER(der)) return std::nullopt;
  return der;
}

// The CRL part of one entry: a CrlListID of one CrlValidatedID.
asn1::CrlListID BuildCrlPart(BytesView crlBytes, asn1::HashFunc hash, const base::Progress& out) {
  Bytes digest = asn1::Digest(hash, crlBytes);
  out.Printf("    DEBUG: CRL hash (for RevocationRefs): %s\n", HexEncode(digest));
  asn1::CrlValidatedID id;
  id.CrlHash = {HashAlgorithm(hash), std::move(digest)};

  asn1::CrlIdentifier ident;
  // Only a CRL that OpenSSL parses whole yields an identifier. The digest above is always over
  // crlBytes as given, so even an unreadable CRL is referenced by hash.
  if (CrlPtr crl = ParseCRL(crlBytes)) {
    // The CRL's thisUpdate (lastUpdate in OpenSSL) becomes CrlTime; when it cannot be converted,
    // the current time stands in.
    ident.CrlTime = TimeOf(X509_CRL_get0_lastUpdate(crl.get())).value_or(NowUTC());
    // The raw walk is tried first so the issuer bytes are the CRL's own; the Name as OpenSSL
    // encodes it is used only when the walk fails.
    auto raw = extractRawCRLIssuer(crlBytes, out);
    if (raw) {
      out.Printf("    DEBUG: Extracted raw CRL issuer (%d bytes)\n", raw->size());
      ident.CrlIssuer = std::move(*raw);
    } else {
      out.Printf(
          "    \u26a0 WARNING: Failed to extract raw CRL issuer: %v, falling back to Marshal\n",
          raw.error());
      auto issuer = base::I2d(i2d_X509_NAME, X509_CRL_get_issuer(crl.get()), "CRL issuer");
      // A Name that fails to encode or to validate leaves CrlIssuer empty, which drops the whole
      // identifier below.
      if (auto name = ValidName(issuer.value_or(Bytes{}))) ident.CrlIssuer = std::move(*name);
    }
    // A missing extension gives nullopt, so the identifier of a CRL without crlNumber has no
    // number.
    ident.CrlNumber = CrlNumberOf(crl.get());
  } else {
    ident.CrlTime = NowUTC();
  }
  // A CRL whose issuer cannot be had is referenced by its hash alone: the identifier is
  // optional (RFC 5126 6.2.2), and an issuer Name cannot be made up.
  if (!ident.CrlIssuer.empty()) {
    id.CrlIdentifier = std::move(ident);
  } else {
    out.Write("    \u26a0 WARNING: CRL issuer unknown, CRL referenced by its hash only\n");
  }
  asn1::CrlListID list;
  list.Crls.push_back(std::move(id));
  return list;
}

// What OpenSSL makes of an OCSPResponse without the certificate or its issuer: a successful
// basic response with at least one single response, whose signature verifies with the first
// certificate it carries, when it carries one.
struct ParsedOcsp {
  // From OCSP_resp_get0_produced_at; written as the time of the OcspIdentifier.
  base::TimePoint producedAt;
  Bytes responderSubject;  // DER Name of the embedded responder certificate; empty: none
};

std::optional<ParsedOcsp> ParseOCSP(BytesView der) {
  const unsigned char* p = der.data();
  OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  std::optional<ParsedOcsp> result;
  // The response must decode whole, with no trailing bytes, and carry the successful status. Any
  // other response gives nullopt, which leaves the caller with the current time and no subject
  // fallback.
  if (!response || p != der.data() + der.size() ||
      OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    ERR_clear_error();
    return result;
  }
  // get1 returns an owned reference, released by OcspBasicPtr.
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic || OCSP_resp_count(basic.get()) < 1) {
    ERR_clear_error();
    return result;
  }
  ParsedOcsp parsed;
  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic.get());
  // With no embedded certificates, nothing is verified and responderSubject stays empty; the
  // ResponderID then has to come from the response itself.
  if (certs != nullptr && sk_X509_num(certs) > 0) {
    X509* responder = sk_X509_value(certs, 0);
    EVP_PKEY* key = X509_get0_pubkey(responder);
    // ASN1_item_verify checks the signature over the ResponseData with the first certificate's
    // key. A failed check, or a certificate with no key, rejects the whole response. The
    // const_casts only fit the accessors' const results to the verify call.
    int ok = key == nullptr
                 ? 0
                 : ASN1_item_verify(
                       ASN1_ITEM_rptr(OCSP_RESPDATA),
                       const_cast<X509_ALGOR*>(OCSP_resp_get0_tbs_sigalg(basic.get())),
                       const_cast<ASN1_OCTET_STRING*>(OCSP_resp_get0_signature(basic.get())),
                       const_cast<OCSP_RESPDATA*>(OCSP_resp_get0_respdata(basic.get())), key);
    if (ok != 1) {
      ERR_clear_error();
      return result;
    }
    // The subject is kept only when it is valid DER; BuildOcspPart may wrap it as a byName
    // ResponderID.
    if (auto name = ValidName(x509::SubjectNameDer(responder))) parsed.responderSubject = *name;
  }
  // A producedAt that cannot be converted fails the whole parse, even after a good signature
  // check.
  auto produced = TimeOf(OCSP_resp_get0_produced_at(basic.get()));
  if (!produced) {
    ERR_clear_error();
    return result;
  }
  parsed.producedAt = *produced;
  result = std::move(parsed);
  return result;
}

// The diagnostic of the issuer certificate: the response's CertID re-encoded with the
// reference hash (RFC 6960 4.1.1). Nothing of it enters the reference.
void PrintNormalizedCertID(BytesView ocspBytes, const X509* issuer, asn1::HashFunc hash,
                           const base::Progress& out) {
  // The serial number comes from the response's own CertID, while the issuer name and key hashes
  // are recomputed from the issuer certificate with the reference hash.
  auto certID = revocation::ExtractOCSPCertID(ocspBytes);
  if (!certID) {
    out.Printf("    \u26a0 WARNING: Failed to extract CertID: %v\n", certID.error());
    return;
  }
  std::optional<Bytes> subject = ValidName(x509::SubjectNameDer(issuer));
  // The key hash covers the contents of the issuer's subjectPublicKey BIT STRING, not the whole
  // SubjectPublicKeyInfo.
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(issuer);
  if (!subject || key == nullptr) {
    out.Printf("    \u26a0 WARNING: Failed to normalize CertID: %v\n",
               "issuer certificate without a subject or a public key");
    return;
  }
  // Field order follows CertID: hashAlgorithm, issuerNameHash, issuerKeyHash, serialNumber.
  std::vector<asn1::Value> m;
  m.push_back(asn1::ToValue(HashAlgorithm(hash)));
  m.push_back(asn1::OctetString(asn1::Digest(hash, *subject)));
  m.push_back(asn1::OctetString(
      asn1::Digest(hash, BytesView(key->data, static_cast<size_t>(key->length)))));
  m.push_back(asn1::IntegerValue(certID->SerialNumber));
  // The encoding is only measured for the debug line and then dropped.
  Bytes normalized = asn1::Sequence(std::move(m)).Encode();
  out.Printf("    DEBUG: Normalized CertID (%d bytes)\n", normalized.size());
}

// The OCSP part of one entry: an OcspListID of one OcspResponsesID, or nothing when the
// response names no responder that can be written.
std::optional<asn1::OcspListID> BuildOcspPart(BytesView ocspBytes, const X509* issuer,
                                              asn1::HashFunc hash, const base::Progress& out) {
  Bytes responderID;
  // The response's own ResponderID is preferred and taken verbatim once it passes as DER. A failed
  // extraction only warns, since a byName ResponderID may still be built from the responder
  // certificate below.
  auto rid = revocation::ExtractOCSPResponderID(ocspBytes);
  if (!rid) {
    out.Printf(
        "    \u26a0 Warning: Failed to extract OCSP ResponderID: %v (will try to build OCSP "
        "reference anyway)\n",
        rid.error());
  } else if (IsValidDER(rid->fullBytes)) {
    responderID = rid->fullBytes;
  }

  // The hash covers the BasicOCSPResponse, the same bytes BuildRevocationValues embeds, so the
  // reference matches the stored value; only when extraction fails is the full OCSPResponse
  // hashed.
  Bytes basic = revocation::ExtractBasicOCSPResponse(ocspBytes);
  Bytes digest;
  if (!basic.empty()) {
    digest = asn1::Digest(hash, basic);
    out.Printf("    DEBUG: Extracted BasicOCSPResponse (%d bytes) for hashing\n", basic.size());
    out.Printf("    DEBUG: OCSP hash (for RevocationRefs): %s\n", HexEncode(digest));
  } else {
    digest = asn1::Digest(hash, ocspBytes);
    // The two fallback lines differ in severity: losing both the ResponderID and the
    // BasicOCSPResponse is reported as an error.
    if (rid) {
      out.Write(
          "    \u26a0 WARNING: Failed to extract BasicOCSPResponse, using full OCSP response "
          "hash\n");
      out.Printf("    DEBUG: OCSP hash (full response, fallback): %s\n", HexEncode(digest));
    } else {
      out.Write("    \u26a0 ERROR: Failed to extract BasicOCSPResponse for hashing\n");
      out.Printf("    DEBUG: Using full OCSP response hash (fallback): %s\n", HexEncode(digest));
    }
  }

  std::optional<ParsedOcsp> parsed = ParseOCSP(ocspBytes);
  // A response that cannot be parsed or verified gets the current time as producedAt.
  base::TimePoint producedAt = parsed ? parsed->producedAt : NowUTC();
  // The byName fallback needs three things: the response's ResponderID was unusable, the
  // BasicOCSPResponse was found, and the first embedded certificate verified the signature. A
  // response with no embedded certificates never reaches it.
  if (responderID.empty() && !basic.empty() && parsed && !parsed->responderSubject.empty()) {
    std::vector<asn1::Value> m;
    m.push_back(asn1::Value::Raw(parsed->responderSubject));
    // An explicit [1] around the Name is the byName choice of ResponderID; byKey would be [2].
    responderID = asn1::Value::Constructed(asn1::ContextTag(1), std::move(m)).Encode();
  }

  asn1::OcspResponsesID id;
  id.OcspRepHash = {HashAlgorithm(hash), std::move(digest)};
  // An empty nonce counts as absent, so the optional field is never written empty.
  auto nonce = revocation::ExtractOCSPNonce(ocspBytes);
  if (nonce && !nonce->empty()) {
    out.Printf("    DEBUG: Extracted ocspNonce (%d bytes)\n", nonce->size());
    id.Nonce = std::move(*nonce);
  }
  // Skipped when the entry has no issuer certificate, which costs only the CertID diagnostic.
  if (issuer != nullptr) PrintNormalizedCertID(ocspBytes, issuer, hash, out);

  // An OcspIdentifier must name its responder (RFC 5126 6.2.2); without one the OCSP part is
  // left out rather than written with a made-up element.
  if (responderID.empty()) {
    out.Write("    \u26a0 WARNING: OCSP ResponderID unknown, OCSP reference left out\n");
    return std::nullopt;
  }
  id.OcspIdentifier = {std::move(responderID), producedAt};
  asn1::OcspListID list;
  list.OcspResponses.push_back(std::move(id));
  return list;
}

// The encoded CrlListID and OcspListID of one entry (each empty when absent).
struct EntryParts {
  Bytes crlIds;
  Bytes ocspIds;
};

EntryParts buildCrlOcspRef(BytesView crlBytes, BytesView ocspBytes, const X509* issuer,
                           const X509* signerCert, const base::Progress& out) {
  // One hash serves both parts of the entry.
  asn1::HashFunc hash = ReferenceHash(signerCert);
  EntryParts parts;
  if (!crlBytes.empty()) {
    // BuildCrlPart always yields a list, so only encoding can fail here, for example on a CrlTime
    // that UTCTime cannot hold. The CRL part is then left out with a debug line.
    auto encoded = asn1::EncodeRef(BuildCrlPart(crlBytes, hash, out));
    if (encoded) {
      parts.crlIds = std::move(*encoded);
    } else {
      out.Printf("    DEBUG: CrlIds marshal error: %v\n", encoded.error());
    }
  }
  if (!ocspBytes.empty()) {
    // Both a nullopt (no responder) and an encoding error leave ocspIds empty, which the caller
    // turns into the empty [1].
    if (auto list = BuildOcspPart(ocspBytes, issuer, hash, out)) {
      auto encoded = asn1::EncodeRef(*list);
      if (encoded) {
        parts.ocspIds = std::move(*encoded);
      } else {
        out.Printf("    DEBUG: OcspIds marshal error: %v\n", encoded.error());
      }
    }
  }
  return parts;
}

// 30 02 30 00: an OcspListID with no responses, the [1] every CrlOcspRef carries.
asn1::Value EmptyOcspListID() {
  std::vector<asn1::Value> inner;
  inner.push_back(asn1::Sequence({}));
  return asn1::Sequence(std::move(inner));
}

}  // namespace

Bytes BuildCertificateRefs(const Certificates& certs, const X509* signerCert,
                           base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  asn1::HashFunc hash = ReferenceHash(signerCert);
  std::vector<asn1::Value> ids;
  for (const CertificatePtr& cert : certs) {
    if (!cert) continue;
    // The digest is over x509::Der's output, the same bytes BuildCertificateValues embeds, so each
    // reference matches its value.
    auto der = x509::Der(cert.get());
    if (!der || !IsValidDER(*der)) {
      out.Write("    \u26a0 WARNING: Certificate without valid DER left out of the references\n");
      continue;
    }
    std::vector<asn1::Value> id;
    const asn1::OtherHash certHash{HashAlgorithm(hash), asn1::Digest(hash, *der)};
    id.push_back(asn1::Value::Raw(asn1::Encode(certHash)));
    // IssuerSerial is optional in OtherCertID: left out when the issuer cannot be written.
    const Bytes issuer = x509::IssuerNameDer(cert.get());
    // A missing serial, or an issuer Name that fails DER validation, leaves an OtherCertID holding
    // only its hash.
    auto serial = asn1::SerialNumber(cert.get());
    if (serial && IsValidDER(issuer)) {
      asn1::IssuerAndSerial is{asn1::GeneralNamesOfName(issuer), *serial};
      id.push_back(asn1::Value::Raw(asn1::Encode(is)));
    }
    ids.push_back(asn1::Sequence(std::move(id)));
  }
  // Null and invalid certificates are skipped, so the output can hold fewer entries than certs; an
  // empty input gives an empty SEQUENCE.
  return asn1::Sequence(std::move(ids)).Encode();
}

Bytes BuildRevocationRefs(const std::vector<CertRevData>& revData, const Certificates& issuerCerts,
                          const X509* signerCert, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  out.Printf("    DEBUG: certRevocationData %d entries, issuerCerts %d entries\n", revData.size(),
             issuerCerts.size());
  std::vector<asn1::Value> refs;
  for (size_t i = 0; i < revData.size(); ++i) {
    const CertRevData& entry = revData[i];
    out.Printf("    DEBUG: RevocationRefs[%d]: CRL %d bytes, OCSP %d bytes\n", i,
               entry.CrlBytes.size(), entry.OcspBytes.size());
    // issuerCerts is read in parallel by index. Past its end or at a null entry the issuer is
    // null, and only the CertID diagnostic is lost.
    const X509* issuer = i < issuerCerts.size() ? issuerCerts[i].get() : nullptr;
    EntryParts parts = buildCrlOcspRef(entry.CrlBytes, entry.OcspBytes, issuer, signerCert, out);

    std::vector<asn1::Value> ref;
    // Within a CrlOcspRef, [0] crlids comes before [1] ocspids, each an explicit tag over a list
    // already encoded.
    if (!parts.crlIds.empty()) {
      ref.push_back(asn1::Explicit(0, asn1::Value::Raw(std::move(parts.crlIds))));
    }
    if (!parts.ocspIds.empty()) {
      ref.push_back(asn1::Explicit(1, asn1::Value::Raw(std::move(parts.ocspIds))));
    } else {
      if (ref.empty()) {
        out.Printf(
            "    \u26a0 WARNING: CrlOcspRef[%d] has both CrlIds and OcspIds nil - adding empty "
            "[1] OcspListID to match ma3api\n",
            i);
      }
      // [1] is always written, so a ref never comes out as an empty SEQUENCE even when the entry
      // has no usable CRL or OCSP data. The warning is printed only when [0] is missing too.
      ref.push_back(asn1::Explicit(1, EmptyOcspListID()));
    }
    refs.push_back(asn1::Sequence(std::move(ref)));
  }
  Bytes refsDER = asn1::Sequence(std::move(refs)).Encode();
  out.Printf("    DEBUG: CompleteRevocationRefs marshaled %d bytes\n", refsDER.size());
  // At most 64 bytes are hex-dumped; std::min keeps the view inside a shorter encoding.
  BytesView head(refsDER.data(), std::min<size_t>(refsDER.size(), 64));
  out.Printf("    DEBUG: First %d bytes: %s\n", head.size(), HexEncode(head));
  out.Printf("    DEBUG: First byte: 0x%02x\n", refsDER[0]);
  return refsDER;
}

Bytes BuildCertificateValues(const Certificates& certs, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  std::vector<asn1::Value> values;
  for (const CertificatePtr& cert : certs) {
    if (!cert) continue;
    auto der = x509::Der(cert.get());
    if (!der || !IsValidDER(*der)) {
      out.Write("    \u26a0 WARNING: Certificate without valid DER left out of the values\n");
      continue;
    }
    // The certificate DER is embedded unchanged inside the outer SEQUENCE.
    values.push_back(asn1::Value::Raw(std::move(*der)));
  }
  return asn1::Sequence(std::move(values)).Encode();
}

Bytes BuildRevocationValues(const std::vector<Bytes>& crls, const std::vector<Bytes>& ocspResponses,
                            base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  std::vector<asn1::Value> parts;
  // [0] is written whenever crls has entries, even if every entry is skipped: two empty entries
  // give A0 02 30 00 inside the outer SEQUENCE.
  if (!crls.empty()) {
    std::vector<asn1::Value> list;
    for (size_t i = 0; i < crls.size(); ++i) {
      if (crls[i].empty()) continue;
      // Appended unchanged, so it must be one valid DER element: anything else would make the
      // whole attribute undecodable.
      if (!IsValidDER(crls[i])) {
        out.Printf(
            "    \u26a0 WARNING: RevocationValues CRL[%d] is not a valid DER element, left out\n",
            i);
        continue;
      }
      // The debug hash is always SHA-256, whatever the reference hash, so for a P-384 signer it
      // differs from the digest in the references.
      out.Printf("    DEBUG: RevocationValues CRL[%d] hash: %s\n", i,
                 HexEncode(asn1::Sha256(crls[i])));
      list.push_back(asn1::Value::RawView(crls[i]));
    }
    parts.push_back(asn1::Explicit(0, asn1::Sequence(std::move(list))));
  }
  if (!ocspResponses.empty()) {
    std::vector<asn1::Value> list;
    for (size_t i = 0; i < ocspResponses.size(); ++i) {
      if (ocspResponses[i].empty()) continue;
      // Only the BasicOCSPResponse is stored, not the enclosing OCSPResponse, matching what
      // BuildOcspPart hashes for the reference.
      Bytes basic = revocation::ExtractBasicOCSPResponse(ocspResponses[i]);
      if (basic.empty() || !IsValidDER(basic)) {
        out.Printf(
            "    \u26a0 WARNING: Failed to extract BasicOCSPResponse for RevocationValues[%d]\n",
            i);
        out.Write(
            "      This may cause hash mismatch if BuildRevocationRefs also failed extraction\n");
        continue;
      }
      out.Printf(
          "    DEBUG: RevocationValues OCSP[%d] hash: %s (using original OCSP, NOT normalized)\n",
          i, HexEncode(asn1::Sha256(basic)));
      list.push_back(asn1::Value::Raw(std::move(basic)));
    }
    // As with the CRLs, [1] appears whenever ocspResponses is non-empty, possibly holding an empty
    // SEQUENCE.
    parts.push_back(asn1::Explicit(1, asn1::Sequence(std::move(list))));
  }
  return asn1::Sequence(std::move(parts)).Encode();
}

}  // namespace orvane::xlong
