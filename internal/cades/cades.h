#pragma once
// CAdES signatures made with a key that stays on a PKCS#11 token: a new signature over a
// content (CreateCAdESSignature) and a further signer added to an existing one
// (AddParallelSignature). One synchronous call each: hashing, the token's signature, the issuer
// chain, the timestamp and the assembly all run on the caller's task. The progress lines go
// through Options::progress: the pipeline's own lines marked for the debug log, those of the
// services it calls (timestamp, CRL and OCSP clients, ES-XL builders, encoders) not; every
// value in them is escaped, so a certificate name or a server's text cannot start a line.
//
// Level keywords, compared case-sensitively and whole (any other text behaves as "bes"):
//   bes           four signed attributes; a timestamp is asked for, its failure only warned of
//   bes-detached  as bes, the content left out of the SignedData
//   t             bes with a required signature timestamp
//   xlong         t with certificate and revocation references and values
//   p4            xlong with the national signature policy and an enriched timestamp token
//   esa           p4 with an archive timestamp
// Without a timestamp source no level gets a timestamp or validation data.
//
// Callers recognise the engine's refusals by four phrases in the error text:
// "timestamp required", "CA certificates required", "signer OCSP required" and
// "revocation data required".
//
// Thread-safety: no shared state; the token session must not be used by another task while a
// call runs.
#include <functional>
#include <string_view>

#include "internal/asn1/signed_data.h"
#include "internal/base/byte_source.h"
#include "internal/base/bytes.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/pkcs11/session.h"
#include "internal/revocation/chain.h"
#include "internal/timestamp/timestamp.h"

namespace orvane::cades {

enum class Level { kBes, kBesDetached, kT, kXlong, kP4, kEsa };

// The level of a keyword; every text that is not exactly one of the keywords is kBes.
Level ParseLevel(std::string_view keyword);
std::string_view LevelKeyword(Level level);

// Seams for tests; the defaults are the production behaviour.
struct Options {
  const base::Clock* clock = &base::SystemClock();  // the signing time
  // The timestamp requests' limits and the national service's address; their progress goes
  // through `progress` below (timestamp.progress is not used).
  timestamp::Options timestamp;
  revocation::IssuerSearchLimits issuers;
  // The reader's limits for an existing signature (the outside input of a parallel signature).
  asn1::Limits existingSignatureLimits;
  // Every line of the call, those of the services it calls included; must outlive the call.
  std::reference_wrapper<base::ProgressSink> progress = debug::StandardProgress();
};

// A new signature over content, returned as DER ContentInfo/SignedData: detached at
// "bes-detached", enveloping at every other level. name is the document's name as the caller
// knows it (it does not enter the signature). The session stays open for the caller.
Result<Bytes> CreateCAdESSignature(const pkcs11::TokenSession& token, BytesView content,
                                   std::string_view name, std::string_view timestampSource,
                                   std::string_view level, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options = {});

// The same over a content read in blocks, which stays where it lies (a file of any size): it is
// hashed in one pass (at esa a second one feeds the archive timestamp), and the signature is
// handed back in parts around it (SignatureParts::content is `content`, SignatureParts::digest
// the digest signed, which the copy must give), whose bytes are those the call above returns for
// the same content.
Result<asn1::SignatureParts> CreateCAdESSignature(
    const pkcs11::TokenSession& token, const base::ByteSource& content, std::string_view name,
    std::string_view timestampSource, std::string_view level, std::string_view timestampUser,
    std::string_view timestampPassword, const Options& options = {});

// The existing ContentInfo/SignedData with one more signer over the same content; it keeps the
// form (enveloping or detached) of the existing signature whatever the level says. Content
// that differs from the content the existing signature envelops is refused before the token
// signs, and so are existing bytes that are not a SignedData.
Result<Bytes> AddParallelSignature(const pkcs11::TokenSession& token, BytesView content,
                                   std::string_view timestampSource, BytesView existingSignature,
                                   std::string_view level, std::string_view timestampUser,
                                   std::string_view timestampPassword, const Options& options = {});

// The same over sources that stay where they lie: the existing signature is walked in place
// (asn1::LocateSignedData: everything but its enveloped content held under the reader's limits)
// before the token signs, its enveloped content compared with `content` block by block as
// `content` is hashed, and the merged signature handed back in parts around the enveloped
// content, which is copied from `existingSignature` and must give the new signer's digest again.
// Same bytes as the call above.
Result<asn1::SignatureParts> AddParallelSignature(
    const pkcs11::TokenSession& token, const base::ByteSource& content,
    std::string_view timestampSource, const base::ByteSource& existingSignature,
    std::string_view level, std::string_view timestampUser, std::string_view timestampPassword,
    const Options& options = {});

}  // namespace orvane::cades
