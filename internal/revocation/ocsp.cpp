#include "internal/revocation/ocsp.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

#include "internal/asn1/der.h"
#include "internal/asn1/reader.h"
#include "internal/base/openssl.h"
#include "internal/httpclient/client.h"
#include "internal/revocation/exchange.h"
#include "internal/x509/x509.h"

namespace orvane::revocation {

namespace {

using asn1::Value;
using base::OcspBasicPtr;

constexpr size_t kNonceSize = 16;

// 1.3.6.1.5.5.7.48.1.2, id-pkix-ocsp-nonce (RFC 6960 section 4.4.1).
constexpr uint8_t kNonceOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02};
// OBJECT IDENTIFIER 2.16.840.1.101.3.4.2.1, SHA-256, with its identifier and length.
constexpr uint8_t kSha256OidTlv[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01};

constexpr asn1::Tag kEnumerated{asn1::TagClass::kUniversal, false, 10};

// The hand walks of requests and ResponseData take each length as the peer wrote it, minimal
// or not (up to eight length octets), and step over the element; the pieces they hand out are
// the peer's bytes as they stood. Everything read for its value is DER.
constexpr asn1::Limits kWalkLimits{.acceptNonMinimalLengths = true};

// ---- request rewrites ----

// A request that the platform's builder cannot produce: an element longer than what holds it.
constexpr std::string_view kMalformedRequest =
    "malformed OCSPRequest: element length runs past the request";

// The SEQUENCE at the walk's position, entered: `notSequence` when fewer than two bytes or
// another element stand there, `malformed` when its length is.
Result<asn1::Reader> EnterSequence(asn1::Reader& walk, std::string_view notSequence,
                                   std::string_view malformed = kMalformedRequest) {
  const BytesView rest = walk.Rest();
  if (rest.size() < 2 || rest[0] != 0x30) return Fail(std::string(notSequence));
  auto inner = walk.ReadSequence();
  if (!inner) return Fail(std::string(malformed));
  return inner;
}

// ---- response layers ----

// The response octets of an OCSPResponse's ResponseBytes (the BasicOCSPResponse DER, a
// view into input), with the texts of ExtractOCSPCerts.
Result<BytesView> ResponseOctets(BytesView input) {
  const auto outer = [](const Error& e) { return Error::Wrap("failed to parse OCSPResponse", e); };
  const auto inner = [](const Error& e) { return Error::Wrap("failed to parse ResponseBytes", e); };
  asn1::Reader top(input);
  auto fields = top.ReadSequence();
  if (!fields) return std::unexpected(outer(fields.error()));
  if (auto status = fields->Read(kEnumerated); !status) {
    return std::unexpected(outer(status.error()));
  }
  auto responseBytes = fields->ReadExplicitOptional(0);
  if (!responseBytes) return std::unexpected(outer(responseBytes.error()));
  if (!*responseBytes) return Fail("failed to parse OCSPResponse: <nil>");
  auto rb = (*responseBytes)->ReadSequence();
  if (!rb) return std::unexpected(inner(rb.error()));
  if (auto type = rb->Read(asn1::tags::kObjectIdentifier); !type) {
    return std::unexpected(inner(type.error()));
  }
  auto octets = rb->ReadOctetString();
  if (!octets) return std::unexpected(inner(octets.error()));
  if (octets->empty()) return Fail("failed to parse ResponseBytes: <nil>");
  return *octets;
}

struct BasicParts {
  BytesView tbsContent;                // the ResponseData content
  std::optional<asn1::Element> certs;  // [0] certs
};

Result<BasicParts> DecodeBasic(BytesView basic) {
  const auto fail = [](const Error& e) {
    return std::unexpected(Error::Wrap("failed to parse BasicOCSPResponse", e));
  };
  asn1::Reader top(basic);
  auto fields = top.ReadSequence();
  if (!fields) return fail(fields.error());
  auto tbs = fields->Read();
  if (!tbs) return fail(tbs.error());
  if (auto algorithm = fields->Read(); !algorithm) return fail(algorithm.error());
  if (auto signature = fields->Read(asn1::tags::kBitString); !signature) {
    return fail(signature.error());
  }
  auto certs = fields->ReadOptional(asn1::ContextTag(0));
  if (!certs) return fail(certs.error());
  if (tbs->contents.empty()) return Fail("failed to parse BasicOCSPResponse: <nil>");
  return BasicParts{tbs->contents, *certs};
}

// The ResponseData content reached through ExtractBasicOCSPResponse; basic holds the bytes.
Result<BytesView> TbsThroughBasic(BytesView input, Bytes& basic) {
  basic = ExtractBasicOCSPResponse(input);
  if (basic.empty()) return Fail("failed to extract BasicOCSPResponse");
  auto parts = DecodeBasic(basic);
  if (!parts) return std::unexpected(parts.error());
  return parts->tbsContent;
}

// One step of a ResponseData walk over an element whose identifier octet was checked: the
// element, or the walk's error for it, "invalid <what> length encoding" for a malformed length
// and "<within> too short for <what> content" for contents that run past the data.
Result<asn1::Element> Step(asn1::Reader& walk, std::string_view within, std::string_view what) {
  auto element = walk.Read();
  if (element) return element;
  if (walk.NextIsTruncated()) {
    return Fail(base::Sprintf("%s too short for %s content", within, what));
  }
  return Fail(base::Sprintf("invalid %s length encoding", what));
}

// Steps over a leading version element [0] (only when more than two bytes remain).
Result<void> SkipVersion(asn1::Reader& walk) {
  const BytesView rest = walk.Rest();
  if (rest.size() <= 2 || rest[0] != 0xA0) return {};
  auto version = Step(walk, "ResponseData", "version");
  if (!version) return std::unexpected(version.error());
  return {};
}

// The responder identifier's checks shared by the ResponderID and CertID walks; stepped over.
Result<asn1::Element> StepResponderId(asn1::Reader& walk) {
  const BytesView rest = walk.Rest();
  if (rest.size() < 2) return Fail("ResponseData too short to contain ResponderID");
  if (rest[0] != 0xA1 && rest[0] != 0xA2) {
    return Fail(
        base::Sprintf("expected ResponderID with tag [1] or [2], got 0x%02x", int{rest[0]}));
  }
  return Step(walk, "ResponseData", "ResponderID");
}

// Nonce walk: steps over the next element when at least two bytes remain and its identifier
// octet is one of tags. nullopt when the walk ends (a malformed element); else whether the
// element was there.
std::optional<bool> StepIfThere(asn1::Reader& walk, std::initializer_list<uint8_t> tags) {
  const BytesView rest = walk.Rest();
  if (rest.size() < 2 || std::find(tags.begin(), tags.end(), rest[0]) == tags.end()) return false;
  if (!walk.Read()) return std::nullopt;
  return true;
}

// The nonce in the content of responseExtensions [1]; empty when there is none.
Bytes NonceInExtensions(BytesView content) {
  asn1::Reader top(content);
  auto elements = top.ReadList(asn1::tags::kSequence);
  if (!elements) return {};
  for (BytesView element : *elements) {
    asn1::Reader r(element);
    auto f = r.ReadSequence();
    if (!f) continue;
    auto id = f->Read(asn1::tags::kObjectIdentifier);
    if (!id) continue;
    auto critical = f->ReadOptional(asn1::tags::kBoolean);
    if (!critical) continue;
    if (*critical && !asn1::DecodeBoolean(**critical)) continue;
    auto value = f->ReadOctetString();
    if (!value) continue;
    if (!std::ranges::equal(id->contents, kNonceOid)) continue;
    asn1::Reader v(*value);
    auto nonce = v.ReadOctetString();
    if (!nonce) return {};
    return Bytes(nonce->begin(), nonce->end());
  }
  return {};
}

// ---- the response check of GetOCSPResponse ----

Error ReasonsOr(std::string_view what) { return base::OpenSslError(what); }

bool SameOctets(const ASN1_OCTET_STRING* a, const ASN1_OCTET_STRING* b) {
  return a != nullptr && b != nullptr && ASN1_STRING_cmp(a, b) == 0;
}

struct SingleStatus {
  int status = 0;
  std::string nextUpdate;
};

// Decodes and checks the reply; every failure here is an "OCSP parse error".
Result<SingleStatus> CheckResponse(BytesView body, X509* issuer, OCSP_SINGLERESP** singleOut,
                                   OcspBasicPtr* basicOut) {
  ERR_clear_error();
  const unsigned char* p = body.data();
  base::OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())));
  if (!response) return std::unexpected(ReasonsOr("malformed OCSP response"));
  if (p != body.data() + body.size()) return Fail("trailing data after the OCSP response");
  const int status = OCSP_response_status(response.get());
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return Fail(base::Sprintf("response status %d (%s)", status, OCSP_response_status_str(status)));
  }
  OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return std::unexpected(ReasonsOr("not a basic OCSP response"));
  const int count = OCSP_resp_count(basic.get());
  if (count != 1) return Fail(base::Sprintf("%d single responses, expected one", count));
  OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), 0);
  for (int i = 0; i < OCSP_BASICRESP_get_ext_count(basic.get()); ++i) {
    if (X509_EXTENSION_get_critical(OCSP_BASICRESP_get_ext(basic.get(), i)) > 0) {
      return Fail("unknown critical extension in the response");
    }
  }
  for (int i = 0; i < OCSP_SINGLERESP_get_ext_count(single); ++i) {
    if (X509_EXTENSION_get_critical(OCSP_SINGLERESP_get_ext(single, i)) > 0) {
      return Fail("unknown critical extension in the single response");
    }
  }

  // The signer: the issuer itself, or a delegated responder (RFC 6960 section 4.2.2.2)
  // carried in the response, issued by the issuer and authorised for OCSP signing. Without
  // the last check any end-entity certificate of the same CA could speak for the CA.
  base::CertStackPtr extra(sk_X509_new_null());
  if (!extra || sk_X509_push(extra.get(), issuer) <= 0) {
    return std::unexpected(ReasonsOr("out of memory"));
  }
  X509* signer = nullptr;
  if (OCSP_resp_get0_signer(basic.get(), &signer, extra.get()) != 1 || signer == nullptr) {
    ERR_clear_error();
    return Fail("the responder's certificate is neither the issuer nor in the response");
  }
  if (X509_cmp(signer, issuer) != 0) {
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
    if (X509_check_issued(issuer, signer) != X509_V_OK || issuerKey == nullptr ||
        X509_verify(signer, issuerKey) != 1) {
      ERR_clear_error();
      return Fail("the responder's certificate is not issued by the issuer");
    }
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) == 0) {
      return Fail("the responder's certificate is not authorised for OCSP signing");
    }
  }
  base::StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(ReasonsOr("out of memory"));
  // The signer was chosen and checked above; OpenSSL checks the signature only.
  if (OCSP_basic_verify(basic.get(), extra.get(), store.get(), OCSP_NOVERIFY) != 1) {
    return std::unexpected(ReasonsOr("signature verification failed"));
  }
  ERR_clear_error();

  int reason = 0;
  ASN1_GENERALIZEDTIME* revoked = nullptr;
  ASN1_GENERALIZEDTIME* thisUpdate = nullptr;
  ASN1_GENERALIZEDTIME* nextUpdate = nullptr;
  const int certStatus =
      OCSP_single_get0_status(single, &reason, &revoked, &thisUpdate, &nextUpdate);
  if (certStatus < 0) return std::unexpected(ReasonsOr("bad single response"));
  *singleOut = single;
  *basicOut = std::move(basic);
  return SingleStatus{certStatus,
                      nextUpdate == nullptr ? "0001-01-01" : detail::DateOf(nextUpdate)};
}

