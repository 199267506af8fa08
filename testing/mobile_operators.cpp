/*
 * Runs a loopback HTTP server that answers SOAP profile-query and signature requests in three
 * operator-specific formats, and builds the CMS SignedData one of those formats carries. The
 * public class owns an Impl that holds the server and all state shared with its handler threads;
 * setters change the scripted reply under Impl::mu. Serve records each request, copies the
 * settings under the same lock, optionally waits, then classifies the request, checks the
 * credentials and builds the reply outside the lock. Signature values are made with the configured
 * signer's key over the bytes received in DataToBeSigned. MobileOperatorsJson writes the settings
 * a client needs to reach these servers.
 */
#include "testing/mobile_operators.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/asn1/der.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/records.h"
#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "internal/httpserver/server.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace hs = orvane::httpserver;

// Setup failures end the test program at once, after OpenSSL's error queue is printed to stderr.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "operator stand-in: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

constexpr const char* kEtsi = "http://uri.etsi.org/TS102204/v1.1.2#";

// The stand-in's own escaping, written apart from the client's on purpose.
std::string Escape(std::string_view s) {
  // All five XML special characters are replaced and every other byte, non-ASCII UTF-8 included,
  // passes unchanged; Serve uses it to find the credentials as they stand escaped in a request
  // body.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For one operator the query and signature paths are the same string, so Classify cannot tell the
// operations apart by path there and relies on SOAPAction. An out-of-range op gives an empty path.
std::string QueryPath(MobileOperator op) {
  switch (op) {
    case MobileOperator::kTurkcell:
      return "/turkcell/MSSP2/services/MSS_ProfileQueryPort";
    case MobileOperator::kVodafone:
      return "/vodafone/Dianta2/MSS_SignatureService";
    case MobileOperator::kTurkTelekom:
      return "/turktelekom/EGAMsspWSAP2/MSS_ProfileQueryService";
  }
  return "";
}

std::string SignaturePath(MobileOperator op) {
  switch (op) {
    case MobileOperator::kTurkcell:
      return "/turkcell/MSSP2/services/MSS_Signature";
    case MobileOperator::kVodafone:
      return "/vodafone/Dianta2/MSS_SignatureService";
    case MobileOperator::kTurkTelekom:
      return "/turktelekom/EGAMsspWSAP2/MSS_SignatureService";
  }
  return "";
}

// The text of the first element whose start tag begins with "<name" (attributes allowed).
std::optional<std::string> ElementText(std::string_view body, std::string_view name) {
  // A match counts only when preceded by '<' or a namespace ':' and followed by '>' or a space, so
  // longer names and self-closing tags are skipped. The text runs from the first '>' to the next
  // "</": in "<ns:DataToBeSigned a=\"b\">QUJD</ns:DataToBeSigned>" it is "QUJD". A valid match
  // lacking '>' or "</" ends the search with nullopt instead of trying later matches.
  for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    if (at == 0 || (body[at - 1] != '<' && body[at - 1] != ':')) continue;
    const char after = at + name.size() < body.size() ? body[at + name.size()] : '\0';
    if (after != '>' && after != ' ') continue;
    const size_t open = body.find('>', at);
    const size_t close = body.find("</", open);
    if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

// The request's AP_Info element as it stands ("<AP_Info .../>" or "<ns1:AP_Info .../>").
std::string ApInfo(std::string_view body) {
  // Only the first "AP_Info " followed by a space is used, taken from the nearest '<' before it to
  // the first "/>" after it, so it must be self-closing; replies echo it unchanged, and a missing
  // end leaves them without one.
  const size_t at = body.find("AP_Info ");
  if (at == std::string_view::npos) return "";
  const size_t start = body.rfind('<', at);
  const size_t end = body.find("/>", at);
  if (start == std::string_view::npos || end == std::string_view::npos) return "";
  return std::string(body.substr(start, end + 2 - start));
}

// Every line, the last included, ends with a line break; empty input gives an empty string.
std::string Wrap64(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out;
}

Bytes Sha256Of(BytesView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

bool IsEc(const pki::Identity& id) { return EVP_PKEY_base_id(id.key.get()) == EVP_PKEY_EC; }

// PKCS#1 v1.5: over the SHA-256 digest (md set: the DigestInfo is built here), or over a
// DigestInfo given whole (md null).
Bytes RsaSign(EVP_PKEY* key, BytesView input, const EVP_MD* md) {
  // The first EVP_PKEY_sign call, without an output buffer, only reports the maximum size; the
  // second signs, and n is then trimmed to the real length.
  base::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, input.data(), input.size()) != 1) {
    Fatal("RSA sign setup");
  }
  Bytes sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, input.data(), input.size()) != 1) Fatal("RSA sign");
  sig.resize(n);
  return sig;
}

