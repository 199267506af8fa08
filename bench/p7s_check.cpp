// Checks an enveloping CMS signature file of any size with this project's own reader, for the
// command-line signer's benchmark: `openssl cms -verify` reads no DER of 1.5 GiB or more.
//
//   p7s_check <signature file> [<content file>]
//
// The file is walked where it lies (asn1::LocateSignedData: everything but the enveloped content
// held, under the reader's default limits), the enveloped content is read once through SHA-256
// and SHA-384, and every signer is checked: its message-digest attribute against the content's
// digest in its digest algorithm, and its signature over the signed attributes against the key
// of one of the SignedData's certificates. With a content file, the enveloped content must also
// equal it (compared by SHA-256). Prints the content's size and SHA-256 and one line per signer;
// exits with 0 when every check holds, 1 otherwise.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/asn1/digest.h"
#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/asn1/signed_data.h"
#include "internal/base/byte_source.h"
#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "internal/x509/x509.h"

namespace {

using namespace orvane;

struct Signer {
  asn1::ObjectIdentifier digestAlgorithm;
  Bytes signedAttrs;  // the SET form that was signed
  Bytes messageDigest;
  Bytes signature;
};

// SignerInfo (RFC 5652 5.3): version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm,
// signature, [1] unsignedAttrs.
Result<Signer> ReadSigner(BytesView der) {
  asn1::Reader top(der);
  auto si = top.ReadSequence();
  if (!si) return std::unexpected(si.error());
  Signer s;
  if (auto v = si->ReadInt64(); !v) return std::unexpected(v.error());
  if (auto sid = si->Read(asn1::tags::kSequence); !sid) return std::unexpected(sid.error());
  auto alg = si->ReadSequence();
  if (!alg) return std::unexpected(alg.error());
  auto oid = alg->ReadObjectIdentifier();
  if (!oid) return std::unexpected(oid.error());
  s.digestAlgorithm = *oid;
  auto attrs = si->Read(asn1::ContextTag(0));
  if (!attrs) return std::unexpected(attrs.error());
  s.signedAttrs.assign(attrs->raw.begin(), attrs->raw.end());
  s.signedAttrs[0] = 0x31;
  auto list = si->Enter(*attrs);
  if (!list) return std::unexpected(list.error());
  while (!list->AtEnd()) {
    auto attr = list->ReadSequence();
    if (!attr) return std::unexpected(attr.error());
    auto type = attr->ReadObjectIdentifier();
    if (!type) return std::unexpected(type.error());
    auto values = attr->ReadSet();
    if (!values) return std::unexpected(values.error());
    if (*type == asn1::kOIDMessageDigest) {
      auto digest = values->ReadOctetString();
      if (!digest) return std::unexpected(digest.error());
      s.messageDigest.assign(digest->begin(), digest->end());
    }
  }
  if (auto sigAlg = si->Read(asn1::tags::kSequence); !sigAlg) {
    return std::unexpected(sigAlg.error());
  }
  auto value = si->ReadOctetString();
  if (!value) return std::unexpected(value.error());
  s.signature.assign(value->begin(), value->end());
  return s;
}

bool Verifies(X509* cert, const EVP_MD* md, BytesView data, BytesView signature) {
  base::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const bool ok =
      ctx && key != nullptr && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) ==
          1;
  if (!ok) base::DrainOpenSslErrors();
  return ok;
}

// SHA-256 and SHA-384 of the source's range, in one pass.
Result<std::pair<Bytes, Bytes>> Digests(const base::ByteSource& source, uint64_t offset,
                                        uint64_t length) {
  asn1::Hasher sha256(asn1::HashFunc::kSHA256);
  asn1::Hasher sha384(asn1::HashFunc::kSHA384);
  auto read = source.Read(offset, length, [&](BytesView block) -> Result<void> {
    sha256.Update(block);
    sha384.Update(block);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  auto a = sha256.Finish();
  if (!a) return std::unexpected(a.error());
  auto b = sha384.Finish();
  if (!b) return std::unexpected(b.error());
  return std::make_pair(std::move(*a), std::move(*b));
}

Result<base::FileSource> OpenFile(const char* path) {
  auto file = base::FileSource::Open(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return Fail(std::string(path) + ": not a regular file of known size");
  return std::move(**file);
}

int Check(const char* signaturePath, const char* contentPath) {
  auto file = OpenFile(signaturePath);
  if (!file) {
    std::printf("FAIL %s\n", file.error().Message().c_str());
    return 1;
  }
  auto located = asn1::LocateSignedData(*file);
  if (!located) {
    std::printf("FAIL %s\n", located.error().Message().c_str());
    return 1;
  }
  if (!located->content) {
    std::printf("FAIL detached signature: no content to check\n");
    return 1;
  }
  auto digests = Digests(*file, located->content->offset, located->content->length);
  if (!digests) {
    std::printf("FAIL %s\n", digests.error().Message().c_str());
    return 1;
  }
  std::printf("content: %llu bytes at offset %llu, sha256 %s\n",
              static_cast<unsigned long long>(located->content->length),
              static_cast<unsigned long long>(located->content->offset),
              base::HexEncode(digests->first).c_str());
  bool ok = true;
  if (contentPath != nullptr) {
    auto content = OpenFile(contentPath);
    auto theirs = content ? Digests(*content, 0, content->Size())
                          : Result<std::pair<Bytes, Bytes>>(std::unexpected(content.error()));
    const bool same = theirs && theirs->first == digests->first;
    std::printf("content equals %s: %s\n", contentPath, same ? "yes" : "NO");
    ok = ok && same;
  }
  std::vector<x509::CertificatePtr> certs;
  for (BytesView der : located->fields.Certificates) {
    if (auto cert = x509::Parse(der)) certs.push_back(std::move(*cert));
  }
  for (size_t i = 0; i < located->fields.SignerInfos.size(); ++i) {
    auto s = ReadSigner(located->fields.SignerInfos[i]);
    if (!s) {
      std::printf("signer %zu: FAIL %s\n", i, s.error().Message().c_str());
      ok = false;
      continue;
    }
    const bool sha384 = s->digestAlgorithm == asn1::kOIDSHA384;
    const Bytes& want = sha384 ? digests->second : digests->first;
    const bool digestOk = s->messageDigest == want;
    bool signatureOk = false;
    std::string by;
    for (const x509::CertificatePtr& cert : certs) {
      if (Verifies(cert.get(), sha384 ? EVP_sha384() : EVP_sha256(), s->signedAttrs,
                   s->signature)) {
        signatureOk = true;
        by = x509::SubjectCommonName(cert.get());
        break;
      }
    }
    std::printf("signer %zu: message digest %s, signature %s%s\n", i,
                digestOk ? "matches" : "DIFFERS", signatureOk ? "verifies by " : "DOES NOT VERIFY",
                by.c_str());
    ok = ok && digestOk && signatureOk;
  }
  std::printf("%s\n", ok ? "OK" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <signature file> [<content file>]\n", argv[0]);
    return 2;
  }
  return Check(argv[1], argc == 3 ? argv[2] : nullptr);
}