// Whether the single response answers for certificate: its CertID, recomputed with the
// responder's hash algorithm (parameters aside: a NULL may be present or not).
bool AnswersFor(OCSP_SINGLERESP* single, X509* certificate, X509* issuer) {
  ASN1_OCTET_STRING* nameHash = nullptr;
  ASN1_OCTET_STRING* keyHash = nullptr;
  ASN1_OBJECT* md = nullptr;
  ASN1_INTEGER* serial = nullptr;
  auto* id = const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single));
  if (id == nullptr || OCSP_id_get0_info(&nameHash, &md, &keyHash, &serial, id) != 1) {
    ERR_clear_error();
    return false;
  }
  const EVP_MD* digest = EVP_get_digestbyobj(md);
  if (digest == nullptr) {
    ERR_clear_error();
    return false;
  }
  base::OcspCertIdPtr mine(OCSP_cert_to_id(digest, certificate, issuer));
  ASN1_OCTET_STRING* myName = nullptr;
  ASN1_OCTET_STRING* myKey = nullptr;
  ASN1_INTEGER* mySerial = nullptr;
  if (!mine || OCSP_id_get0_info(&myName, nullptr, &myKey, &mySerial, mine.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  return SameOctets(nameHash, myName) && SameOctets(keyHash, myKey) && serial != nullptr &&
         mySerial != nullptr && ASN1_INTEGER_cmp(serial, mySerial) == 0;
}

// Whether an echoed nonce (if any) is the one sent. The value is taken in the form RFC 6960
// gives (an OCTET STRING inside extnValue) or raw, as some responders send it.
bool NonceMatches(OCSP_BASICRESP* basic, BytesView nonce) {
  const int at = OCSP_BASICRESP_get_ext_by_NID(basic, NID_id_pkix_OCSP_Nonce, -1);
  if (at < 0) return true;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(OCSP_BASICRESP_get_ext(basic, at));
  if (value == nullptr) return false;
  BytesView got(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
  const Bytes wrapped = asn1::OctetStringView(nonce).Encode();
  return std::ranges::equal(got, wrapped) || std::ranges::equal(got, nonce);
}

}  // namespace

// ---- request rewrites ----

Result<Bytes> RemoveNullFromHashAlgorithmInRequest(BytesView request,
                                                   base::ProgressSink& progress) {
  asn1::Reader walk(request, kWalkLimits);
  auto outer = EnterSequence(walk, "invalid OCSPRequest: not a SEQUENCE");
  if (!outer) return std::unexpected(outer.error());
  auto tbs = EnterSequence(*outer, "invalid TBSRequest: not a SEQUENCE");
  if (!tbs) return std::unexpected(tbs.error());
  // An optionalSignature after the TBSRequest is carried over as it stands.
  const BytesView afterTbs = outer->Rest();

  for (uint8_t tag : {uint8_t{0xA0}, uint8_t{0xA1}}) {
    if (tbs->Rest().size() > 2 && tbs->Rest()[0] == tag && !tbs->Read()) {
      return Fail(std::string(kMalformedRequest));
    }
  }
  const BytesView tbsContent = tbs->Enclosing().contents;
  const BytesView kept = tbsContent.first(tbsContent.size() - tbs->Rest().size());

  // Down to the hashAlgorithm of the first Request's CertID. What follows each level inside
  // its parent (the further Requests among them) is written back after the rewritten element.
  constexpr std::string_view kLevels[] = {
      "expected SEQUENCE for requestList", "expected SEQUENCE for Request",
      "expected SEQUENCE for CertID", "expected SEQUENCE for hashAlgorithm"};
  BytesView after[std::size(kLevels)];
  asn1::Reader level = *tbs;
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    auto inner = EnterSequence(level, kLevels[i]);
    if (!inner) return std::unexpected(inner.error());
    after[i] = level.Rest();
    level = std::move(*inner);
  }
  const auto& [afterList, otherRequests, afterCertId, afterAlg] = after;
  const BytesView alg = level.Rest();

  const bool sha256 = alg.size() >= sizeof kSha256OidTlv &&
                      std::equal(std::begin(kSha256OidTlv), std::end(kSha256OidTlv), alg.begin());
  if (!sha256 || alg.size() < 13 || alg[11] != 0x05 || alg[12] != 0x00) {
    return Bytes(request.begin(), request.end());
  }

  // Each level rebuilt around the one below, the peer's other bytes written as they stood.
  const Value hashAlgorithm = asn1::Sequence({Value::RawView(kSha256OidTlv)});
  const Value certId = asn1::Sequence({hashAlgorithm, Value::RawView(afterAlg)});
  const Value firstRequest = asn1::Sequence({certId, Value::RawView(afterCertId)});
  const Value requestList = asn1::Sequence({firstRequest, Value::RawView(otherRequests)});
  const Value tbsRequest =
      asn1::Sequence({Value::RawView(kept), requestList, Value::RawView(afterList)});
  Bytes out = asn1::Sequence({tbsRequest, Value::RawView(afterTbs)}).Encode();
  base::Progress::Plain(progress).Printf(
      "DEBUG: Removed NULL from hashAlgorithm (%d bytes -> %d bytes)\n", request.size(),
      out.size());
  return out;
}