// The digest is signed as given, with no hashing, and OpenSSL returns a DER ECDSA-Sig-Value whose
// length varies slightly between signatures.
Bytes EcdsaDer(EVP_PKEY* key, BytesView digest) {
  base::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1) {
    Fatal("ECDSA sign setup");
  }
  Bytes sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) != 1) {
    Fatal("ECDSA sign");
  }
  sig.resize(n);
  return sig;
}

// r||s, each half 32 bytes (P-256).
Bytes EcdsaRaw(EVP_PKEY* key, BytesView digest) {
  Bytes der = EcdsaDer(key, digest);
  const unsigned char* p = der.data();
  base::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) Fatal("d2i_ECDSA_SIG");
  // r and s are each left-padded with zeros to 32 bytes; a value wider than 32 bytes makes
  // BN_bn2binpad fail and aborts.
  Bytes raw(64);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
    Fatal("BN_bn2binpad");
  }
  return raw;
}

hs::Response Xml(int status, std::string body, const char* contentType) {
  hs::Response r;
  r.status = status;
  r.headers.Set("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

}  // namespace

// Wraps an already computed signature value in a ContentInfo of type SignedData: version 1,
// SHA-256 as the only digest algorithm, id-data as content type with no content, the certificates
// of parts in their given order, and at most one SignerInfo. The value is placed as the signature
// unchecked, so the caller decides what it signs.
Bytes OperatorSignedData(const pki::Identity& signer, Bytes value, const SignedDataParts& parts) {
  // asn1::ToValue borrows the records' bytes: every record lives until the encoding is done.
  const asn1::AlgorithmIdentifier digestAlg = asn1::AlgorithmWithoutParams(asn1::kOIDSHA256);
  // EC keys get ecdsa-with-SHA256 with absent parameters; any other key is treated as RSA with a
  // NULL parameter.
  const asn1::AlgorithmIdentifier signatureAlg =
      EVP_PKEY_base_id(signer.key.get()) == EVP_PKEY_EC
          ? asn1::AlgorithmWithoutParams(asn1::kOIDECDSAWithSHA256)
          : asn1::AlgorithmWithNullParam(asn1::kOIDSHA256WithRSA);
  const asn1::Attribute contentType = asn1::MakeAttr(asn1::kOIDContentType, asn1::kOIDData);
  auto sid = asn1::SignerIdentifier(signer.cert.get());
  if (!sid) Fatal("signer identifier");
  Bytes keyId;
  // keyId stays empty when the certificate has no subject key identifier, which aborts only if
  // bySubjectKeyId is set.
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(signer.cert.get())) {
    keyId.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
  }

  std::vector<asn1::Value> certs;
  for (const Bytes& d : parts.certificates) certs.push_back(asn1::Value::RawView(d));
  std::vector<asn1::Value> signerInfos;
  if (parts.withSignerInfo) {
    std::vector<asn1::Value> si;
    // The version follows the identifier choice: 3 with the [0] subject key identifier, 1 with
    // issuer and serial number.
    si.push_back(asn1::IntegerValue(parts.bySubjectKeyId ? 3 : 1));
    if (parts.bySubjectKeyId) {
      if (keyId.empty()) Fatal("subject key identifier");
      si.push_back(asn1::Value::LeafView(asn1::ContextTag(0, false), keyId));
    } else {
      si.push_back(asn1::ToValue(*sid));
    }
    si.push_back(asn1::ToValue(digestAlg));
    // When asked for, the signed attributes hold only a content-type attribute; the value is not
    // recomputed over them.
    if (parts.signedAttributes)
      si.push_back(asn1::Implicit(0, asn1::SetOf({asn1::ToValue(contentType)})));
    si.push_back(asn1::ToValue(signatureAlg));
    si.push_back(asn1::OctetString(std::move(value)));
    signerInfos.push_back(asn1::Sequence(std::move(si)));
  }
  // The [0] certificates field is written even when parts.certificates is empty, and with
  // withSignerInfo false the signer infos are an empty SET.
  asn1::Value signedData =
      asn1::Sequence({asn1::IntegerValue(1), asn1::SetOf({asn1::ToValue(digestAlg)}),
                      asn1::Sequence({asn1::ObjectId(asn1::kOIDData)}),
                      asn1::Value::Constructed(asn1::ContextTag(0), std::move(certs)),
                      asn1::Set(std::move(signerInfos))});
  return asn1::Sequence(
             {asn1::ObjectId(asn1::kOIDSignedData), asn1::Explicit(0, std::move(signedData))})
      .Encode();
}

