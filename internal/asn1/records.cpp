/*
 * Builds DER for the CMS, ESS and CAdES records declared in records.h. Each ToValue turns a record
 * into a Value tree, appending optional members only when they are set or non-empty and splicing
 * raw fields in as DER. Attribute lists become either a SET sorted by encoded bytes or a SEQUENCE
 * in the given order, optionally printing per-attribute lines through a progress sink. The
 * certificate helpers read issuer and serial DER through the x509 layer and shape them into the
 * two issuer forms. The MakeAttr family wraps one value in a SET to form a single-valued
 * attribute.
 */
#include "internal/asn1/records.h"

#include <algorithm>

#include "internal/asn1/oids.h"
#include "internal/asn1/reader.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/x509/x509.h"

namespace orvane::asn1 {
namespace {

// SEQUENCE { Type, Value } of each attribute, with the first diagnostic line (and, for a SET,
// the other two) printed when there is a sink.
std::vector<Bytes> EncodeAttributes(const std::vector<Attribute>& attrs, bool setDiagnostics,
                                    base::ProgressSink* progress) {
  std::vector<Bytes> elements;
  elements.reserve(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    // Each attribute is encoded once; the same bytes feed the diagnostics and the result.
    Bytes element = Encode(attrs[i]);
    if (progress != nullptr) {
      const base::Progress out = base::Progress::Plain(*progress);
      out.Printf("  Attr[%d] OID: %v, encoded: %d bytes\n", i, attrs[i].Type.ToString(),
                 element.size());
      if (setDiagnostics) {
        // At most 32 bytes are shown, fewer for a shorter element.
        BytesView head(element.data(), std::min<size_t>(element.size(), 32));
        out.Printf("    First 32 bytes: %s\n", base::HexEncode(head));
        // Where the attribute's value SET begins, a check the signing code has long printed.
        std::optional<size_t> setAt;
        // Scans positions 4 through 29 for the first 0x31. With a one-octet length and a nine-byte
        // OID (30 len 06 09 …), the SET tag sits at 13.
        for (size_t p = 4; p <= 29 && p < element.size(); ++p) {
          if (element[p] == 0x31) {
            setAt = p;
            break;
          }
        }
        if (setAt) {
          out.Printf("    \u2713 SET tag (0x31) found at position %d\n", *setAt);
        } else {
          out.Write("    \u2717 SET tag (0x31) NOT FOUND in first 30 bytes!\n");
        }
      }
    }
    elements.push_back(std::move(element));
  }
  return elements;
}

Value WrapElements(Tag tag, std::vector<Bytes> elements) {
  std::vector<Value> children;
  children.reserve(elements.size());
  // Raw children are written as they stand, so the pre-encoded elements appear unchanged under the
  // one tag.
  for (Bytes& e : elements) children.push_back(Value::Raw(std::move(e)));
  return Value::Constructed(tag, std::move(children));
}

}  // namespace

// Empty parameters mean absent, so ToValue writes the OID alone.
AlgorithmIdentifier AlgorithmWithoutParams(const ObjectIdentifier& oid) { return {oid, {}}; }

AlgorithmIdentifier AlgorithmWithNullParam(const ObjectIdentifier& oid) {
  // 05 00 is a complete NULL element, spliced in as the raw parameters.
  return {oid, Bytes{0x05, 0x00}};
}

Value ToValue(const AlgorithmIdentifier& a) {
  std::vector<Value> m;
  m.push_back(ObjectId(a.Algorithm));
  // The parameters must already be a complete DER element; nothing is added around them.
  if (!a.Parameters.empty()) m.push_back(Value::RawView(a.Parameters));
  return Sequence(std::move(m));
}

Value ToValue(const IssuerAndSerial& a) {
  std::vector<Value> m;
  m.push_back(Value::RawView(a.Issuer));
  m.push_back(IntegerValue(a.SerialNumber));
  return Sequence(std::move(m));
}

Value ToValue(const SignerInfo& a) {
  std::vector<Value> m;
  // The member order is fixed by SignerInfo. The raw attribute fields already carry their own [0]
  // and [1] tags and are written only when non-empty.
  m.push_back(IntegerValue(a.Version));
  m.push_back(ToValue(a.IssuerAndSerial));
  m.push_back(ToValue(a.DigestAlgorithm));
  if (!a.AuthenticatedAttrs.empty()) m.push_back(Value::RawView(a.AuthenticatedAttrs));
  m.push_back(ToValue(a.DigestEncryptionAlgorithm));
  m.push_back(OctetStringView(a.EncryptedDigest));
  if (!a.UnsignedAttrs.empty()) m.push_back(Value::RawView(a.UnsignedAttrs));
  return Sequence(std::move(m));
}

Value ToValue(const ESSCertIDv2& a) {
  std::vector<Value> m;
  // The hash algorithm and IssuerSerial are written only when set, so an unset algorithm leaves
  // the default in force.
  if (a.HashAlgorithm) m.push_back(ToValue(*a.HashAlgorithm));
  m.push_back(OctetStringView(a.CertHash));
  if (a.IssuerSerial) m.push_back(ToValue(*a.IssuerSerial));
  return Sequence(std::move(m));
}

Value ToValue(const SigningCertificateV2& a) {
  std::vector<Value> certs;
  for (const ESSCertIDv2& c : a.Certs) certs.push_back(ToValue(c));
  std::vector<Value> m;
  // The certs SEQUENCE is the only member of the outer SEQUENCE; policies are never written.
  m.push_back(Sequence(std::move(certs)));
  return Sequence(std::move(m));
}

Value ToValue(const SigPolicyHash& a) {
  std::vector<Value> m;
  m.push_back(ToValue(a.DigestAlgorithm));
  m.push_back(OctetStringView(a.DigestValue));
  return Sequence(std::move(m));
}

Value ToValue(const SigPolicyQualifierInfo& a) {
  std::vector<Value> m;
  m.push_back(ObjectId(a.PolicyQualifierID));
  if (!a.Qualifier.empty()) m.push_back(Value::RawView(a.Qualifier));
  return Sequence(std::move(m));
}

Value ToValue(const SignaturePolicyId& a) {
  std::vector<Value> m;
  m.push_back(ObjectId(a.SigPolicyID));
  m.push_back(ToValue(a.SigPolicyHash));
  // With no qualifiers the SEQUENCE is left out entirely, not written empty.
  if (!a.SigPolicyQualifiers.empty()) {
    std::vector<Value> q;
    for (const SigPolicyQualifierInfo& i : a.SigPolicyQualifiers) q.push_back(ToValue(i));
    m.push_back(Sequence(std::move(q)));
  }
  return Sequence(std::move(m));
}

Value ToValue(const OtherHash& a) {
  std::vector<Value> m;
  m.push_back(ToValue(a.HashAlgorithm));
  m.push_back(OctetStringView(a.HashValue));
  return Sequence(std::move(m));
}

Value ToValue(const Attribute& a) {
  std::vector<Value> m;
  m.push_back(ObjectId(a.Type));
  m.push_back(Value::RawView(a.Value));
  return Sequence(std::move(m));
}

Bytes GeneralNamesOfName(BytesView nameDER) {
  // directoryName [4] Name: EXPLICIT, since Name is a CHOICE (X.680 31.2.7).
  std::vector<Value> names;
  names.push_back(Explicit(4, Value::RawView(nameDER)));
  return Sequence(std::move(names)).Encode();
}

Result<Integer> SerialNumber(const X509* cert) {
  constexpr std::string_view kWhat = "failed to read the certificate's serial number";
  // Errors from the x509 layer pass through unchanged; only a failed INTEGER read is wrapped with
  // kWhat.
  auto der = x509::SerialDer(cert);
  if (!der) return std::unexpected(der.error());
  Reader r(*der);
  auto e = r.Read(tags::kInteger);
  if (!e) return Wrap(kWhat, e.error());
  // The contents are read as two's complement, so a leading sign byte is not part of the value.
  return Integer::FromTwosComplement(e->contents);
}

Result<IssuerAndSerial> SignerIdentifier(const X509* cert) {
  Bytes issuer = x509::IssuerNameDer(cert);
  // An empty issuer encoding is taken as a failed read.
  if (issuer.empty()) return Fail("failed to read the certificate's issuer");
  auto serial = SerialNumber(cert);
  if (!serial) return std::unexpected(serial.error());
  return IssuerAndSerial{std::move(issuer), std::move(*serial)};
}

Result<IssuerAndSerial> ESSIssuerSerial(const X509* cert) {
  auto id = SignerIdentifier(cert);
  if (!id) return id;
  // Replaces the bare issuer Name with GeneralNames { [4] Name }, keeping the serial; an error
  // from SignerIdentifier is returned as is.
  id->Issuer = GeneralNamesOfName(id->Issuer);
  return id;
}

Bytes EncodeDERSet(const std::vector<Attribute>& attrs, base::ProgressSink* progress) {
  // Diagnostics are printed here, in the caller's order, before the sort below.
  std::vector<Bytes> elements = EncodeAttributes(attrs, true, progress);
  // Vectors of bytes compare lexicographically, and a shorter element that is a prefix of a longer
  // one sorts first.
  std::sort(elements.begin(), elements.end());
  return WrapElements(tags::kSet, std::move(elements)).Encode();
}

Bytes EncodeDERSequence(const std::vector<Attribute>& attrs, base::ProgressSink* progress) {
  // Diagnostics for a SEQUENCE print only the first line per attribute, and the order is kept.
  return WrapElements(tags::kSequence, EncodeAttributes(attrs, false, progress)).Encode();
}

namespace {
Attribute SingleValued(const ObjectIdentifier& type, Value v) {
  std::vector<Value> values;
  values.push_back(std::move(v));
  // The SET holds exactly one value, so no sorting of its members is needed.
  return Attribute{type, Set(std::move(values)).Encode()};
}
}  // namespace

Attribute MakeAttr(const ObjectIdentifier& type, const ObjectIdentifier& value) {
  return SingleValued(type, ObjectId(value));
}

Attribute MakeAttrBytes(const ObjectIdentifier& type, BytesView bytes) {
  return SingleValued(type, OctetStringView(bytes));
}

Attribute MakeAttrRaw(const ObjectIdentifier& type, BytesView element) {
  return SingleValued(type, Value::RawView(element));
}

Attribute MakeAttrTime(const ObjectIdentifier& type, base::TimePoint t) {
  return SingleValued(type, Time(t));
}

Result<Attribute> MakeAttrSignaturePolicy(const ObjectIdentifier& type,
                                          const ObjectIdentifier& policy, BytesView hash,
                                          std::string_view uri) {
  auto uriValue = IA5String(uri);
  // IA5String fails on a non-ASCII byte; that error is returned wrapped with "signature policy
  // URI".
  if (!uriValue) return Wrap("signature policy URI", uriValue.error());
  SignaturePolicyId id;
  id.SigPolicyID = policy;
  id.SigPolicyHash = {AlgorithmWithoutParams(kOIDSHA256), Bytes(hash.begin(), hash.end())};
  // The qualifier is the complete encoded IA5String element, which ToValue then writes raw after
  // the qualifier's OID.
  id.SigPolicyQualifiers.push_back({kOIDSPURI, uriValue->Encode()});
  return SingleValued(type, ToValue(id));
}

Result<Attribute> MakeNationalPolicyAttr() {
  // Passes the national policy's OID, hash and URI through the generic builder, so its errors are
  // the same.
  return MakeAttrSignaturePolicy(kOIDSignaturePolicyIdentifier, kNationalPolicyOID,
                                 kNationalPolicyHash, NationalPolicyURI());
}

}  // namespace orvane::asn1
