#pragma once
// PAdES signatures of PDF documents (ETSI EN 319 142-1, subfilter ETSI.CAdES.detached), made by
// appending an incremental update (ISO 32000-1 7.5.6) to the caller's bytes, which are never
// changed: reader.h reads what the update needs, sign.h writes it, cms.h builds the detached
// CMS that the signature dictionary's /Contents holds, and sample.h writes the document that
// the desktop's test signature signs.
//
// Level keywords, compared case-sensitively and whole:
//   bes  the signature, a timestamp asked for only when a source is given and its failure
//        only warned of; every keyword that is none of the three behaves as bes
//   t    bes with a required signature timestamp
//   esa  t with the document security store and a document timestamp
//
// Callers recognise the refusals by the phrase "timestamp required" in the error text.
#include <functional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/progress.h"
#include "internal/debug/debug.h"
#include "internal/pades/reader.h"
#include "internal/pades/sample.h"
#include "internal/revocation/chain.h"
#include "internal/timestamp/timestamp.h"

namespace orvane::pades {

enum class Level { kBes, kT, kEsa };
// The level of a keyword; every text that is not exactly "t" or "esa" is kBes.
Level ParseLevel(std::string_view keyword);
std::string_view LevelKeyword(Level level);

// Seams for tests; the defaults are the production behaviour.
struct Options {
  const base::Clock* clock = &base::SystemClock();  // the signing time /M
  // The timestamp requests' limits and the national service's address; their progress goes
  // through `progress` below (timestamp.progress is not used).
  timestamp::Options timestamp;
  // What a document may make the reader do.
  ReaderLimits reader;
  // The issuer-chain search of the archive level (the signer's and the authority's).
  revocation::IssuerSearchLimits issuers;
  // Every line of the call; must outlive the call.
  std::reference_wrapper<base::ProgressSink> progress = debug::StandardProgress();
};

}  // namespace orvane::pades