// Certificates are listed CA first, then the signer; every other part keeps SignedDataParts'
// defaults.
Bytes VodafoneSignedData(const pki::Identity& signer, const std::vector<pki::Certificate>& cas,
                         Bytes value) {
  SignedDataParts parts;
  for (const pki::Certificate& ca : cas) parts.certificates.push_back(ca.Der());
  parts.certificates.push_back(signer.cert.Der());
  return OperatorSignedData(signer, std::move(value), parts);
}

// Fields from mu down are shared between test threads and the server's handler threads and are
// read or written only under mu; op and cas are set in the constructor and server before it
// starts. wake lets the destructor cut a slow reply short.
struct OperatorStandIn::Impl {
  MobileOperator op;
  std::vector<pki::Certificate> cas;
  std::unique_ptr<hs::Server> server;

  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  pki::Identity signer;
  QueryReply queryReply = QueryReply::kHit;
  SignatureReply signatureReply = SignatureReply::kSign;
  std::string errorMessage = "Kullanıcı işlemi iptal etti";
  std::chrono::milliseconds delay{0};
  int redirectStatus = 0;
  std::string redirectLocation;
  int queries = 0;
  int signatures = 0;
  std::vector<OperatorRequest> requests;

  Impl(MobileOperator o, pki::Identity s, std::vector<pki::Certificate> c)
      : op(o), cas(std::move(c)), signer(std::move(s)) {}

  // One operator expects SOAP 1.2's application/soap+xml, the other two text/xml; Classify refuses
  // any Content-Type that differs from this string, charset included.
  const char* ContentType() const {
    return op == MobileOperator::kTurkcell ? "application/soap+xml; charset=utf-8"
                                           : "text/xml; charset=utf-8";
  }

  // Each operator's body goes into its own SOAP envelope prefix and namespace; an out-of-range op
  // gets inner unwrapped.
  std::string Envelope(const std::string& inner) const {
    switch (op) {
      case MobileOperator::kTurkcell:
        return "<soapenv:Envelope xmlns:soapenv=\"http://www.w3.org/2003/05/soap-envelope\">"
               "<soapenv:Body>" +
               inner + "</soapenv:Body></soapenv:Envelope>";
      case MobileOperator::kVodafone:
        return "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>" +
               inner + "</S:Body></S:Envelope>";
      case MobileOperator::kTurkTelekom:
        return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
               "<soap:Body>" +
               inner + "</soap:Body></soap:Envelope>";
    }
    return inner;
  }

