/*
 * Reads an X.509 certificate's EC public key to choose the digest and signature algorithm by
 * curve, accepting only P-256 and P-384. It also validates a raw r||s ECDSA signature and turns it
 * into a DER SEQUENCE of two INTEGERs, each r or s made non-negative and minimal by
 * Integer::FromUnsigned. The curve is identified by name: the group parameter is mapped to its
 * NIST name when OpenSSL has one.
 */
#include "internal/asn1/ec.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <string>

#include "internal/asn1/oids.h"
#include "internal/base/format.h"

namespace orvane::asn1 {
namespace {

// The NIST name of the curve (P-256, P-521) where it has one, else OpenSSL's short name.
std::string CurveName(const EVP_PKEY* key) {
  char group[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    // "unknown" then fails in GetECHashInfo as an unsupported curve.
    return "unknown";
  }
  int nid = OBJ_txt2nid(group);
  if (nid != NID_undef) {
    // EC_curve_nid2nist returns null for curves without a NIST name, so OpenSSL's group name is
    // kept.
    if (const char* nist = EC_curve_nid2nist(nid)) return nist;
  }
  return group;
}

}  // namespace

Result<ECHashInfo> GetECHashInfo(const X509* cert) {
  const EVP_PKEY* key = cert == nullptr ? nullptr : X509_get0_pubkey(cert);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    // Clears any OpenSSL error queue left by the key lookup, so it does not leak into later error
    // reports.
    ERR_clear_error();
    return Fail("certificate does not contain an EC public key");
  }
  std::string curve = CurveName(key);
  if (curve == "P-256") return ECHashInfo{kOIDSHA256, kOIDECDSAWithSHA256, HashFunc::kSHA256, 256};
  if (curve == "P-384") return ECHashInfo{kOIDSHA384, kOIDECDSAWithSHA384, HashFunc::kSHA384, 384};
  return Fail(base::Sprintf("unsupported EC curve: %v", curve));
}

Result<void> CheckECDSARaw(BytesView raw, int curveBits) {
  size_t n = 0;
  // The curve size is checked before the length, so an unsupported size is reported even when the
  // length is also wrong.
  if (curveBits == 256) {
    n = 32;
  } else if (curveBits == 384) {
    n = 48;
  } else {
    return Fail(base::Sprintf("unsupported curve bit size: %d", curveBits));
  }
  if (raw.size() != 2 * n) {
    return Fail(base::Sprintf("raw ECDSA signature length %d, expected %d for %d-bit curve",
                              raw.size(), 2 * n, curveBits));
  }
  return {};
}

Result<Bytes> ConvertECDSARawToDER(BytesView raw, int curveBits) {
  if (auto checked = CheckECDSARaw(raw, curveBits); !checked) {
    return std::unexpected(checked.error());
  }
  const size_t n = raw.size() / 2;
  std::vector<Value> rs;
  rs.push_back(IntegerValue(Integer::FromUnsigned(raw.subspan(0, n))));
  rs.push_back(IntegerValue(Integer::FromUnsigned(raw.subspan(n, n))));
  return Sequence(std::move(rs)).Encode();
}

}  // namespace orvane::asn1
