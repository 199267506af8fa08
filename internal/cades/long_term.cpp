/*
 * Gathers the long-term validation material for a CAdES signature and builds the long-term
 * unsigned attributes from it. ValidationData runs three steps in order. CollectRevocationData
 * gets an OCSP response or CRL for each certificate, signer first. BuildReferences and BuildValues
 * then encode that data, and XLongAttributes wraps the token and the four encodings into five
 * single-valued attributes; only the collection step can fail. EnrichTimestampToken adds the
 * timestamp authority's issuer and a CRL to a token, finding the issuer in the token, the chain or
 * over the network, and falls back to the unchanged token. AddArchiveTimestamp hashes the
 * SignedData parts and the SignerInfo, gets a timestamp over that digest and appends it to the
 * re-encoded unsigned attributes.
 */
#include "internal/cades/long_term.h"

#include <openssl/evp.h>

#include "internal/asn1/digest.h"
#include "internal/asn1/oids.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/revocation/crl.h"
#include "internal/revocation/ocsp.h"
#include "internal/timestamp/timestamp.h"
#include "internal/x509/x509.h"
#include "internal/xlong/xlong.h"

namespace orvane::cades::detail {
namespace {

using x509::SubjectCommonName;

// Only serial numbers are compared, not issuers; BuildReferences uses this to pair referenced
// certificates with chain positions and with their issuers.
bool SameSerial(const X509* a, const X509* b) {
  return ASN1_INTEGER_cmp(X509_get0_serialNumber(a), X509_get0_serialNumber(b)) == 0;
}

// A timestamp authority's certificate, as the national and the common namings have it.
bool IsTimestampAuthority(const X509* cert) {
  // A plain case-sensitive substring test on the subject common name; any certificate whose name
  // contains either phrase counts, so a chain CA named that way is left out of the certificate
  // references.
  std::string name = SubjectCommonName(cert);
  return name.find("Zaman Damgasi") != std::string::npos ||
         name.find("Time Stamp") != std::string::npos;
}

// The authority's issuer from its CA-issuer addresses, in order, until one gives a
// certificate. The reply's status is not looked at: whatever body came is parsed, as DER only.
x509::CertificatePtr DownloadTimestampIssuer(const X509* tsa, const Options& options,
                                             const base::Progress& out) {
  using Stage = x509::IssuerDownloadFailure::Stage;
  // Addresses are tried in the certificate's order; an empty list returns nullptr at once, which
  // the caller reports as no issuer found.
  for (const std::string& url : x509::CAIssuerURLs(tsa)) {
    out.Printf("  Found CA Issuers URL: %s\n", url);
    // options.issuers.Download() supplies the download limits, such as the body cap a too-large
    // reply is failed against at the body stage.
    auto download = x509::DownloadIssuer(url, options.issuers.Download());
    if (!download) {
      // kBody means the server answered but the body could not be fully read (cut short or over
      // the cap); every other stage is reported as a download failure.
      if (download.error().stage == Stage::kBody) {
        out.Printf("    ⚠ Failed to read issuer cert: %v\n", download.error().error);
      } else {
        out.Printf("    ⚠ Failed to download issuer cert: %v\n", download.error().error);
      }
      // A failed address is not fatal: the next one is tried.
      continue;
    }
    auto parsed = x509::Parse(AsBytes(download->body));
    if (!parsed) {
      out.Printf("    ⚠ Failed to parse issuer cert: %v\n", parsed.error());
      continue;
    }
    out.Printf("    ✓ Downloaded issuer cert: %s\n", SubjectCommonName(parsed->get()));
    // The first address giving a parseable certificate wins; later addresses are never contacted.
    return std::move(*parsed);
  }
  return nullptr;
}

// An empty value yields an attribute holding an empty SET rather than a SET holding an empty
// element.
asn1::Attribute SingleValued(const asn1::ObjectIdentifier& type, BytesView value) {
  std::vector<asn1::Value> members;
  // RawView inserts the bytes as already-encoded DER, so value must be exactly one complete
  // element.
  if (!value.empty()) members.push_back(asn1::Value::RawView(value));
  return asn1::Attribute{type, asn1::Set(std::move(members)).Encode()};
}

}  // namespace

timestamp::Options TimestampOptions(const Options& options) {
  // Copies the caller's timestamp settings and replaces only the progress sink, so the timestamp
  // service's lines go to the same sink as this step's.
  timestamp::Options out = options.timestamp;
  out.progress = options.progress;
  return out;
}

Result<std::vector<revocation::CertRevData>> CollectRevocationData(
    Level level, const Transcript& t, const revocation::CertificatePtr& signer,
    const revocation::Certificates& chain, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  const std::string keyword(LevelKeyword(level));
  Say(out, t.revocationHeading);

  // Index 0 is the signer and index i > 0 is chain[i - 1]; the returned vector and BuildReferences
  // rely on this layout.
  revocation::Certificates all{signer};
  all.insert(all.end(), chain.begin(), chain.end());
  const size_t n = all.size();

  std::vector<revocation::CertRevData> revocation(n);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    // CAs are numbered from zero after the signer: with a two-CA chain n is 3 and the labels are
    // Signer, CA[0], CA[1].
    const std::string label = i == 0 ? "Signer" : base::Sprintf("CA[%d]", i - 1);
    const X509* cert = all[i].get();
    // Each certificate's issuer is the next entry; the last entry, normally a self-signed root, is
    // taken as its own issuer.
    const X509* issuer = i + 1 < n ? all[i + 1].get() : all[i].get();
    revocation::CertRevData& data = revocation[i];
    const bool hasResponder = !x509::OCSPURLs(cert).empty();
    if (hasResponder) {
      out.Printf("Getting OCSP for %s certificate...\n", label);
      auto ocsp = revocation::GetOCSPResponse(cert, issuer, progress);
      if (ocsp) {
        out.Printf("  ✓ OCSP received (%d bytes)\n", ocsp->size());
        data.OcspBytes = std::move(*ocsp);
      } else if (i == 0) {
        return Fail(
            base::Sprintf("signer OCSP required for %s signature: %v", keyword, ocsp.error()));
      } else {
        out.Printf("  ⚠ OCSP failed: %v\n", ocsp.error());
      }
    }
    // A CA without an OCSP answer gets its CRL; so does a signer that names no responder, so
    // that the signer's own status is always carried.
    const bool wantCRL = data.OcspBytes.empty() && (i > 0 || !hasResponder);
    // Worked cases: a CA whose OCSP failed has empty OcspBytes and i > 0, so its CRL is fetched. A
    // signer with a responder only gets here with a response, so wantCRL is false. A certificate
    // without a distribution point gets no CRL.
    if (wantCRL && !x509::CRLDistributionPoints(cert).empty()) {
      out.Printf("Getting CRL for %s certificate...\n", label);
      auto crl = revocation::GetCRL(cert, issuer, progress);
      if (crl) {
        out.Printf("  ✓ CRL received (%d bytes)\n", crl->size());
        data.CrlBytes = std::move(*crl);
      } else {
        out.Printf("  ⚠ CRL failed: %v\n", crl.error());
      }
    }
    const bool has = !data.CrlBytes.empty() || !data.OcspBytes.empty();
    // The signer must end up with some revocation data: a signer with neither a responder nor a
    // distribution point fails here.
    if (i == 0 && !has) return Fail(base::Sprintf(t.noRevocationData, keyword));
    any = any || has;
  }
  if (!any) return Fail(base::Sprintf(t.noRevocationData, keyword));
  // One entry per certificate, aligned with signer then chain; CA entries may be empty.
  return revocation;
}