  // The same error shape serves every operator and both operations, with StatusCode "true"; an
  // empty message leaves out HataMsj entirely.
  std::string ErrorReply(const std::string& message) const {
    std::string inner = "<MSS_SignatureResponse><Status><StatusCode>true</StatusCode>";
    if (!message.empty()) inner += "<HataMsj>" + Escape(message) + "</HataMsj>";
    return Envelope(inner + "</Status></MSS_SignatureResponse>");
  }

  // A found and a not-found reply differ only in their fixed StatusCode and StatusMessage, which
  // each operator sets on its own; the request's AP_Info is echoed before the status.
  std::string QueryReplyBody(bool hit, const std::string& apInfo) const {
    std::string status;
    switch (op) {
      case MobileOperator::kTurkcell:
        status = hit ? "<ns2:StatusCode Value=\"100\"/><ns2:StatusMessage>REQUEST_OK"
                       "</ns2:StatusMessage>"
                     : "<ns2:StatusCode Value=\"100\"/><ns2:StatusMessage>NO_PROFILE"
                       "</ns2:StatusMessage>";
        return Envelope("<MSS_ProfileQueryResponse xmlns:ns2=\"" + std::string(kEtsi) +
                        "\"><MSS_ProfileResp>" + apInfo + "<ns2:Status>" + status +
                        "</ns2:Status></MSS_ProfileResp></MSS_ProfileQueryResponse>");
      case MobileOperator::kVodafone:
        status = hit ? "<StatusCode Value=\"408\"/><StatusMessage>REGISTRATION_OK</StatusMessage>"
                     : "<StatusCode Value=\"100\"/><StatusMessage>REQUEST_OK</StatusMessage>";
        return Envelope("<ns7:MSS_RegistrationResponse><MSS_RegistrationResp>" + apInfo +
                        "<Status>" + status +
                        "</Status></MSS_RegistrationResp></ns7:MSS_RegistrationResponse>");
      case MobileOperator::kTurkTelekom:
        status = hit ? "<StatusCode Value=\"100\"/><StatusMessage>REQUEST_OK</StatusMessage>"
                     : "<StatusCode Value=\"105\"/><StatusMessage>UNKNOWN_CLIENT</StatusMessage>";
        return Envelope("<MSS_ProfileQueryResponse><MSS_ProfileResp>" + apInfo + "<Status>" +
                        status + "</Status></MSS_ProfileResp></MSS_ProfileQueryResponse>");
    }
    return "";
  }

  // The signature value over the data received, in the operator's form.
  Bytes SignatureValue(const pki::Identity& id, BytesView data, bool wrong) const {
    // data is either a bare 32-byte SHA-256 digest or a 51-byte SHA-256 DigestInfo ending in one;
    // Serve checks the size before calling.
    Bytes other;
    if (wrong) {
      // A value over other data: a DigestInfo (or digest) of SHA-256("other data").
      Bytes digest = Sha256Of(AsBytes("other data"));
      // A DigestInfo keeps its first 19 bytes and gets the other digest in place of the last 32,
      // so 19 + 32 = 51 bytes, well formed but over other data.
      if (data.size() == 32) {
        other = digest;
      } else {
        other = Bytes(data.begin(), data.end() - 32);
        other.insert(other.end(), digest.begin(), digest.end());
      }
      // data now views other, which lives until the function returns.
      data = other;
    }
    // EC keys always sign only the final 32 bytes. RSA hands a bare digest to OpenSSL with SHA-256
    // set, so OpenSSL builds the DigestInfo, and signs a full DigestInfo as given; for the same
    // digest both sizes give the same PKCS#1 signature.
    const bool digestOnly = data.size() == 32;
    if (IsEc(id)) {
      BytesView digest = digestOnly ? data : data.last(32);
      // One operator's EC value is DER, to go inside its SignedData; the others carry the raw
      // 64-byte r||s.
      return op == MobileOperator::kVodafone ? EcdsaDer(id.key.get(), digest)
                                             : EcdsaRaw(id.key.get(), digest);
    }
    return RsaSign(id.key.get(), data, digestOnly ? EVP_sha256() : nullptr);
  }

