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
  if (sig.empty() || sig.size() % 2 != 0) return false;
  size_t n = sig.size() / 2;
  base::OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> es(ECDSA_SIG_new());
  base::OpenSslPtr<BIGNUM, BN_free> r(BN_bin2bn(sig.data(), static_cast<int>(n), nullptr));
  base::OpenSslPtr<BIGNUM, BN_free> s(BN_bin2bn(sig.data() + n, static_cast<int>(n), nullptr));
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) return false;
  (void)r.release();  // the signature owns both now
  (void)s.release();
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(es.get(), &der);
  base::OpenSslFree<unsigned char> derOwner(der);
  if (len <= 0) return false;
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int digestLen = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &digestLen, md, nullptr) != 1) {
    return false;
  }
  base::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest.data(), digestLen) == 1;
}

CmsVerdict OpensslCmsVerify(BytesView signature, BytesView content, const std::string& caPem) {
  TempDir dir;
  WriteTestFile(dir / "signature.p7s", std::string(AsText(signature)));
  std::vector<std::string> args = {"cms",
                                   "-verify",
                                   "-binary",
                                   "-inform",
                                   "DER",
                                   "-in",
                                   (dir / "signature.p7s").string(),
                                   "-out",
                                   (dir / "content.out").string()};
  if (caPem.empty()) {
    args.push_back("-noverify");
  } else {
    WriteTestFile(dir / "ca.pem", caPem);
    args.insert(args.end(), {"-cades", "-CAfile", (dir / "ca.pem").string(), "-purpose", "any"});
  }
  args.insert(args.begin(), "openssl");
  ProgramOutput run = RunForOutput(args);
  CmsVerdict verdict;
  verdict.output = std::move(run.output);
  if (!run.started) return verdict;
  const int status = run.status;
  std::error_code ec;
  const bool written = std::filesystem::exists(dir / "content.out", ec);
  verdict.ok = status == 0 && written && ReadTestFile(dir / "content.out") == AsText(content);
  if (status == 0 && !verdict.ok) verdict.output += "\n(the content written out differs)";
  return verdict;
}

}  // namespace orvane::testing