References BuildReferences(const Transcript& t, const revocation::CertificatePtr& signer,
                           const revocation::Certificates& chain,
                           const std::vector<revocation::CertRevData>& collected,
                           base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  Say(out, t.attributesHeading);
  References refs;

  // Timestamp-authority certificates are dropped from the references only; BuildValues still
  // embeds the whole chain as values.
  for (const auto& c : chain) {
    if (IsTimestampAuthority(c.get())) {
      out.Printf("  ⚠ Skipping TSA certificate from CompleteCertificateRefs: %s\n",
                 SubjectCommonName(c.get()));
      continue;
    }
    refs.certificates.push_back(c);
  }
  // Certificates the responder of the signer's status carries (its own, its issuer's); a
  // response they cannot be read from adds none, silently here.
  if (!collected[0].OcspBytes.empty()) {
    // The signer's stored response is parsed again for the certificates it carries, which are
    // appended after the chain's.
    auto responder = revocation::ExtractOCSPCerts(collected[0].OcspBytes, progress);
    if (responder) {
      for (const auto& c : *responder) refs.certificates.push_back(c);
    }
  }

  Say(out, t.certRefsLine);
  // The refs are built over the filtered list, and the count printed is that list's size.
  refs.certificateRefs = xlong::BuildCertificateRefs(refs.certificates, signer.get(), progress);
  out.Printf("  ✓ certificate-refs prepared (%d bytes, %d certs)\n", refs.certificateRefs.size(),
             refs.certificates.size());

  Say(out, t.revRefsLine);
  // The same signer-first list as in CollectRevocationData, so position k here matches
  // collected[k].
  revocation::Certificates all{signer};
  all.insert(all.end(), chain.begin(), chain.end());
  // refs.revocation and issuers grow in step. Entry 0 is the signer's data with chain.front() as
  // its issuer, which needs a non-empty chain. Then each referenced certificate adds one entry and
  // one issuer.
  refs.revocation.push_back(collected[0]);
  revocation::Certificates issuers{chain.front()};
  for (const auto& ref : refs.certificates) {
    // Serial numbers compared as integers, whatever the issuer: the chain certificate at
    // position j owns the collected entry j + 1.
    revocation::CertRevData entry;
    // A certificate whose serial matches no chain certificate, such as a responder's, keeps an
    // empty entry. Example: with chain [CA, root] and refs [root], the root matches j = 1 and
    // takes collected[2].
    for (size_t j = 0; j < chain.size(); ++j) {
      if (SameSerial(chain[j].get(), ref.get())) {
        entry = collected[j + 1];
        break;
      }
    }
    refs.revocation.push_back(std::move(entry));
    revocation::CertificatePtr issuer;
    // The issuer is the certificate after the match in signer-plus-chain order, the last being its
    // own issuer; a certificate found nowhere gets a null issuer.
    for (size_t k = 0; k < all.size(); ++k) {
      if (SameSerial(all[k].get(), ref.get())) {
        issuer = k + 1 < all.size() ? all[k + 1] : all[k];
        break;
      }
    }
    issuers.push_back(issuer);
  }
  // The two lists passed here have equal lengths, one more than refs.certificates.
  refs.revocationRefs =
      xlong::BuildRevocationRefs(refs.revocation, issuers, signer.get(), progress);
  // Counts the entries that carry a CRL or a response, for the summary line; the empty entries of
  // responder certificates are not counted.
  size_t withData = 0;
  for (const auto& e : refs.revocation) {
    withData += (!e.CrlBytes.empty() || !e.OcspBytes.empty()) ? 1 : 0;
  }
  out.Printf(t.revRefsPreparedLine, refs.revocationRefs.size(), withData);
  return refs;
}

