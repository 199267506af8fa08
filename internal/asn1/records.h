#pragma once
// The CMS records of the signature engines (RFC 5652, RFC 5035 ESS, RFC 5126 CAdES), their
// DER encoders, and the constructors of single-valued attributes.
//
// "Raw" fields hold complete DER elements (identifier and length included) written verbatim.
// An empty raw or byte field that the record calls optional is left out of the encoding.
//
// EncodeDERSet and EncodeDERSequence print diagnostic lines through the sink of the call that
// asks for them (never marked for the debug log); everything else is a pure function.
// Thread-safe.
#include <openssl/types.h>

#include <optional>
#include <string_view>
#include <vector>

#include "internal/asn1/der.h"
#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"

namespace orvane::asn1 {

// Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }
struct Attribute {
  ObjectIdentifier Type;
  Bytes Value;  // the complete DER SET OF the values, tag 0x31 included
};

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
struct AlgorithmIdentifier {
  ObjectIdentifier Algorithm;
  Bytes Parameters;  // raw; empty: absent. A NULL parameter is {0x05, 0x00}.

  friend bool operator==(const AlgorithmIdentifier&, const AlgorithmIdentifier&) = default;
};

// SEQUENCE { issuer, serialNumber INTEGER }. The issuer is the DER Name of a certificate's
// issuer in a SignerInfo's signer identifier (RFC 5652 IssuerAndSerialNumber), and a
// GeneralNames value (SEQUENCE { [4] Name }) in an ESS IssuerSerial (RFC 5035).
struct IssuerAndSerial {
  Bytes Issuer;  // raw
  Integer SerialNumber;
};

// RFC 5652 5.3 SignerInfo with the issuerAndSerialNumber signer identifier.
struct SignerInfo {
  int64_t Version = 1;
  ::orvane::asn1::IssuerAndSerial IssuerAndSerial;
  AlgorithmIdentifier DigestAlgorithm;
  Bytes AuthenticatedAttrs;  // raw [0] IMPLICIT SET OF Attribute (first byte 0xA0); optional
  AlgorithmIdentifier DigestEncryptionAlgorithm;
  Bytes EncryptedDigest;  // the signature value, written as an OCTET STRING
  Bytes UnsignedAttrs;    // raw [1] IMPLICIT SET OF Attribute (first byte 0xA1); optional
};

// RFC 5035 ESSCertIDv2; the hash algorithm is left out for SHA-256, its default.
struct ESSCertIDv2 {
  std::optional<AlgorithmIdentifier> HashAlgorithm;
  Bytes CertHash;
  std::optional<::orvane::asn1::IssuerAndSerial> IssuerSerial;
};

// SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2 } (no policies).
struct SigningCertificateV2 {
  std::vector<ESSCertIDv2> Certs;
};

// SigPolicyHash: OtherHashAlgAndValue ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
struct SigPolicyHash {
  AlgorithmIdentifier DigestAlgorithm;
  Bytes DigestValue;
};

// SigPolicyQualifierInfo ::= SEQUENCE { OID, qualifier ANY OPTIONAL }
struct SigPolicyQualifierInfo {
  ObjectIdentifier PolicyQualifierID;
  Bytes Qualifier;  // raw; empty: absent
};

// RFC 5126 5.8.1 SignaturePolicyId.
struct SignaturePolicyId {
  ObjectIdentifier SigPolicyID;
  ::orvane::asn1::SigPolicyHash SigPolicyHash;
  std::vector<SigPolicyQualifierInfo> SigPolicyQualifiers;  // empty: absent
};

// RFC 5126 OtherHashAlgAndValue, the hash field of the revocation references.
struct OtherHash {
  AlgorithmIdentifier HashAlgorithm;
  Bytes HashValue;
};

// DER writers of the records. ToValue gives a tree for embedding in a larger element.
Value ToValue(const AlgorithmIdentifier& a);
Value ToValue(const IssuerAndSerial& a);
Value ToValue(const SignerInfo& a);
Value ToValue(const ESSCertIDv2& a);
Value ToValue(const SigningCertificateV2& a);
Value ToValue(const SigPolicyHash& a);
Value ToValue(const SigPolicyQualifierInfo& a);
Value ToValue(const SignaturePolicyId& a);
Value ToValue(const OtherHash& a);
Value ToValue(const Attribute& a);
template <class T>
Bytes Encode(const T& record) {
  return ToValue(record).Encode();
}

// An AlgorithmIdentifier without parameters, or with a NULL parameter.
AlgorithmIdentifier AlgorithmWithoutParams(const ObjectIdentifier& oid);
AlgorithmIdentifier AlgorithmWithNullParam(const ObjectIdentifier& oid);

// GeneralNames holding one directoryName: SEQUENCE { [4] Name } (RFC 5280 4.2.1.6).
Bytes GeneralNamesOfName(BytesView nameDER);

// The pieces of a certificate that the records name it by (internal/x509 reads them).
// Errors: "failed to read the certificate's serial number", "failed to read the certificate's
// issuer".
Result<Integer> SerialNumber(const X509* cert);
// The signer identifier of a SignerInfo: { issuer Name, serial }.
Result<IssuerAndSerial> SignerIdentifier(const X509* cert);
// The IssuerSerial of an ESSCertIDv2: { GeneralNames { [4] issuer Name }, serial }.
Result<IssuerAndSerial> ESSIssuerSerial(const X509* cert);

// The DER SET OF the attributes, sorted by their encodings (X.690 11.6), each attribute as
// SEQUENCE { Type, Value }. With a sink, prints for each attribute, in the given order, its
// position, type, size and first 32 bytes, and where the first SET tag lies; without one it
// prints nothing. An empty list is 31 00.
Bytes EncodeDERSet(const std::vector<Attribute>& attrs, base::ProgressSink* progress);
// The DER SEQUENCE of the attributes in the given order; with a sink, prints the first line per
// attribute only. An empty list is 30 00.
Bytes EncodeDERSequence(const std::vector<Attribute>& attrs, base::ProgressSink* progress);

// Attribute { type, SET { OBJECT IDENTIFIER value } } (content-type).
Attribute MakeAttr(const ObjectIdentifier& type, const ObjectIdentifier& value);
// Attribute { type, SET { OCTET STRING bytes } } (message-digest).
Attribute MakeAttrBytes(const ObjectIdentifier& type, BytesView bytes);
// Attribute { type, SET { element } }, the value a complete DER element written as it stands
// (a timestamp token, a SigningCertificateV2).
Attribute MakeAttrRaw(const ObjectIdentifier& type, BytesView element);
// Attribute { type, SET { time } } (signing-time): UTCTime "YYMMDDHHMMSSZ" of the UTC clock
// fields with fractions dropped; from 2050 on GeneralizedTime, as RFC 5652 11.3 demands.
Attribute MakeAttrTime(const ObjectIdentifier& type, base::TimePoint t);
// Attribute { type, SET { SignaturePolicyId { policy, { SHA-256, hash }, { SPuri, uri } } } }.
// The hash algorithm is SHA-256 whatever the hash's length; the URI is written as an
// IA5String, so a URI with a non-ASCII byte is an error.
Result<Attribute> MakeAttrSignaturePolicy(const ObjectIdentifier& type,
                                          const ObjectIdentifier& policy, BytesView hash,
                                          std::string_view uri);
// The signature-policy-identifier attribute of the national signature policy.
Result<Attribute> MakeNationalPolicyAttr();

}  // namespace orvane::asn1