  std::string SignatureReplyBody(const pki::Identity& id, BytesView data, bool wrong,
                                 const std::string& apInfo) const {
    // Three reply shapes: an XML-DSig Signature document Base64-encoded inside Base64Signature, a
    // CMS SignedData in Base64Signature, or a bare SignatureValue beside the signer's certificate
    // in X509Data. Each echoes AP_Info and reports the same SIGNATURE status.
    Bytes value = SignatureValue(id, data, wrong);
    const std::string certB64 = base::Base64Encode(id.cert.Der());
    const std::string status =
        "<StatusCode Value=\"500\"/><StatusMessage>SIGNATURE</StatusMessage>";
    switch (op) {
      case MobileOperator::kTurkcell: {
        // The document's SignatureValue is the value made over the received DataToBeSigned bytes;
        // the certificate follows in 64-column lines after a line break, and the whole document is
        // Base64-encoded and wrapped again.
        const std::string document =
            "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
            "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
            "<SignatureMethod Algorithm=\"" +
            std::string(IsEc(id) ? "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256"
                                 : "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256") +
            "\"/></SignedInfo><SignatureValue>" + base::Base64Encode(value) +
            "</SignatureValue><KeyInfo><X509Data><X509Certificate>\n" + Wrap64(certB64) +
            "</X509Certificate></X509Data></KeyInfo></Signature>";
        return Envelope("<MSS_SignatureResponse xmlns:ns2=\"" + std::string(kEtsi) +
                        "\"><MSS_SignatureResp MajorVersion=\"1\" MinorVersion=\"1\">" + apInfo +
                        "<ns2:MSS_Signature><ns2:Base64Signature>" +
                        Wrap64(base::Base64Encode(document)) +
                        "</ns2:Base64Signature></ns2:MSS_Signature><ns2:Status>"
                        "<ns2:StatusCode Value=\"500\"/><ns2:StatusMessage>SIGNATURE"
                        "</ns2:StatusMessage></ns2:Status></MSS_SignatureResp>"
                        "</MSS_SignatureResponse>");
      }
      case MobileOperator::kVodafone:
        return Envelope(
            "<ns7:MSS_SignatureResponse><MSS_SignatureResp MajorVersion=\"1\" "
            "MinorVersion=\"1\">" +
            apInfo + "<MSS_Signature><Base64Signature>" +
            base::Base64Encode(VodafoneSignedData(id, cas, std::move(value))) +
            "</Base64Signature></MSS_Signature><Status>" + status +
            "</Status></MSS_SignatureResp></ns7:MSS_SignatureResponse>");
      case MobileOperator::kTurkTelekom:
        return Envelope("<MSS_SignatureResponse><MSS_SignatureResp>" + apInfo +
                        "<MSS_Signature><SignatureValue>" + base::Base64Encode(value) +
                        "</SignatureValue><X509Data>" + certB64 +
                        "</X509Data></MSS_Signature><Status>" + status +
                        "</Status></MSS_SignatureResp></MSS_SignatureResponse>");
    }
    return "";
  }

