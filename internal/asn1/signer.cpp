/*
 * Builds the parts of a CMS SignerInfo for a key held on a PKCS#11 token. GetSignerProfile picks
 * EC or RSA settings from the certificate, and that profile drives every later step:
 * SignatureInput shapes the digest, SignOnToken picks the mechanism, SignatureValue converts the
 * token output, and MakeSignerInfo records the algorithms. MakeESSCertIDv2 and
 * MakeAttrSigningCertificateV2 bind the signer certificate into a signed attribute.
 */
#include "internal/asn1/signer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>
#include <vector>

#include "internal/asn1/ec.h"

namespace orvane::asn1 {

Result<SignerProfile> GetSignerProfile(const X509* cert) {
  SignerProfile p;
  // A null certificate or a non-EC key falls through to the RSA defaults below.
  const EVP_PKEY* key = cert == nullptr ? nullptr : X509_get0_pubkey(cert);
  if (key != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_EC) {
    auto info = GetECHashInfo(cert);
    if (!info) return std::unexpected(info.error());
    p.EC = true;
    p.CurveBits = info->CurveBits;
    p.HashFunc = info->HashFunc;
    p.DigestOID = info->DigestOID;
    p.SignatureAlgorithm = AlgorithmWithoutParams(info->SigAlgOID);
    return p;
  }
  // This path leaves CurveBits, HashFunc and DigestOID at their defaults and always uses SHA-256
  // with RSA with an explicit NULL parameter.
  p.SignatureAlgorithm = AlgorithmWithNullParam(kOIDSHA256WithRSA);
  return p;
}

Result<ESSCertIDv2> MakeESSCertIDv2(const X509* cert, BytesView certDER, HashFunc hash) {
  ESSCertIDv2 id;
  // Only SHA-384 sets HashAlgorithm; other hashes keep the field's default, while CertHash still
  // uses the given hash.
  if (hash == HashFunc::kSHA384) id.HashAlgorithm = AlgorithmWithoutParams(kOIDSHA384);
  id.CertHash = Digest(hash, certDER);
  auto issuerSerial = ESSIssuerSerial(cert);
  if (!issuerSerial) return std::unexpected(issuerSerial.error());
  id.IssuerSerial = std::move(*issuerSerial);
  return id;
}

Attribute MakeAttrSigningCertificateV2(const ESSCertIDv2& id) {
  SigningCertificateV2 scv2;
  scv2.Certs.push_back(id);
  return MakeAttrRaw(kOIDSigningCertificateV2, Encode(scv2));
}

Bytes DigestInfoSHA256(BytesView digest) {
  return Sequence({ToValue(AlgorithmWithNullParam(kOIDSHA256)), OctetStringView(digest)}).Encode();
}

Bytes SignatureInput(const SignerProfile& profile, BytesView digest) {
  // CKM_ECDSA signs the digest as given, but CKM_RSA_PKCS only pads, so RSA input must already be
  // a DigestInfo.
  if (profile.EC) return Bytes(digest.begin(), digest.end());
  return DigestInfoSHA256(digest);
}

Result<Bytes> SignOnToken(const pkcs11::TokenSession& token, const SignerProfile& profile,
                          BytesView input, std::string_view signFailure) {
  return SignOnToken(token.Context(), token.Session(), token.PrivateKey(), profile, input,
                     signFailure);
}

Result<Bytes> SignOnToken(pkcs11::ModuleContext& context, CK_SESSION_HANDLE session,
                          CK_OBJECT_HANDLE key, const SignerProfile& profile, BytesView input,
                          std::string_view signFailure) {
  const CK_MECHANISM mechanism{profile.EC ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
  // SignInit must succeed before Sign; its failure is labelled "SignInit", while Sign failures
  // carry the caller's signFailure text.
  if (auto init = context.SignInit(session, mechanism, key); !init) {
    return Wrap("SignInit", init.error());
  }
  auto raw = context.Sign(session, input);
  if (!raw) return Wrap(signFailure, raw.error());
  return raw;
}

Result<Bytes> SignatureValue(const SignerProfile& profile, Bytes raw) {
  if (!profile.EC) return raw;
  // The token returns raw r and s values, which CMS needs DER-encoded; CurveBits sets their width.
  return ConvertECDSARawToDER(raw, profile.CurveBits);
}

SignerInfo MakeSignerInfo(const SignerProfile& profile, IssuerAndSerial sid, Bytes storedAttrs,
                          Bytes value, Bytes unsignedAttrs) {
  SignerInfo si;
  // Version 1 matches an issuer-and-serial signer identifier.
  si.Version = 1;
  si.IssuerAndSerial = std::move(sid);
  si.DigestAlgorithm = AlgorithmWithoutParams(profile.DigestOID);
  si.AuthenticatedAttrs = std::move(storedAttrs);
  si.DigestEncryptionAlgorithm = profile.SignatureAlgorithm;
  si.EncryptedDigest = std::move(value);
  si.UnsignedAttrs = std::move(unsignedAttrs);
  return si;
}

}  // namespace orvane::asn1
