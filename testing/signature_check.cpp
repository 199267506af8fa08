/*
 * Checks signatures independently of the code under test. The OpenSSL library handles raw and
 * PKCS#1/DER signatures, and the `openssl cms` command handles CMS. VerifyEcdsaRawSha256 delegates
 * to VerifyEcdsaRaw, which rewrites a raw r||s pair as DER before the library checks it.
 * OpensslCmsVerify writes its inputs into a temporary folder, builds the command line from the
 * call's fields, and reads back what the command wrote.
 */
#include "testing/signature_check.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "internal/base/openssl.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

Bytes Sha256(BytesView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

bool VerifySha256(X509* cert, BytesView data, BytesView sig) {
  // get0: the key stays owned by cert and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  return key != nullptr && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

bool VerifyEcdsaRawSha256(X509* cert, BytesView data, BytesView sig) {
  return VerifyEcdsaRaw(cert, EVP_sha256(), data, sig);
}

bool VerifyEcdsaRaw(X509* cert, const EVP_MD* md, BytesView data, BytesView sig) {
  // r and s are the two equal halves of sig: a 64-byte P-256 signature gives a 32-byte r and a
  // 32-byte s. An empty or odd length cannot be split that way and is rejected.
  if (sig.empty() || sig.size() % 2 != 0) return false;
  size_t n = sig.size() / 2;
  base::OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> es(ECDSA_SIG_new());
  base::OpenSslPtr<BIGNUM, BN_free> r(BN_bin2bn(sig.data(), static_cast<int>(n), nullptr));
  base::OpenSslPtr<BIGNUM, BN_free> s(BN_bin2bn(sig.data() + n, static_cast<int>(n), nullptr));
  // ECDSA_SIG_set0 takes ownership only on success. If it fails, the smart pointers still free r
  // and s.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
  (void)r.release();  // the signature owns both now
  (void)s.release();
  unsigned char* der = nullptr;
  // EVP_PKEY_verify on an EC key expects the DER ECDSA-Sig-Value, not raw r||s, hence this
  // encoding.
  int len = i2d_ECDSA_SIG(es.get(), &der);
  base::OpenSslFree<unsigned char> derOwner(der);
  if (len <= 0) return false;
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int digestLen = 0;
  // EVP_PKEY_verify takes a digest rather than the data, so data is hashed here with md. digestLen
  // holds the real size within the EVP_MAX_MD_SIZE buffer.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &digestLen, md, nullptr) != 1) {
    return false;
  }
  base::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest.data(), digestLen) == 1;
}

CmsVerdict OpensslCmsVerify(const CmsVerifyCall& call) {
  TempDir dir;
  std::filesystem::path signature = call.signatureFile;
  // With no signatureFile, the DER bytes are written into the temporary folder and that file is
  // used instead.
  if (signature.empty()) {
    signature = dir / "signature.p7s";
    WriteTestFile(signature, std::string(AsText(call.signature)));
  }
  std::vector<std::string> argv = {"openssl",
                                   "cms",
                                   "-verify",
                                   "-inform",
                                   "DER",
                                   "-in",
                                   signature.string(),
                                   "-out",
                                   (dir / "content.out").string(),
                                   "-signer",
                                   (dir / "signers.pem").string()};
  if (call.binary) argv.push_back("-binary");
  if (call.detachedContent) {
    WriteTestFile(dir / "content.in", std::string(AsText(*call.detachedContent)));
    argv.insert(argv.end(), {"-content", (dir / "content.in").string()});
  }
  if (call.trust == CmsVerifyCall::Trust::kNone) {
    argv.push_back("-noverify");
  } else {
    WriteTestFile(dir / "ca.pem", call.caPem);
    argv.insert(argv.end(), {"-CAfile", (dir / "ca.pem").string(), "-purpose", "any"});
    if (call.trust == CmsVerifyCall::Trust::kCades) argv.push_back("-cades");
  }
  ProgramOutput run = RunForOutput(argv);
  CmsVerdict verdict;
  for (const std::string& arg : argv) verdict.output += (verdict.output.empty() ? "" : " ") + arg;
  verdict.output += "\n" + run.output;
  // Both the exit status and the success text are required. When run.started is false, the command
  // never ran.
  verdict.ok = run.started && run.status == 0 &&
               run.output.find("Verification successful") != std::string::npos;
  std::error_code ec;
  // content.out and signers.pem exist only if openssl got far enough to write them. When they are
  // absent the fields stay empty, and an error from exists counts as absent.
  if (std::filesystem::exists(dir / "content.out", ec)) {
    verdict.content = ReadTestFile(dir / "content.out");
  }
  if (std::filesystem::exists(dir / "signers.pem", ec)) {
    verdict.signers = ReadTestFile(dir / "signers.pem");
  }
  return verdict;
}

}  // namespace orvane::testing