Result<Bytes> AddNonceToOCSPRequest(BytesView request, BytesView nonce) {
  auto nonceOid = asn1::ObjectIdentifier::FromContents(kNonceOid);
  if (!nonceOid) return Wrap("failed to marshal extension", nonceOid.error());
  // requestExtensions [2] EXPLICIT Extensions { Extension { nonce, OCTET STRING { OCTET
  // STRING nonce } } }, no critical flag (RFC 6960 section 4.4.1).
  const Bytes value = asn1::OctetString(Bytes(nonce.begin(), nonce.end())).Encode();
  const Bytes extensions =
      asn1::Explicit(
          2,
          asn1::Sequence({asn1::Sequence({asn1::ObjectId(*nonceOid), asn1::OctetString(value)})}))
          .Encode();

  asn1::Reader walk(request, kWalkLimits);
  auto outer =
      EnterSequence(walk, "invalid OCSPRequest: not a SEQUENCE", "invalid OCSPRequest length");
  if (!outer) return std::unexpected(outer.error());
  if (outer->AtEnd()) return Fail("invalid OCSPRequest length");
  auto tbs =
      EnterSequence(*outer, "invalid TBSRequest: not a SEQUENCE", "invalid TBSRequest length");
  if (!tbs) return std::unexpected(tbs.error());
  if (tbs->AtEnd()) return Fail("invalid TBSRequest length");
  return asn1::Sequence({asn1::Sequence({Value::RawView(tbs->Rest()), Value::RawView(extensions)})})
      .Encode();
}