  // Which operation the request is, or the reason it is refused.
  std::variant<bool, std::string> Classify(const hs::Request& r) const {
    // Returns true for a signature and false for a profile query or registration. Checks run in a
    // fixed order, method, exact Content-Type, path, then SOAPAction, and only the first one to
    // fail is reported.
    const std::string contentType = r.headers.Get("Content-Type").value_or("");
    const std::optional<std::string> action = r.headers.Get("SOAPAction");
    if (r.method != "POST") return std::string("method is not POST");
    if (contentType != ContentType()) return "unexpected Content-Type: " + contentType;
    const bool query = r.path == QueryPath(op);
    const bool signature = r.path == SignaturePath(op);
    if (!query && !signature) return "unknown path " + r.path;
    // This operator must send no SOAPAction header at all; the path alone decides the operation.
    if (op == MobileOperator::kTurkcell) {
      if (action) return std::string("unexpected SOAPAction header");
      return signature;
    }
    const std::string ns = ServiceNamespace(op);
    // Both operations share one path here, so SOAPAction alone decides; an absent header reads as
    // "(none)" in the reason.
    if (op == MobileOperator::kVodafone) {
      if (action == ns + "/MSS_Registration") return false;
      if (action == ns + "/MSS_Signature") return true;
      return "unexpected SOAPAction: " + action.value_or("(none)");
    }
    // The remaining operator needs the SOAPAction that matches its path: a signature path with ns
    // + "/MSS_ProfileQuery" is refused.
    const std::string expected = ns + (signature ? "/MSS_Signature" : "/MSS_ProfileQuery");
    if (action != expected) return "unexpected SOAPAction: " + action.value_or("(none)");
    return signature;
  }

  // Every request, refused or not, is recorded before anything else is checked, but only accepted
  // ones raise queries or signatures. The settings are copied under mu, so a setter running
  // meanwhile cannot change a reply halfway.
  hs::Response Serve(const hs::Request& r) {
    QueryReply qr;
    SignatureReply sr;
    std::string message;
    std::optional<pki::Identity> id;
    int redirect = 0;
    std::string location;
    auto kind = Classify(r);
    // A refused request has isSignature false, so it follows the query setting when deciding
    // whether to wait.
    bool isSignature = std::holds_alternative<bool>(kind) && std::get<bool>(kind);
    {
      std::unique_lock lock(mu);
      requests.push_back({r.path, r.headers.Get("Content-Type").value_or(""),
                          r.headers.Get("SOAPAction"), r.headers.Get("User-Agent").value_or(""),
                          r.body});
      if (std::holds_alternative<bool>(kind)) ++(isSignature ? signatures : queries);
      qr = queryReply;
      sr = signatureReply;
      message = errorMessage;
      id = signer;
      redirect = redirectStatus;
      location = redirectLocation;
      const bool slow = isSignature ? sr == SignatureReply::kSlow : qr == QueryReply::kSlow;
      // Waiting releases mu, so other requests and setters go on, but holds this handler thread
      // for up to delay; the destructor sets stopping and notifies, ending any pending wait at
      // once. A zero delay returns straight away.
      if (slow) wake.wait_for(lock, delay, [&] { return stopping; });
    }
    // A redirect wins over everything, refused requests included; the order redirect, refusal,
    // credentials, then scripted reply fixes which answer a test sees.
    if (redirect != 0) return hs::Response::Redirect(redirect, location);
    if (auto* reason = std::get_if<std::string>(&kind)) return hs::Response::Text(400, *reason);
    // The credentials are matched in their escaped form as attribute values, so a client that
    // escapes them otherwise, or not at all, gets the error envelope with HTTP 200, not an HTTP
    // error.
    if (r.body.find("AP_ID=\"" + Escape(APID(op)) + "\"") == std::string::npos ||
        r.body.find("AP_PWD=\"" + Escape(APPWD(op)) + "\"") == std::string::npos) {
      return Xml(200, ErrorReply("Geçersiz AP bilgisi"), ContentType());
    }
    const std::string apInfo = ApInfo(r.body);
    if (!isSignature) {
      switch (qr) {
        // kSlow answers like kHit once its wait is over.
        case QueryReply::kHit:
        case QueryReply::kSlow:
          return Xml(200, QueryReplyBody(true, apInfo), ContentType());
        case QueryReply::kMiss:
          return Xml(200, QueryReplyBody(false, apInfo), ContentType());
        case QueryReply::kErrorReply:
          return Xml(200, ErrorReply(message), ContentType());
        case QueryReply::kHttp500:
          return hs::Response::Text(500, "profile service unavailable");
        // 1,048,640 bytes of 'x': just over one MiB and not XML.
        case QueryReply::kOversize:
          return Xml(200, std::string((1 << 20) + 64, 'x'), ContentType());
      }
    }
    switch (sr) {
      case SignatureReply::kErrorReply:
        return Xml(200, ErrorReply(message), ContentType());
      case SignatureReply::kHttp500:
        return hs::Response::Text(500, "signature service unavailable; " + apInfo);
      case SignatureReply::kOversize:
        return Xml(200, std::string((1 << 20) + 64, 'x'), ContentType());
      // These three build a real signature below; kSlow has already waited, and kWrongValue signs
      // other data.
      case SignatureReply::kSign:
      case SignatureReply::kSlow:
      case SignatureReply::kWrongValue:
        break;
    }
    auto data = ElementText(r.body, "DataToBeSigned");
    // A missing element becomes a failed Result, so both cases reach the same 400 reply.
    auto decoded = data ? base::Base64Decode(*data) : Result<Bytes>(Fail("no DataToBeSigned"));
    if (!decoded) return hs::Response::Text(400, "DataToBeSigned: " + decoded.error().Message());
    // One operator sends a bare 32-byte SHA-256 digest, the other two a 51-byte SHA-256
    // DigestInfo; any other size is refused with 400 before any signing.
    if (op == MobileOperator::kTurkcell ? decoded->size() != 32 : decoded->size() != 51) {
      return hs::Response::Text(400,
                                "DataToBeSigned has " + std::to_string(decoded->size()) + " bytes");
    }
    // *id is the signer copied under the lock, so SetSigner from another thread cannot swap the
    // key during signing.
    return Xml(200, SignatureReplyBody(*id, *decoded, sr == SignatureReply::kWrongValue, apInfo),
               ContentType());
  }
};