Values BuildValues(const Transcript& t, const revocation::Certificates& chain,
                   const References& refs, base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  Values values;
  Say(out, t.certValuesLine);
  // Values start from the whole chain, timestamp-authority certificates included, unlike the
  // references.
  revocation::Certificates certs(chain.begin(), chain.end());
  // The responder's certificates are read from the signer's response once more, for the
  // values; only now is a failure worth a line.
  if (const Bytes& signerOcsp = refs.revocation[0].OcspBytes; !signerOcsp.empty()) {
    auto responder = revocation::ExtractOCSPCerts(signerOcsp, progress);
    if (!responder) {
      Sayf(out, t.responderCertsFailedLine, responder.error());
    } else {
      // A successful but empty extraction prints nothing and adds nothing.
      if (!responder->empty()) Sayf(out, t.responderCertsFoundLine, responder->size());
      for (const auto& c : *responder) certs.push_back(c);
    }
  }
  values.certificateValues = xlong::BuildCertificateValues(certs, progress);
  out.Printf("  ✓ certificate-values prepared (%d bytes, %d certs)\n",
             values.certificateValues.size(), certs.size());

  Say(out, t.revValuesLine);
  std::vector<Bytes> crls, ocsps;
  // Walks the references' order so the values keep it. An entry with both a CRL and a response
  // adds to both lists. The i in the lines is the reference index, 0 for the signer.
  for (size_t i = 0; i < refs.revocation.size(); ++i) {
    const revocation::CertRevData& entry = refs.revocation[i];
    if (!entry.CrlBytes.empty()) {
      Sayf(out, t.revValuesCrlLine, i, entry.CrlBytes.size());
      crls.push_back(entry.CrlBytes);
    }
    if (!entry.OcspBytes.empty()) {
      Sayf(out, t.revValuesOcspLine, i, entry.OcspBytes.size());
      ocsps.push_back(entry.OcspBytes);
    }
  }
  Sayf(out, t.revValuesCountLine, crls.size(), ocsps.size());
  values.revocationValues = xlong::BuildRevocationValues(crls, ocsps, progress);
  out.Printf("  ✓ revocation-values prepared (%d bytes)\n", values.revocationValues.size());
  return values;
}