// ---- the client ----

Result<Bytes> GetOCSPResponse(const X509* certificateIn, const X509* issuerIn,
                              base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  if (certificateIn == nullptr || issuerIn == nullptr) {
    return Fail("certificate and issuer certificate are required");
  }
  // OpenSSL's OCSP and X509 lookups take non-const pointers but do not modify.
  auto* certificate = const_cast<X509*>(certificateIn);
  auto* issuer = const_cast<X509*>(issuerIn);

  const std::vector<std::string> urls = x509::OCSPURLs(certificate);
  if (urls.empty()) return Fail("no OCSP server in certificate");
  const std::string& url = urls.front();
  out.Printf("OCSP URL: %s\n", url);

  Bytes nonce(kNonceSize);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Wrap("generate nonce", ReasonsOr("random source failed"));
  }

  base::OcspRequestPtr built(OCSP_REQUEST_new());
  base::OcspCertIdPtr id(built ? OCSP_cert_to_id(EVP_sha256(), certificate, issuer) : nullptr);
  if (!id || OCSP_request_add0_id(built.get(), id.get()) == nullptr) {
    return Wrap("create OCSP request", ReasonsOr("cannot build the request"));
  }
  (void)id.release();  // the request owns it now
  auto builtBytes = base::I2d(i2d_OCSP_REQUEST, built.get(), "cannot encode the request");
  if (!builtBytes) return Wrap("create OCSP request", builtBytes.error());

  auto withoutNull = RemoveNullFromHashAlgorithmInRequest(*builtBytes, progress);
  if (!withoutNull) return Wrap("remove NULL from hashAlgorithm", withoutNull.error());
  auto request = AddNonceToOCSPRequest(*withoutNull, nonce);
  if (!request) return Wrap("add nonce to OCSP request", request.error());

  if (auto sendable = httpclient::CheckURLSyntax(url); !sendable) {
    return Wrap("create HTTP request", sendable.error());
  }
  httpclient::Request post;
  post.method = "POST";
  post.url = url;
  post.headers.Add("Content-Type", "application/ocsp-request");
  post.body = std::string(AsText(*request));
  // The body is read whole before the status is looked at: a responder's error reply is read
  // and dropped like any other.
  auto reply = detail::Exchange(std::move(post), kMaxOCSPResponseBytes,
                                {.request = "OCSP HTTP request", .read = "read OCSP response"});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return Fail(base::Sprintf("OCSP HTTP %d", reply->status));
  const BytesView body = AsBytes(reply->body);

  OCSP_SINGLERESP* single = nullptr;
  OcspBasicPtr basic;
  auto checked = CheckResponse(body, issuer, &single, &basic);
  if (!checked) return Wrap("OCSP parse error", checked.error());
  // A reply for another certificate, or to another request, says nothing about this one.
  if (!AnswersFor(single, certificate, issuer)) {
    return Fail("OCSP response is not for the certificate asked about");
  }
  if (!NonceMatches(basic.get(), nonce)) {
    return Fail("OCSP response nonce does not match the request");
  }
  if (checked->status != V_OCSP_CERTSTATUS_GOOD) {
    return Fail(base::Sprintf("certificate status: %d (not Good)", checked->status));
  }
  out.Printf("✓ Certificate status: Good (valid until %s)\n", checked->nextUpdate);
  return Bytes(body.begin(), body.end());
}