// The server is made after impl_ exists because its handler reaches Serve through impl_; port 0
// lets the system choose, and a failure to bind or start aborts the program.
OperatorStandIn::OperatorStandIn(MobileOperator op, pki::Identity signer,
                                 std::vector<pki::Certificate> cas)
    : impl_(std::make_unique<Impl>(op, std::move(signer), std::move(cas))) {
  impl_->server =
      std::make_unique<hs::Server>([this](const hs::Request& r) { return impl_->Serve(r); });
  if (auto ok = impl_->server->Bind("127.0.0.1", 0); !ok) {
    std::fprintf(stderr, "operator stand-in: %s\n", ok.error().Message().c_str());
    std::abort();
  }
  if (auto ok = impl_->server->Start(); !ok) {
    std::fprintf(stderr, "operator stand-in: %s\n", ok.error().Message().c_str());
    std::abort();
  }
}

// stopping is set under mu before notifying, so a handler about to wait sees it and one already
// waiting wakes; only then is the server shut down, given five seconds.
OperatorStandIn::~OperatorStandIn() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  (void)impl_->server->Shutdown(5s);
}

MobileOperator OperatorStandIn::Operator() const { return impl_->op; }

std::string OperatorStandIn::QueryURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server->Port()) + QueryPath(impl_->op);
}
std::string OperatorStandIn::SignatureURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server->Port()) + SignaturePath(impl_->op);
}

// The values Serve requires, once escaped, in the AP_ID and AP_PWD attributes; MobileOperatorsJson
// hands clients the same values.
std::string OperatorStandIn::APID(MobileOperator op) {
  switch (op) {
    case MobileOperator::kTurkcell:
      return "http://standinturkcellacc";
    case MobileOperator::kVodafone:
      return "vfsti";
    case MobileOperator::kTurkTelekom:
      return "TTSTI";
  }
  return "";
}

