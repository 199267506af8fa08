#pragma once
// Object identifiers of the CMS/CAdES engine, and the national signature policy.
#include <array>
#include <cstdint>
#include <string_view>

#include "internal/asn1/der.h"

namespace orvane::asn1 {

namespace detail {
// For the constants below only: the text is known to be valid.
ObjectIdentifier ConstantOID(std::string_view dotted);
}  // namespace detail

// RFC 5652 content types.
inline const ObjectIdentifier kOIDData = detail::ConstantOID("1.2.840.113549.1.7.1");
inline const ObjectIdentifier kOIDSignedData = detail::ConstantOID("1.2.840.113549.1.7.2");

// Attributes: RFC 5652 section 11, RFC 5035, RFC 5126.
inline const ObjectIdentifier kOIDContentType = detail::ConstantOID("1.2.840.113549.1.9.3");
inline const ObjectIdentifier kOIDMessageDigest = detail::ConstantOID("1.2.840.113549.1.9.4");
inline const ObjectIdentifier kOIDSigningTime = detail::ConstantOID("1.2.840.113549.1.9.5");
inline const ObjectIdentifier kOIDSigningCertificateV2 =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.47");
inline const ObjectIdentifier kOIDSignaturePolicyIdentifier =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.15");
inline const ObjectIdentifier kOIDSignatureTimeStamp =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.14");
inline const ObjectIdentifier kOIDCompleteCertificateRefs =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.21");
inline const ObjectIdentifier kOIDCompleteRevocationRefs =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.22");
inline const ObjectIdentifier kOIDCertificateValues =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.23");
inline const ObjectIdentifier kOIDRevocationValues =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.24");
inline const ObjectIdentifier kOIDArchiveTimeStampV2 =
    detail::ConstantOID("1.2.840.113549.1.9.16.2.48");

// Digests and signature algorithms.
inline const ObjectIdentifier kOIDSHA256 = detail::ConstantOID("2.16.840.1.101.3.4.2.1");
inline const ObjectIdentifier kOIDSHA384 = detail::ConstantOID("2.16.840.1.101.3.4.2.2");
inline const ObjectIdentifier kOIDSHA256WithRSA = detail::ConstantOID("1.2.840.113549.1.1.11");
inline const ObjectIdentifier kOIDECDSAWithSHA256 = detail::ConstantOID("1.2.840.10045.4.3.2");
inline const ObjectIdentifier kOIDECDSAWithSHA384 = detail::ConstantOID("1.2.840.10045.4.3.3");

// Signature policy qualifier id-spq-ets-uri (RFC 5126 5.8.1).
inline const ObjectIdentifier kOIDSPURI = detail::ConstantOID("1.2.840.113549.1.9.16.5.1");

// The national signature policy: its identifier and the SHA-256 digest of the published
// policy document.
inline const ObjectIdentifier kNationalPolicyOID =
    detail::ConstantOID("2.16.792.1.61.0.1.5070.3.3.1");
inline constexpr std::array<uint8_t, 32> kNationalPolicyHash = {
    0xff, 0x39, 0xbd, 0x29, 0x46, 0x33, 0x83, 0xf6, 0x9b, 0x20, 0x52, 0xac, 0x47, 0x43, 0x9e, 0x06,
    0xce, 0x7c, 0x3b, 0x86, 0x46, 0xe8, 0x88, 0xb6, 0xe5, 0xae, 0x3e, 0x46, 0xba, 0x08, 0x11, 0x7a};
// The policy document's address: a build setting (ORVANE_NATIONAL_POLICY_URI).
std::string_view NationalPolicyURI();

}  // namespace orvane::asn1
