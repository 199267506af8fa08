#pragma once
// The author's certification of a document (ISO 32000-1 12.8.2.2): the catalog's /Perms
// /DocMDP names the certification signature, whose DocMDP transform parameters (/P) say which
// later changes keep the certification valid: 1 none, 2 filling in forms and signing, 3 also
// annotations. A missing /P allows signing too (its default is 2).
//
// Private to the package. Thread-safety: as ReadObject (one PDFContext from one task at a time).
#include <cstddef>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pades/reader.h"

namespace orvane::pades {

inline constexpr std::string_view kCertifiedNoChanges =
    "the document is certified and allows no changes";

// Fails with kCertifiedNoChanges when the certification signature's /P is 1. A document
// without a certification, or whose certification cannot be read (a reference to an object
// that does not exist reads as null), passes: nothing a validator could check is broken then.
Result<void> CheckChangesAllowed(const PDFContext& context, size_t maxDepth);

}  // namespace orvane::pades
