#include "internal/cades/long_term.h"

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "internal/asn1/oids.h"
#include "internal/asn1/openssl_util.h"
#include "internal/asn1/progress.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/httpclient/client.h"
#include "internal/pkcs11/certificate.h"
#include "internal/revocation/crl.h"
#include "internal/revocation/ocsp.h"
#include "internal/timestamp/timestamp.h"
#include "internal/xlong/xlong.h"

namespace orvane::cades::detail {
namespace {

using asn1::Logf;
using asn1::Logln;

std::string CN(const X509* cert) { return pkcs11::SubjectCommonName(cert); }

bool NamesOCSPResponder(const X509* cert) {
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(const_cast<X509*>(cert));
  bool any = urls != nullptr && sk_OPENSSL_STRING_num(urls) > 0;
  X509_email_free(urls);
  return any;
}

// The first URI of the certificate's CRL distribution points; empty when it names none.
std::string FirstCRLDistributionPoint(const X509* cert) {
  auto* points = static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  std::string uri;
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points) && uri.empty(); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, k);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* s = name->d.uniformResourceIdentifier;
      uri.assign(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
      break;
    }
  }
  CRL_DIST_POINTS_free(points);
  return uri;
}

bool SameSerial(const X509* a, const X509* b) {
  return ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) == 0;
}

// A timestamp authority's certificate, as the national and the common namings have it.
bool IsTimestampAuthority(const X509* cert) {
  std::string name = CN(cert);
  return name.find("Zaman Damgasi") != std::string::npos ||
         name.find("Time Stamp") != std::string::npos;
}

Bytes NameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(const_cast<X509_NAME*>(name), &der);
  Bytes out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

asn1::Attribute SingleValued(const asn1::ObjectIdentifier& type, BytesView value) {
  std::vector<asn1::Value> members;
  if (!value.empty()) members.push_back(asn1::Value::RawView(value));
  return asn1::Attribute{type, asn1::Set(std::move(members)).Encode()};
}

}  // namespace