// ---- walkers ----

Bytes ExtractBasicOCSPResponse(BytesView ocspResponse) {
  auto octets = ResponseOctets(ocspResponse);
  if (!octets) return {};
  return Bytes(octets->begin(), octets->end());
}

Result<Certificates> ExtractOCSPCerts(BytesView ocspResponse, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Plain(progress);
  auto octets = ResponseOctets(ocspResponse);
  if (!octets) return std::unexpected(octets.error());
  auto parts = DecodeBasic(*octets);
  if (!parts) return std::unexpected(parts.error());
  Certificates certs;
  if (!parts->certs || parts->certs->contents.empty()) return certs;
  const BytesView content = parts->certs->contents;
  out.Printf("    DEBUG: ExtractOCSPCerts - Certs bytes length: %d\n", content.size());
  out.Printf("    DEBUG: ExtractOCSPCerts - First byte: 0x%02X\n", int{content[0]});

  const auto fail = [](const Error& e) {
    return std::unexpected(Error::Wrap("failed to unmarshal SEQUENCE OF Certificate", e));
  };
  asn1::Reader top(content);
  auto sequence = top.Read(asn1::tags::kSequence);
  if (!sequence) return fail(sequence.error());
  auto list = top.Enter(*sequence);
  if (!list) return fail(list.error());
  std::vector<BytesView> raws;
  while (!list->AtEnd()) {
    auto e = list->Read();
    if (!e) return fail(e.error());
    raws.push_back(e->raw);
  }
  for (size_t i = 0; i < raws.size(); ++i) {
    auto cert = x509::Parse(raws[i]);
    if (!cert) {
      out.Printf("    ⚠ Failed to parse certificate %d in OCSP response: %v\n", i, cert.error());
      continue;
    }
    certs.push_back(std::move(*cert));
  }
  out.Printf("    DEBUG: ExtractOCSPCerts - Found %d certificates\n", certs.size());
  for (size_t i = 0; i < certs.size(); ++i) {
    out.Printf("      %d. %s\n", i + 1, x509::SubjectCommonName(certs[i].get()));
  }
  return certs;
}