std::vector<asn1::Attribute> XLongAttributes(const Transcript& t, BytesView token,
                                             const References& refs, const Values& values,
                                             base::ProgressSink& progress) {
  const base::Progress out = base::Progress::Logged(progress);
  // None of the five values is ever empty (the token is not, and an empty list is still
  // 30 00), so each attribute holds exactly one value.
  const std::pair<const asn1::ObjectIdentifier*, BytesView> parts[] = {
      {&asn1::kOIDSignatureTimeStamp, token},
      {&asn1::kOIDCompleteCertificateRefs, refs.certificateRefs},
      {&asn1::kOIDCompleteRevocationRefs, refs.revocationRefs},
      {&asn1::kOIDCertificateValues, values.certificateValues},
      {&asn1::kOIDRevocationValues, values.revocationValues},
  };
  std::vector<asn1::Attribute> attrs;
  // attributeAddedLines is indexed in step with parts, so the transcript must hold at least five
  // lines in this order.
  for (size_t i = 0; i < std::size(parts); ++i) {
    attrs.push_back(SingleValued(*parts[i].first, parts[i].second));
    Say(out, t.attributeAddedLines[i]);
  }
  Say(out, t.validationDataAddedLine);
  return attrs;
}

Result<std::vector<asn1::Attribute>> ValidationData(Level level, const Transcript& t,
                                                    const revocation::CertificatePtr& signer,
                                                    const revocation::Certificates& chain,
                                                    BytesView token, base::ProgressSink& progress) {
  // Only collection can fail; its error is passed on unchanged and nothing else runs.
  auto collected = CollectRevocationData(level, t, signer, chain, progress);
  if (!collected) return std::unexpected(collected.error());
  // References must come before values, because BuildValues reads the signer's response from
  // refs.revocation[0].
  References refs = BuildReferences(t, signer, chain, *collected, progress);
  Values values = BuildValues(t, chain, refs, progress);
  return XLongAttributes(t, token, refs, values, progress);
}

