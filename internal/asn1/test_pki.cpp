/*
 * Builds, once per test process, a small PKI for the CMS tests: a P-384 root, a P-256 intermediate
 * it issues, signers the intermediate issues with RSA-2048, P-256 and P-384 keys, and a
 * self-signed P-521 signer. Each Issued holds a certificate, a shared key and the certificate's
 * DER. Beside SharedPki stand a CRL maker, a reference CAdES attribute set, and a SignerInfo
 * signed by OpenSSL to compare with the engines' output. There are also wrappers that run openssl
 * cms and a Python describer. Setup failures abort the process through Die instead of returning an
 * error.
 */
#include "internal/asn1/test_pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "internal/asn1/ec.h"
#include "internal/asn1/oids.h"
#include "internal/base/openssl.h"
#include "internal/x509/x509.h"

namespace orvane::asn1::testpki {
namespace {

namespace fs = std::filesystem;

using base::OpenSslError;

// Prints which step failed together with OpenSslError's message, then aborts the whole test
// process.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s: %s\n", what, OpenSslError("OpenSSL").Message().c_str());
  std::abort();
}

namespace pki = orvane::testing::pki;

Issued FromIdentity(const pki::Identity& id) {
  // Points at the key and owns a copy of its pki::Key, which keeps it alive.
  std::shared_ptr<EVP_PKEY> key(std::make_shared<pki::Key>(id.key), id.key.get());
  return Issued{id.cert, std::move(key), id.cert.Der()};
}

// A self-signed P-521 certificate: the shared PKI has no such key kind.
Issued P521Signer() {
  base::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (!key) Die("P-521 key");
  x509::CertificatePtr cert = x509::Own(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1003);
  // Valid from one day before now to one year after, counted in seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("P-521 Signer"), -1, -1, 0);
  // The issuer name is the subject name, and the certificate is signed with its own key, so it is
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) Die("sign P-521 certificate");
  pki::Certificate c(cert);
  return Issued{c, std::shared_ptr<EVP_PKEY>(std::move(key)), c.Der()};
}

Pki MakePki() {
  // EC keys for the authorities: their generation is quick, and every test process makes them.
  pki::Identity root = pki::MakeRootCA("Orvane Test Root CA", pki::KeyKind::kP384);
  pki::Identity intermediate =
      pki::Issue(root, pki::IntermediateCAProfile("Orvane Test Issuing CA"), pki::KeyKind::kP256);
  // The intermediate issues each of these signers; only the RSA signer is given an explicit
  // serial.
  auto signer = [&](const char* name, uint32_t seed, pki::KeyKind kind,
                    std::optional<uint64_t> serial = std::nullopt) {
    pki::CertProfile profile = pki::SignerProfile(name, pki::NationalId(seed));
    profile.serial = serial;
    return FromIdentity(pki::Issue(intermediate, profile, kind));
  };
  Pki out;
  out.root = FromIdentity(root);
  out.intermediate = FromIdentity(intermediate);
  // A serial with the top bit set: its INTEGER needs a leading 00.
  out.rsa = signer("RSA Signer", 11, pki::KeyKind::kRsa2048, 0x8011223344556677u);
  out.p256 = signer("P-256 Signer", 12, pki::KeyKind::kP256);
  out.p384 = signer("P-384 Signer", 13, pki::KeyKind::kP384);
  out.rsa2 = signer("Second RSA Signer", 14, pki::KeyKind::kRsa2048);
  out.p521 = P521Signer();
  // Root first, then intermediate: this is the CA bundle that OpensslVerify passes as caPem.
  out.chainPEM = root.cert.Pem() + intermediate.cert.Pem();
  return out;
}

std::string ScriptPath() {
  // __FILE__ places the script beside this source file, so the source tree must be at that path
  // when the tests run.
  return (fs::path(__FILE__).parent_path() / "testdata" / "cms_structure.py").string();
}

}  // namespace

const Pki& SharedPki() {
  // A function-local static, which C++ initializes once, on first use, even if several threads
  // call at the same time.
  static const Pki pki = MakePki();
  return pki;
}

std::string CertPEM(const X509* cert) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data pointer points into the BIO's buffer, so it is copied into the string before bio is
  // freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Bytes MakeCRL(const Issued& issuer, long revokedSerial) {
  base::CrlPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  // lastUpdate is now and nextUpdate is seven days later; the revocation date reuses now.
  base::Asn1TimePtr now(ASN1_TIME_adj(nullptr, std::time(nullptr), 0, 0));
  base::Asn1TimePtr next(ASN1_TIME_adj(nullptr, std::time(nullptr), 7, 0));
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  X509_REVOKED* rev = X509_REVOKED_new();
  base::Asn1IntegerPtr serial(ASN1_INTEGER_new());
  ASN1_INTEGER_set(serial.get(), revokedSerial);
  X509_REVOKED_set_serialNumber(rev, serial.get());
  X509_REVOKED_set_revocationDate(rev, now.get());
  X509_CRL_add0_revoked(crl.get(), rev);
  // Sorted before signing, so the signature covers the final order of the entries.
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) <= 0) Die("sign CRL");
  auto der = base::I2d(i2d_X509_CRL, crl.get(), "encode CRL");
  if (!der) Die("encode CRL");
  return std::move(*der);
}