Result<RawElement> ExtractOCSPResponderID(BytesView ocspResponse) {
  auto octets = ResponseOctets(ocspResponse);
  if (!octets) return std::unexpected(octets.error());
  auto parts = DecodeBasic(*octets);
  if (!parts) return std::unexpected(parts.error());
  asn1::Reader walk(parts->tbsContent, kWalkLimits);
  if (auto version = SkipVersion(walk); !version) return std::unexpected(version.error());
  auto stepped = StepResponderId(walk);
  if (!stepped) return std::unexpected(stepped.error());
  // Handed out in DER only: a length the walk stepped over may not be minimal.
  asn1::Reader r(stepped->raw);
  auto element = r.Read();
  if (!element) return Wrap("failed to unmarshal ResponderID", element.error());
  return RawElement{element->tag, Bytes(element->contents.begin(), element->contents.end()),
                    Bytes(element->raw.begin(), element->raw.end())};
}

Result<OCSPCertID> ExtractOCSPCertID(BytesView ocspResponse) {
  Bytes basic;
  auto tbs = TbsThroughBasic(ocspResponse, basic);
  if (!tbs) return std::unexpected(tbs.error());
  asn1::Reader walk(*tbs, kWalkLimits);
  if (auto version = SkipVersion(walk); !version) return std::unexpected(version.error());
  if (auto responder = StepResponderId(walk); !responder) {
    return std::unexpected(responder.error());
  }

  BytesView rest = walk.Rest();
  if (rest.size() <= 1) return Fail("ResponseData too short to contain producedAt");
  if (rest[0] != 0x18) {
    return Fail(base::Sprintf("expected GeneralizedTime for producedAt, got 0x%02x", int{rest[0]}));
  }
  if (auto producedAt = Step(walk, "ResponseData", "producedAt"); !producedAt) {
    return std::unexpected(producedAt.error());
  }

  rest = walk.Rest();
  if (rest.empty()) return Fail("ResponseData too short to contain responses");
  if (rest[0] != 0x30 || rest.size() < 2) {
    return Fail(base::Sprintf("expected SEQUENCE for responses, got 0x%02x", int{rest[0]}));
  }
  auto responses = Step(walk, "ResponseData", "responses");
  if (!responses) return std::unexpected(responses.error());
  const BytesView list = responses->contents;
  if (list.empty()) return Fail("responses hold no SingleResponse");
  if (list.size() < 2 || list[0] != 0x30) {
    return Fail(base::Sprintf("expected SEQUENCE for SingleResponse, got 0x%02x", int{list[0]}));
  }
  auto singles = walk.Enter(*responses);
  if (!singles) return std::unexpected(singles.error());
  auto single = Step(*singles, "responses", "SingleResponse");
  if (!single) return std::unexpected(single.error());

  const auto fail = [](const Error& e) {
    return std::unexpected(Error::Wrap("failed to parse CertID", e));
  };
  asn1::Reader r(single->contents);
  auto f = r.ReadSequence();
  if (!f) return fail(f.error());
  auto algorithm = f->Read(asn1::tags::kSequence);
  if (!algorithm) return fail(algorithm.error());
  auto nameHash = f->ReadOctetString();
  if (!nameHash) return fail(nameHash.error());
  auto keyHash = f->ReadOctetString();
  if (!keyHash) return fail(keyHash.error());
  auto serial = f->ReadInteger();
  if (!serial) return fail(serial.error());
  return OCSPCertID{Bytes(algorithm->raw.begin(), algorithm->raw.end()),
                    Bytes(nameHash->begin(), nameHash->end()),
                    Bytes(keyHash->begin(), keyHash->end()), *serial};
}

Result<Bytes> ExtractOCSPNonce(BytesView ocspResponse) {
  Bytes basic;
  auto tbs = TbsThroughBasic(ocspResponse, basic);
  if (!tbs) return std::unexpected(tbs.error());
  asn1::Reader walk(*tbs, kWalkLimits);
  if (auto version = SkipVersion(walk); !version) {
    // A version that runs past the data ends the walk like any other overrun: no nonce.
    if (walk.NextIsTruncated()) return Bytes{};
    return std::unexpected(version.error());
  }
  // responderID, producedAt and responses, each stepped over when it is there; responses
  // must be, and responseExtensions [1] follow them.
  if (!StepIfThere(walk, {0xA1, 0xA2}).has_value() || !StepIfThere(walk, {0x18}).has_value()) {
    return Bytes{};
  }
  if (StepIfThere(walk, {0x30}) != true) return Bytes{};
  const BytesView rest = walk.Rest();
  if (rest.size() < 2 || rest[0] != 0xA1) return Bytes{};
  auto extensions = walk.Read();
  if (!extensions) return Bytes{};
  return NonceInExtensions(extensions->contents);
}

}  // namespace orvane::revocation