Result<std::vector<asn1::Attribute>> ValidationData(Level level, Pipeline pipeline,
                                                    const revocation::CertificatePtr& signer,
                                                    const revocation::Certificates& chain,
                                                    BytesView token) {
  const bool fresh = pipeline == Pipeline::kNew;
  const std::string keyword(LevelKeyword(level));
  Logln(fresh ? "\n=== Step 8: Building CAdES-X Long (Validation Data) ==="
              : "\n=== Building CAdES-X Long Validation Data ===");

  revocation::Certificates all{signer};
  all.insert(all.end(), chain.begin(), chain.end());
  const size_t n = all.size();

  std::vector<revocation::CertRevData> revocation(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string label = i == 0 ? "Signer" : base::Sprintf("CA[%d]", i - 1);
    const X509* cert = all[i].get();
    const X509* issuer = i + 1 < n ? all[i + 1].get() : all[i].get();
    revocation::CertRevData& data = revocation[i];
    const bool hasResponder = NamesOCSPResponder(cert);
    if (hasResponder) {
      Logf("Getting OCSP for %s certificate...\n", label);
      auto ocsp = revocation::GetOCSPResponse(cert, issuer);
      if (ocsp) {
        Logf("  ✓ OCSP received (%d bytes)\n", ocsp->size());
        data.OcspBytes = std::move(*ocsp);
      } else if (i == 0) {
        return Fail(
            base::Sprintf("signer OCSP required for %s signature: %v", keyword, ocsp.error()));
      } else {
        Logf("  ⚠ OCSP failed: %v\n", ocsp.error());
      }
    }
    // A CA without an OCSP answer gets its CRL; so does a signer that names no responder, so
    // that the signer's own status is always carried.
    const bool wantCRL = data.OcspBytes.empty() && (i > 0 || !hasResponder);
    if (wantCRL && !FirstCRLDistributionPoint(cert).empty()) {
      Logf("Getting CRL for %s certificate...\n", label);
      auto crl = revocation::GetCRL(cert, issuer);
      if (crl) {
        Logf("  ✓ CRL received (%d bytes)\n", crl->size());
        data.CrlBytes = std::move(*crl);
      } else {
        Logf("  ⚠ CRL failed: %v\n", crl.error());
      }
    }
    const bool has = !data.CrlBytes.empty() || !data.OcspBytes.empty();
    if (i == 0 && !has) {
      return Fail(base::Sprintf(fresh
                                    ? "revocation data required for %s signature but not "
                                      "available for any certificate"
                                    : "revocation data required for %s signature but not available",
                                keyword));
    }
    any = any || has;
  }
  if (!any) {
    return Fail(base::Sprintf(fresh ? "revocation data required for %s signature but not available "
                                      "for any certificate"
                                    : "revocation data required for %s signature but not available",
                              keyword));
  }

  Logln(fresh ? "\n=== Step 9: Adding X-Long Validation Attributes ==="
              : "\n=== Adding X-Long Validation Attributes ===");

  // Certificates the responder of the signer's status carries (its own, its issuer's).
  std::optional<Result<revocation::Certificates>> responderCerts;
  if (!revocation[0].OcspBytes.empty()) {
    responderCerts = revocation::ExtractOCSPCerts(revocation[0].OcspBytes);
  }

  revocation::Certificates referenced;
  for (const auto& c : chain) {
    if (IsTimestampAuthority(c.get())) {
      Logf("  ⚠ Skipping TSA certificate from CompleteCertificateRefs: %s\n", CN(c.get()));
      continue;
    }
    referenced.push_back(c);
  }
  if (responderCerts && *responderCerts) {
    for (const auto& c : **responderCerts) referenced.push_back(c);
  }

  Logln(fresh ? "Building certificate-refs (hash references to CA certs + OCSP Responder + "
                "timestamp certs)..."
              : "Building certificate-refs...");
  Bytes certRefs = xlong::BuildCertificateRefs(referenced, signer.get());
  Logf("  ✓ certificate-refs prepared (%d bytes, %d certs)\n", certRefs.size(), referenced.size());

  Logln(fresh ? "Building revocation-refs (one per certificate, matching CompleteCertificateRefs "
                "order)..."
              : "Building revocation-refs...");
  std::vector<revocation::CertRevData> refRevocation{revocation[0]};
  revocation::Certificates refIssuers{chain.front()};
  for (const auto& ref : referenced) {
    revocation::CertRevData entry;
    for (size_t j = 0; j < chain.size(); ++j) {
      if (SameSerial(chain[j].get(), ref.get())) {
        entry = revocation[j + 1];
        break;
      }
    }
    refRevocation.push_back(std::move(entry));
    revocation::CertificatePtr issuer;
    for (size_t k = 0; k < n; ++k) {
      if (SameSerial(all[k].get(), ref.get())) {
        issuer = k + 1 < n ? all[k + 1] : all[k];
        break;
      }
    }
    refIssuers.push_back(issuer);
  }
  Bytes revRefs = xlong::BuildRevocationRefs(refRevocation, refIssuers, signer.get());
  size_t withData = 0;
  for (const auto& e : refRevocation)
    withData += (!e.CrlBytes.empty() || !e.OcspBytes.empty()) ? 1 : 0;
  if (fresh) {
    Logf("  ✓ revocation-refs prepared (%d bytes, %d CrlOcspRef entries)\n", revRefs.size(),
         withData);
  } else {
    Logf("  ✓ revocation-refs prepared (%d bytes)\n", revRefs.size());
  }

  Logln(fresh ? "Embedding certificate-values (CAs + OCSP Responder)..."
              : "Embedding certificate-values...");
  revocation::Certificates values(chain.begin(), chain.end());
  if (responderCerts) {
    if (!*responderCerts) {
      if (fresh) Logf("  ⚠ Failed to extract OCSP certs: %v\n", responderCerts->error());
    } else {
      if (fresh && !(*responderCerts)->empty()) {
        Logf("  ✓ Found %d certs in OCSP response, adding to CertificateValues\n",
             (*responderCerts)->size());
      }
      for (const auto& c : **responderCerts) values.push_back(c);
    }
  }
  Bytes certValues = xlong::BuildCertificateValues(values);
  Logf("  ✓ certificate-values prepared (%d bytes, %d certs)\n", certValues.size(), values.size());

  Logln(fresh ? "Embedding revocation-values (CRL and OCSP, matching RevocationRefs order)..."
              : "Embedding revocation-values...");
  std::vector<Bytes> crls, ocsps;
  for (size_t i = 0; i < refRevocation.size(); ++i) {
    if (!refRevocation[i].CrlBytes.empty()) {
      if (fresh)
        Logf("    DEBUG: RevocationValues[%d]: Adding CRL (%d bytes)\n", i,
             refRevocation[i].CrlBytes.size());
      crls.push_back(refRevocation[i].CrlBytes);
    }
    if (!refRevocation[i].OcspBytes.empty()) {
      if (fresh)
        Logf("    DEBUG: RevocationValues[%d]: Adding OCSP (%d bytes)\n", i,
             refRevocation[i].OcspBytes.size());
      ocsps.push_back(refRevocation[i].OcspBytes);
    }
  }
  if (fresh) {
    Logf("    DEBUG: RevocationValues: %d CRLs, %d OCSPs (matching RevocationRefs order)\n",
         crls.size(), ocsps.size());
  }
  Bytes revValues = xlong::BuildRevocationValues(crls, ocsps);
  Logf("  ✓ revocation-values prepared (%d bytes)\n", revValues.size());

  const std::pair<const asn1::ObjectIdentifier*, BytesView> parts[] = {
      {&asn1::kOIDSignatureTimeStamp, token},       {&asn1::kOIDCompleteCertificateRefs, certRefs},
      {&asn1::kOIDCompleteRevocationRefs, revRefs}, {&asn1::kOIDCertificateValues, certValues},
      {&asn1::kOIDRevocationValues, revValues},
  };
  const char* added[] = {
      "✓ Timestamp attribute added to signature", "✓ certificate-refs added to signature",
      "✓ revocation-refs added to signature", "✓ certificate-values added to signature",
      "✓ revocation-values added to signature"};
  std::vector<asn1::Attribute> attrs;
  for (size_t i = 0; i < 5; ++i) {
    if (fresh && parts[i].second.empty()) continue;
    attrs.push_back(SingleValued(*parts[i].first, parts[i].second));
    if (fresh) Logln(added[i]);
  }
  if (!fresh) Logln("✓ X-Long validation data added");
  return attrs;
}