// token is taken by value and handed back unchanged on every failure path, so the caller always
// gets a usable token.
Bytes EnrichTimestampToken(Bytes token, const revocation::Certificates& chain,
                           const Options& options) {
  const base::Progress out = base::Progress::Logged(options.progress.get());
  out.Println("P4 mode: Enhancing timestamp token with issuer cert and CRLs");
  // The token's first certificate is taken as the authority's own; a token without certificates is
  // returned untouched, with no line printed.
  auto certs = timestamp::ExtractTimestampCerts(token);
  if (!certs) {
    out.Printf("  ⚠ Failed to extract timestamp certs for enhancement: %v\n", certs.error());
    return token;
  }
  if (certs->empty()) return token;
  const X509* tsa = (*certs)[0].get();
  out.Printf("  Timestamp cert: %s\n", SubjectCommonName(tsa));

  // The first certificate whose raw subject is the authority's raw issuer: among the token's
  // other certificates, then along the signer's chain.
  const Bytes wanted = x509::IssuerNameDer(tsa);
  x509::CertificatePtr issuer;
  auto matches = [&](const x509::CertificatePtr& c) {
    return x509::SubjectNameDer(c.get()) == wanted;
  };
  // The search starts at index 1 to skip the authority itself. Both loops stop at the first match,
  // and the token's certificates are searched before the chain.
  for (size_t i = 1; i < certs->size() && !issuer; ++i) {
    if (matches((*certs)[i])) issuer = (*certs)[i];
  }
  for (size_t i = 0; i < chain.size() && !issuer; ++i) {
    if (matches(chain[i])) issuer = chain[i];
  }
  // The network is used only when neither local source matches, through the authority's CA-issuer
  // addresses.
  if (!issuer) {
    out.Println("  Timestamp cert issuer not found locally, checking AIA extension...");
    issuer = DownloadTimestampIssuer(tsa, options, out);
  }
  if (!issuer) {
    out.Println("  ⚠ Could not find timestamp cert issuer");
    return token;
  }
  out.Printf("  Using timestamp cert issuer: %s\n", SubjectCommonName(issuer.get()));
  std::vector<Bytes> crls;
  // Only the first distribution point is printed, and GetCRL is given the authority and its
  // issuer. A CRL failure leaves crls empty, but the issuer is still added.
  if (const auto points = x509::CRLDistributionPoints(tsa); !points.empty()) {
    out.Printf("  Trying CRL from distribution point: %s\n", points.front());
    auto crl = revocation::GetCRL(tsa, issuer.get(), options.progress.get());
    if (crl) {
      out.Printf("    ✓ CRL received (%d bytes)\n", crl->size());
      crls.push_back(std::move(*crl));
    } else {
      out.Printf("    ⚠ CRL failed: %v\n", crl.error());
    }
  }
  // Exactly one certificate, the issuer, is added, with zero or one CRL.
  const x509::CertificatePtr added[] = {issuer};
  auto enhanced = timestamp::EnhanceTimestampToken(token, added, crls, options.progress.get());
  if (!enhanced) {
    out.Printf("  ⚠ Failed to enhance timestamp token: %v\n", enhanced.error());
    return token;
  }
  out.Printf("  ✓ Timestamp token enhanced (%d bytes)\n", enhanced->size());
  return std::move(*enhanced);
}

