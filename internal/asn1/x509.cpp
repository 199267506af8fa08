/*
 * Certificate helpers over OpenSSL. They hash with SHA-256 or SHA-384, parse and re-encode a
 * certificate, and read its issuer name and serial number. SignerIdentifier pairs issuer and
 * serial as the CMS signer identifier, and ESSIssuerSerial rewrites that pair for the ESS
 * attribute. Errors carry OpenSslError's message, or the reader's error wrapped.
 */
#include <openssl/err.h>
#include <openssl/sha.h>

#include "internal/asn1/openssl_util.h"
#include "internal/asn1/reader.h"

namespace orvane::asn1 {

Bytes Digest(HashFunc hash, BytesView data) {
  // Any hash other than kSHA384 yields SHA-256.
  if (hash == HashFunc::kSHA384) {
    Bytes out(SHA384_DIGEST_LENGTH);
    SHA384(data.data(), data.size(), out.data());
    return out;
  }
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Result<X509Ptr> ParseCertificate(BytesView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(OpenSslError("failed to parse certificate"));
  // d2i_X509 advances p past what it parsed, so p short of the end means there are bytes after the
  // certificate, and these are refused.
  if (p != der.data() + der.size()) return Fail("failed to parse certificate: trailing data");
  return cert;
}

Result<Bytes> CertificateDER(const X509* cert) {
  // i2d_X509 with a null output only returns the length, so the buffer is sized before the second
  // call writes into it.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return std::unexpected(OpenSslError("failed to encode certificate"));
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  if (i2d_X509(cert, &p) != len)
    return std::unexpected(OpenSslError("failed to encode certificate"));
  return out;
}

Result<Bytes> IssuerNameDER(const X509* cert) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  // get0 lends the certificate's own encoding, so it is copied out.
  if (X509_NAME_get0_der(X509_get_issuer_name(cert), &der, &len) != 1 || der == nullptr) {
    return std::unexpected(OpenSslError("failed to read the certificate's issuer"));
  }
  return Bytes(der, der + len);
}

Result<Integer> SerialNumber(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(serial, &der);
  base::OpenSslFree<unsigned char> owner(der);
  if (len <= 0 || der == nullptr)
    return std::unexpected(OpenSslError("failed to read the certificate's serial number"));
  Bytes bytes(der, der + len);
  // Re-reading the DER INTEGER keeps its content octets in two's complement, so a serial with its
  // top bit set keeps the leading 00.
  Reader r(bytes);
  auto e = r.Read(tags::kInteger);
  if (!e) return Wrap("failed to read the certificate's serial number", e.error());
  return Integer::FromTwosComplement(e->contents);
}

Result<IssuerAndSerial> SignerIdentifier(const X509* cert) {
  auto issuer = IssuerNameDER(cert);
  if (!issuer) return std::unexpected(issuer.error());
  auto serial = SerialNumber(cert);
  if (!serial) return std::unexpected(serial.error());
  return IssuerAndSerial{std::move(*issuer), std::move(*serial)};
}

Result<IssuerAndSerial> ESSIssuerSerial(const X509* cert) {
  auto id = SignerIdentifier(cert);
  if (!id) return id;
  // The same pair as SignerIdentifier, with the issuer recast by GeneralNamesOfName.
  id->Issuer = GeneralNamesOfName(id->Issuer);
  return id;
}

}  // namespace orvane::asn1