// Each with characters that XML must escape.
std::string OperatorStandIn::APPWD(MobileOperator op) {
  switch (op) {
    case MobileOperator::kTurkcell:
      return "TC<&\"9'XQ";
    case MobileOperator::kVodafone:
      return "v&<f9";
    case MobileOperator::kTurkTelekom:
      return "TT\"S>I9&X";
  }
  return "";
}

// Only Classify and MobileOperatorsJson use it; every operator but one gets the second namespace.
std::string OperatorStandIn::ServiceNamespace(MobileOperator op) {
  return op == MobileOperator::kVodafone ? "http://standin.vodafone.test/mssp"
                                         : "http://standin.turktelekom.test";
}
std::string OperatorStandIn::MSSPID() { return "http://standin.vodafone.test"; }
std::string OperatorStandIn::SignatureProfile() {
  return "http://standin.turkcell.test/MobileSignature/profile2#sha256";
}

// Each setter takes mu, so its value applies from the next request to copy the settings in Serve;
// a request already past that point keeps the old value.
void OperatorStandIn::SetQueryReply(QueryReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queryReply = reply;
}
void OperatorStandIn::SetSignatureReply(SignatureReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->signatureReply = reply;
}
void OperatorStandIn::SetErrorMessage(std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->errorMessage = std::move(message);
}
void OperatorStandIn::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}
void OperatorStandIn::SetSigner(pki::Identity signer) {
  std::lock_guard lock(impl_->mu);
  impl_->signer = std::move(signer);
}
void OperatorStandIn::SetRedirect(int status, std::string location) {
  std::lock_guard lock(impl_->mu);
  impl_->redirectStatus = status;
  impl_->redirectLocation = std::move(location);
}
int OperatorStandIn::QueryCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}
int OperatorStandIn::SignatureCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->signatures;
}
// A copy is returned, so the caller can read it while requests keep arriving.
std::vector<OperatorRequest> OperatorStandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::string MobileOperatorsJson(const OperatorStandIn* turkcell, const OperatorStandIn* vodafone,
                                const OperatorStandIn* turkTelekom) {
  auto urls = [](const OperatorStandIn* s, MobileOperator op) {
    if (s != nullptr) return std::make_pair(s->QueryURL(), s->SignatureURL());
    const std::string base = "http://127.0.0.1:1";
    return std::make_pair(base + QueryPath(op), base + SignaturePath(op));
  };
  using S = OperatorStandIn;
  nlohmann::json j;
  auto [tcQuery, tcSign] = urls(turkcell, MobileOperator::kTurkcell);
  j["turkcell"] = {{"profile_query_url", tcQuery},
                   {"signature_url", tcSign},
                   {"ap_id", S::APID(MobileOperator::kTurkcell)},
                   {"ap_pwd", S::APPWD(MobileOperator::kTurkcell)},
                   {"signature_profile", S::SignatureProfile()}};
  auto [vfQuery, vfSign] = urls(vodafone, MobileOperator::kVodafone);
  j["vodafone"] = {{"registration_url", vfQuery},
                   {"signature_url", vfSign},
                   {"ap_id", S::APID(MobileOperator::kVodafone)},
                   {"ap_pwd", S::APPWD(MobileOperator::kVodafone)},
                   {"service_namespace", S::ServiceNamespace(MobileOperator::kVodafone)},
                   {"mssp_id", S::MSSPID()}};
  auto [ttQuery, ttSign] = urls(turkTelekom, MobileOperator::kTurkTelekom);
  j["turktelekom"] = {{"profile_query_url", ttQuery},
                      {"signature_url", ttSign},
                      {"ap_id", S::APID(MobileOperator::kTurkTelekom)},
                      {"ap_pwd", S::APPWD(MobileOperator::kTurkTelekom)},
                      {"service_namespace", S::ServiceNamespace(MobileOperator::kTurkTelekom)}};
  return j.dump(2);
}

}  // namespace orvane::testing