std::vector<Attribute> BaseSignedAttrs(const Issued& signer, BytesView content, HashFunc hash,
                                       base::TimePoint signingTime) {
  std::vector<Attribute> attrs;
  attrs.push_back(MakeAttr(kOIDContentType, kOIDData));
  attrs.push_back(MakeAttrTime(kOIDSigningTime, signingTime));
  attrs.push_back(MakeAttrBytes(kOIDMessageDigest, Digest(hash, content)));
  ESSCertIDv2 id;
  // As in MakeESSCertIDv2, the hash algorithm is written only for SHA-384 and left out for the
  // SHA-256 default.
  if (hash == HashFunc::kSHA384) id.HashAlgorithm = AlgorithmWithoutParams(kOIDSHA384);
  id.CertHash = Digest(hash, signer.der);
  auto issuerSerial = ESSIssuerSerial(signer.cert.get());
  if (!issuerSerial) Die("issuer serial");
  id.IssuerSerial = *issuerSerial;
  SigningCertificateV2 scv2;
  scv2.Certs.push_back(id);
  std::vector<Value> values;
  values.push_back(ToValue(scv2));
  // Kept last: signer_test reads reference.back() as the signing-certificate-v2 attribute.
  attrs.push_back(Attribute{kOIDSigningCertificateV2, Set(std::move(values)).Encode()});
  return attrs;
}

SignerInfo SignWithOpenSsl(const Issued& signer, const std::vector<Attribute>& attrs) {
  Bytes set = EncodeDERSet(attrs, nullptr);
  SignerInfo si;
  si.Version = 1;
  auto sid = SignerIdentifier(signer.cert.get());
  if (!sid) Die("signer identifier");
  si.IssuerAndSerial = *sid;
  si.AuthenticatedAttrs = set;
  // The signature is computed over set with its SET tag, while the SignerInfo stores the same
  // bytes retagged [0], as CMS signed attributes require.
  si.AuthenticatedAttrs[0] = 0xA0;

  // Any key that is not EC is signed as RSA with SHA-256 and given NULL parameters.
  const bool ec = EVP_PKEY_get_base_id(signer.key.get()) == EVP_PKEY_EC;
  const EVP_MD* md = EVP_sha256();
  int curveBits = 0;
  if (ec) {
    auto info = GetECHashInfo(signer.cert.get());
    if (!info) Die("EC hash info");
    md = info->HashFunc == HashFunc::kSHA384 ? EVP_sha384() : EVP_sha256();
    curveBits = info->CurveBits;
    si.DigestAlgorithm = AlgorithmWithoutParams(info->DigestOID);
    si.DigestEncryptionAlgorithm = AlgorithmWithoutParams(info->SigAlgOID);
  } else {
    si.DigestAlgorithm = AlgorithmWithoutParams(kOIDSHA256);
    si.DigestEncryptionAlgorithm = AlgorithmWithNullParam(kOIDSHA256WithRSA);
  }

  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign, given no buffer, reports a maximum length; the second reports the
  // real one, which can be shorter for ECDSA DER, hence the resize.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, signer.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, set.data(), set.size()) != 1) {
    Die("sign");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, set.data(), set.size()) != 1) Die("sign");
  sig.resize(len);
  if (!ec) {
    si.EncryptedDigest = sig;
    return si;
  }
  // A token returns r||s; turn OpenSSL's DER into that form and back through our encoder.
  const unsigned char* p = sig.data();
  base::EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!parsed) Die("ECDSA signature");
  // r and s are each left-padded to the curve's byte length, giving the r||s form a token returns:
  // 32 bytes each for P-256 (64 in all), 48 each for P-384 (96).
  const int n = curveBits / 8;
  Bytes raw(static_cast<size_t>(2 * n));
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), n);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + n, n);
  auto der = ConvertECDSARawToDER(raw, curveBits);
  if (!der) Die("ConvertECDSARawToDER");
  // Each EC signature made here also checks that ConvertECDSARawToDER reproduces OpenSSL's own DER
  // byte for byte.
  if (*der != sig) Die("ConvertECDSARawToDER differs from OpenSSL's DER");
  si.EncryptedDigest = *der;
  return si;
}

void WriteBytes(const fs::path& path, BytesView data) {
  // trunc replaces any existing file whole.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

orvane::testing::CmsVerdict OpensslVerify(BytesView signature, const Bytes* detachedContent) {
  std::optional<BytesView> content;
  // Only a detached signature passes content and sets binary; otherwise the verdict carries the
  // extracted content.
  if (detachedContent != nullptr) content = *detachedContent;
  return orvane::testing::OpensslCmsVerify({.signature = signature,
                                            .detachedContent = content,
                                            .caPem = SharedPki().chainPEM,
                                            .binary = detachedContent != nullptr});
}

CommandResult DescribeWithPython(const fs::path& dir, BytesView signature) {
  // Each call overwrites describe.p7s in dir.
  const fs::path sig = dir / "describe.p7s";
  WriteBytes(sig, signature);
  return orvane::testing::RunForOutput({"/usr/bin/python3", ScriptPath(), sig.string()});
}

}  // namespace orvane::asn1::testpki
