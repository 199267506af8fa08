/*
 * Turns PKCS#11 return values into text and errors. A constant table kept sorted by value gives
 * the standard name through a binary search. RvError wraps that name in an Error whose code is the
 * raw value, and Check turns CKR_OK into success and anything else into such an error. Classify
 * reads a value, or the code back out of an Error, and sorts it into PIN retry categories.
 */
#include "internal/pkcs11/rv.h"

#include <array>
#include <utility>

#include "internal/base/format.h"

namespace orvane::pkcs11 {
namespace {

// One table row, a return value and its standard name.
struct RvEntry {
  CK_RV rv;
  std::string_view name;
};

// PKCS#11 v2.40 and v3.0 (OASIS pkcs11t.h), sorted by value for the binary search below.
constexpr std::array kRvNames = std::to_array<RvEntry>({
    {0x000, "CKR_OK"},
    {0x001, "CKR_CANCEL"},
    {0x002, "CKR_HOST_MEMORY"},
    {0x003, "CKR_SLOT_ID_INVALID"},
    {0x005, "CKR_GENERAL_ERROR"},
    {0x006, "CKR_FUNCTION_FAILED"},
    {0x007, "CKR_ARGUMENTS_BAD"},
    {0x008, "CKR_NO_EVENT"},
    {0x009, "CKR_NEED_TO_CREATE_THREADS"},
    {0x00A, "CKR_CANT_LOCK"},
    {0x010, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x011, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x012, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x013, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x01B, "CKR_ACTION_PROHIBITED"},
    {0x020, "CKR_DATA_INVALID"},
    {0x021, "CKR_DATA_LEN_RANGE"},
    {0x030, "CKR_DEVICE_ERROR"},
    {0x031, "CKR_DEVICE_MEMORY"},
    {0x032, "CKR_DEVICE_REMOVED"},
    {0x035, "CKR_AEAD_DECRYPT_FAILED"},
    {0x040, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x041, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x050, "CKR_FUNCTION_CANCELED"},
    {0x051, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x054, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x060, "CKR_KEY_HANDLE_INVALID"},
    {0x062, "CKR_KEY_SIZE_RANGE"},
    {0x063, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x064, "CKR_KEY_NOT_NEEDED"},
    {0x065, "CKR_KEY_CHANGED"},
    {0x066, "CKR_KEY_NEEDED"},
    {0x067, "CKR_KEY_INDIGESTIBLE"},
    {0x068, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x069, "CKR_KEY_NOT_WRAPPABLE"},
    {0x06A, "CKR_KEY_UNEXTRACTABLE"},
    {0x070, "CKR_MECHANISM_INVALID"},
    {0x071, "CKR_MECHANISM_PARAM_INVALID"},
    {0x082, "CKR_OBJECT_HANDLE_INVALID"},
    {0x090, "CKR_OPERATION_ACTIVE"},
    {0x091, "CKR_OPERATION_NOT_INITIALIZED"},
    {0x0A0, "CKR_PIN_INCORRECT"},
    {0x0A1, "CKR_PIN_INVALID"},
    {0x0A2, "CKR_PIN_LEN_RANGE"},
    {0x0A3, "CKR_PIN_EXPIRED"},
    {0x0A4, "CKR_PIN_LOCKED"},
    {0x0B0, "CKR_SESSION_CLOSED"},
    {0x0B1, "CKR_SESSION_COUNT"},
    {0x0B3, "CKR_SESSION_HANDLE_INVALID"},
    {0x0B4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0x0B5, "CKR_SESSION_READ_ONLY"},
    {0x0B6, "CKR_SESSION_EXISTS"},
    {0x0B7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0x0B8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0x0C0, "CKR_SIGNATURE_INVALID"},
    {0x0C1, "CKR_SIGNATURE_LEN_RANGE"},
    {0x0D0, "CKR_TEMPLATE_INCOMPLETE"},
    {0x0D1, "CKR_TEMPLATE_INCONSISTENT"},
    {0x0E0, "CKR_TOKEN_NOT_PRESENT"},
    {0x0E1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0x0E2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0x0F0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0x0F1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0x0F2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"},
    {0x1B5, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1B6, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1B7, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1B8, "CKR_PIN_TOO_WEAK"},
    {0x1B9, "CKR_PUBLIC_KEY_INVALID"},
    // Older p11-kit headers (Debian 12's among them) number these five 0x1C0-0x1C4; modules
    // built against such a header return those values, so both numberings are named.
    {0x1C0, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1C1, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1C2, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1C3, "CKR_PIN_TOO_WEAK"},
    {0x1C4, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {0x201, "CKR_TOKEN_RESOURCE_EXCEEDED"},
    {0x202, "CKR_OPERATION_CANCEL_FAILED"},
});

// Checked at compile time, the static_assert below stops the build unless every value is strictly
// greater than the one before. The binary search relies on that order. It also rules out
// duplicates, which is why the second numbering of the five renumbered codes takes its own slots.
constexpr bool SortedByValue() {
  for (size_t i = 1; i < kRvNames.size(); ++i) {
    if (kRvNames[i - 1].rv >= kRvNames[i].rv) return false;
  }
  return true;
}
static_assert(SortedByValue());

}  // namespace

// Vendor-range values return early. Otherwise a lower-bound search leaves lo at the first entry
// whose value is not less than rv. For example, 0x004 stops lo at the 0x005 entry, whose value
// differs, so the result is "CKR_UNKNOWN".
std::string_view RvName(CK_RV rv) {
  if (rv >= CKR_VENDOR_DEFINED) return "CKR_VENDOR_DEFINED";
  size_t lo = 0, hi = kRvNames.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kRvNames[mid].rv < rv) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo equals the table size when rv is above the largest entry, for instance 0x300, so the bounds
  // test comes before the comparison.
  if (lo < kRvNames.size() && kRvNames[lo].rv == rv) return kRvNames[lo].name;
  return "CKR_UNKNOWN";
}

// %X prints uppercase hex without padding, so 0xA0 becomes "pkcs11: 0xA0: CKR_PIN_INCORRECT". The
// value is widened to uint64_t for the format, and the error code holds it as int64_t.
Error RvError(CK_RV rv) {
  return Error(base::Sprintf("pkcs11: 0x%X: %s", static_cast<uint64_t>(rv), RvName(rv)),
               static_cast<int64_t>(rv));
}

Result<void> Check(CK_RV rv) {
  if (rv == CKR_OK) return {};
  return std::unexpected(RvError(rv));
}

// Only the three wrong-entry PIN codes count as retryable. Every other non-OK value, vendor codes
// included, is kOther.
FailureKind Classify(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
      return FailureKind::kNone;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return FailureKind::kRetryable;
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
      return FailureKind::kFinal;
    default:
      return FailureKind::kOther;
  }
}

// A code of CKR_OK also yields kNone, through the switch above.
FailureKind Classify(const Error& err) {
  auto code = err.Code();
  if (!code) return FailureKind::kNone;
  return Classify(static_cast<CK_RV>(*code));
}

}  // namespace orvane::pkcs11