Result<void> AddArchiveTimestamp(asn1::SignerInfo& si, std::vector<asn1::Attribute>& unsignedAttrs,
                                 BytesView signerCertDer, const base::ByteSource& content,
                                 std::string_view timestampSource, std::string_view user,
                                 std::string_view password, const Options& options) {
  const base::Progress out = base::Progress::Logged(options.progress.get());
  out.Println("\n=== Step 12: ESA — Archive Timestamp (id-aa-ets-archiveTimeStampV2) ===");
  // The elements exactly as the SignedData and the SignerInfo hold them (ETSI TS 101 733
  // archive-time-stamp-v2 hash input, without crls: this SignedData has none).
  // encapContentInfo SEQUENCE { id-data, [0] { OCTET STRING content } }, as headers around the
  // content so that the content itself is only hashed as it is read, not copied.
  const uint64_t contentSize = content.Size();
  const Bytes oid = asn1::ObjectId(asn1::kOIDData).Encode();
  // Worked example under DER length rules, for 100 bytes of content. octetHeader is 04 64 (two
  // bytes). explicitHeader wraps 102 bytes as A0 66. encapHeader wraps oid.size() + 104 bytes, and
  // encapSize then adds the encap header's own size.
  Bytes octetHeader{0x04};
  asn1::AppendLength(octetHeader, contentSize);
  Bytes explicitHeader{0xA0};
  asn1::AppendLength(explicitHeader, octetHeader.size() + contentSize);
  Bytes encapHeader{0x30};
  asn1::AppendLength(encapHeader,
                     oid.size() + explicitHeader.size() + octetHeader.size() + contentSize);
  const uint64_t encapSize =
      encapHeader.size() + oid.size() + explicitHeader.size() + octetHeader.size() + contentSize;
  // Only the signer's certificate goes into the [0] certificates element that is hashed.
  const Bytes certs = asn1::Explicit(0, asn1::Value::RawView(signerCertDer)).Encode();
  const Bytes v = asn1::IntegerValue(si.Version).Encode();
  const Bytes is = asn1::Encode(si.IssuerAndSerial);
  const Bytes da = asn1::Encode(si.DigestAlgorithm);
  const Bytes dea = asn1::Encode(si.DigestEncryptionAlgorithm);
  // Each SignerInfo field is re-encoded here from its stored value; AuthenticatedAttrs and
  // UnsignedAttrs are already encoded and go in as stored.
  const Bytes ed = asn1::OctetStringView(si.EncryptedDigest).Encode();
  // Hashed part by part as they stand.
  asn1::Hasher hasher(asn1::HashFunc::kSHA256);
  for (BytesView part : {BytesView(encapHeader), BytesView(oid), BytesView(explicitHeader),
                         BytesView(octetHeader)}) {
    hasher.Update(part);
  }
  // The content is streamed from offset 0 through the hasher in blocks; a read error aborts before
  // any timestamp is requested.
  auto hashed = content.Read(0, contentSize, [&hasher](BytesView block) -> Result<void> {
    hasher.Update(block);
    return {};
  });
  if (!hashed) return Wrap("archive timestamp required for esa signature", hashed.error());
  // These updates fix the order of the hash input and must not be reordered; UnsignedAttrs here is
  // still the value without the archive attribute.
  for (BytesView part : {BytesView(certs), BytesView(v), BytesView(is), BytesView(da),
                         BytesView(si.AuthenticatedAttrs), BytesView(dea), BytesView(ed),
                         BytesView(si.UnsignedAttrs)}) {
    hasher.Update(part);
  }
  auto digest = hasher.Finish();
  if (!digest) return Wrap("archive timestamp required for esa signature", digest.error());
  out.Printf("  [ESA] Archive hash (DSS v2): %s\n", base::HexEncode(*digest));
  out.Printf(
      "  [ESA] Input sizes: encapCI=%d, certs[0]=%d, v=%d, is=%d, da=%d, sa=%d, dea=%d, ed=%d, "
      "ua=%d bytes\n",
      encapSize, certs.size(), v.size(), is.size(), da.size(), si.AuthenticatedAttrs.size(),
      dea.size(), ed.size(), si.UnsignedAttrs.size());
  // The token is requested for the digest itself, not the data, with this call's sink attached.
  auto token = timestamp::GetTimestampTokenForDigest(timestampSource, *digest, user, password,
                                                     TimestampOptions(options));
  if (!token) return Wrap("archive timestamp required for esa signature", token.error());
  out.Printf("  ✓ Archive timestamp token received (%d bytes)\n", token->size());
  // unsignedAttrs must already hold the attributes in si.UnsignedAttrs, because the re-encoding
  // below replaces the stored value with this list plus the new attribute.
  unsignedAttrs.push_back(asn1::Attribute{
      asn1::kOIDArchiveTimeStampV2, asn1::Set({asn1::Value::Raw(std::move(*token))}).Encode()});
  si.UnsignedAttrs = asn1::EncodeDERSet(unsignedAttrs, &options.progress.get());
  // The first byte of the encoding is the SET tag; it is overwritten with 0xA1, the context [1]
  // tag that SignerInfo uses for unsigned attributes.
  si.UnsignedAttrs[0] = 0xA1;
  out.Println("  ✓ Archive timestamp added to UnsignedAttrs (DER SET encoded)");
  return {};
}

}  // namespace orvane::cades::detail