Bytes EnrichTimestampToken(Bytes token, const revocation::Certificates& chain,
                           const Options& options) {
  Logln("P4 mode: Enhancing timestamp token with issuer cert and CRLs");
  auto certs = timestamp::ExtractTimestampCerts(token);
  if (!certs) {
    Logf("  ⚠ Failed to extract timestamp certs for enhancement: %v\n", certs.error());
    return token;
  }
  if (certs->empty()) return token;
  const X509* tsa = (*certs)[0].get();
  Logf("  Timestamp cert: %s\n", CN(tsa));

  const Bytes wanted = NameDer(X509_get_issuer_name(tsa));
  std::shared_ptr<X509> issuer;
  auto matches = [&](const std::shared_ptr<X509>& c) {
    return NameDer(X509_get_subject_name(c.get())) == wanted;
  };
  for (size_t i = 1; i < certs->size() && !issuer; ++i) {
    if (matches((*certs)[i])) issuer = (*certs)[i];
  }
  for (size_t i = 0; i < chain.size() && !issuer; ++i) {
    if (matches(chain[i])) issuer = chain[i];
  }
  if (!issuer) {
    Logln("  Timestamp cert issuer not found locally, checking AIA extension...");
    auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(tsa, NID_info_access, nullptr, nullptr));
    httpclient::ClientOptions clientOptions;
    clientOptions.timeout = options.issuers.downloadTimeout;
    clientOptions.maxBodyBytes = options.issuers.maxBodyBytes;
    httpclient::Client client(clientOptions);
    for (int i = 0; aia != nullptr && i < sk_ACCESS_DESCRIPTION_num(aia) && !issuer; ++i) {
      ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
      const ASN1_IA5STRING* s = ad->location->d.uniformResourceIdentifier;
      std::string url(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
      Logf("  Found CA Issuers URL: %s\n", url);
      auto reply = client.Get(url);
      if (!reply) {
        Logf("    ⚠ Failed to download issuer cert: %v\n", reply.error());
        continue;
      }
      auto parsed = asn1::ParseCertificate(AsBytes(reply->body));
      if (!parsed) {
        Logf("    ⚠ Failed to parse issuer cert: %v\n", parsed.error());
        continue;
      }
      issuer = std::shared_ptr<X509>(parsed->release(), X509_free);
      Logf("    ✓ Downloaded issuer cert: %s\n", CN(issuer.get()));
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  }
  if (!issuer) {
    Logln("  ⚠ Could not find timestamp cert issuer");
    return token;
  }
  Logf("  Using timestamp cert issuer: %s\n", CN(issuer.get()));
  std::vector<Bytes> crls;
  if (std::string point = FirstCRLDistributionPoint(tsa); !point.empty()) {
    Logf("  Trying CRL from distribution point: %s\n", point);
    auto crl = revocation::GetCRL(tsa, issuer.get());
    if (crl) {
      Logf("    ✓ CRL received (%d bytes)\n", crl->size());
      crls.push_back(std::move(*crl));
    } else {
      Logf("    ⚠ CRL failed: %v\n", crl.error());
    }
  }
  const std::shared_ptr<X509> added[] = {issuer};
  auto enhanced = timestamp::EnhanceTimestampToken(token, added, crls);
  if (!enhanced) {
    Logf("  ⚠ Failed to enhance timestamp token: %v\n", enhanced.error());
    return token;
  }
  Logf("  ✓ Timestamp token enhanced (%d bytes)\n", enhanced->size());
  return std::move(*enhanced);
}

Result<void> AddArchiveTimestamp(asn1::SignerInfo& si, std::vector<asn1::Attribute>& unsignedAttrs,
                                 BytesView signerCertDer, BytesView content,
                                 std::string_view timestampSource, std::string_view user,
                                 std::string_view password, const Options& options) {
  Logln("\n=== Step 12: ESA — Archive Timestamp (id-aa-ets-archiveTimeStampV2) ===");
  // The elements exactly as the SignedData and the SignerInfo hold them (ETSI TS 101 733
  // archive-time-stamp-v2 hash input, without crls: this SignedData has none).
  // encapContentInfo SEQUENCE { id-data, [0] { OCTET STRING content } }, as headers around the
  // content so that the content itself is only hashed, not copied.
  const Bytes oid = asn1::ObjectId(asn1::kOIDData).Encode();
  Bytes octetHeader{0x04};
  asn1::AppendLength(octetHeader, content.size());
  Bytes explicitHeader{0xA0};
  asn1::AppendLength(explicitHeader, octetHeader.size() + content.size());
  Bytes encapHeader{0x30};
  asn1::AppendLength(encapHeader,
                     oid.size() + explicitHeader.size() + octetHeader.size() + content.size());
  const size_t encapSize =
      encapHeader.size() + oid.size() + explicitHeader.size() + octetHeader.size() + content.size();
  const Bytes certs = asn1::Explicit(0, asn1::Value::RawView(signerCertDer)).Encode();
  const Bytes v = asn1::IntegerValue(si.Version).Encode();
  const Bytes is = asn1::Encode(si.IssuerAndSerial);
  const Bytes da = asn1::Encode(si.DigestAlgorithm);
  const Bytes dea = asn1::Encode(si.DigestEncryptionAlgorithm);
  const Bytes ed = asn1::OctetStringView(si.EncryptedDigest).Encode();
  // Hashed part by part as they stand: the content is never copied for this.
  const BytesView parts[] = {
      encapHeader, oid, explicitHeader,        octetHeader, content, certs,           v,
      is,          da,  si.AuthenticatedAttrs, dea,         ed,      si.UnsignedAttrs};
  Bytes digest(32);
  {
    asn1::MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned int len = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (BytesView part : parts) {
      ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) == 1;
    if (!ok) {
      return Wrap("archive timestamp required for esa signature",
                  asn1::OpenSslError("archive hash"));
    }
  }
  Logf("  [ESA] Archive hash (DSS v2): %s\n", base::HexEncode(digest));
  Logf(
      "  [ESA] Input sizes: encapCI=%d, certs[0]=%d, v=%d, is=%d, da=%d, sa=%d, dea=%d, ed=%d, "
      "ua=%d bytes\n",
      encapSize, certs.size(), v.size(), is.size(), da.size(), si.AuthenticatedAttrs.size(),
      dea.size(), ed.size(), si.UnsignedAttrs.size());
  auto token = timestamp::GetTimestampTokenForDigest(timestampSource, digest, user, password,
                                                     options.timestamp);
  if (!token) return Wrap("archive timestamp required for esa signature", token.error());
  Logf("  ✓ Archive timestamp token received (%d bytes)\n", token->size());
  unsignedAttrs.push_back(asn1::Attribute{
      asn1::kOIDArchiveTimeStampV2, asn1::Set({asn1::Value::Raw(std::move(*token))}).Encode()});
  si.UnsignedAttrs = asn1::EncodeDERSet(unsignedAttrs);
  si.UnsignedAttrs[0] = 0xA1;
  Logln("  ✓ Archive timestamp added to UnsignedAttrs (DER SET encoded)");
  return {};
}

}  // namespace orvane::cades::detail
