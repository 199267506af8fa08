#pragma once
// PKCS#11 return values as errors. Every CK_RV other than CKR_OK that this package meets is
// turned into an Error here and nowhere else, so the text is always "pkcs11: 0x%X: <name>" and
// the value stays reachable as the error's code (Error::Code), for callers that must tell
// CKR_CRYPTOKI_ALREADY_INITIALIZED or CKR_USER_ALREADY_LOGGED_IN from real failures.
#include <p11-kit/pkcs11.h>

#include <string_view>

#include "internal/base/error.h"

namespace orvane::pkcs11 {

// The standard name of a return value ("CKR_PIN_INCORRECT"). Values in the vendor range give
// "CKR_VENDOR_DEFINED"; values the standard does not name give "CKR_UNKNOWN".
std::string_view RvName(CK_RV rv);

// "pkcs11: 0xA0: CKR_PIN_INCORRECT", with rv as the code.
Error RvError(CK_RV rv);

// The one conversion point: nothing for CKR_OK, RvError(rv) for anything else.
Result<void> Check(CK_RV rv);

// What a user can do about a failure. A wrong PIN can be typed again; a locked or expired PIN
// cannot be fixed by retrying and must not be presented again.
enum class FailureKind {
  kNone,       // no PKCS#11 code in the error
  kRetryable,  // CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE
  kFinal,      // CKR_PIN_LOCKED, CKR_PIN_EXPIRED
  kOther,
};
FailureKind Classify(CK_RV rv);
// Classify of the code found along err's chain (kNone without one).
FailureKind Classify(const Error& err);

}  // namespace orvane::pkcs11
