#pragma once
// The small values that the detection queries and the signature requests share: the phone
// number as the services get it, the request time `Instant` in its two forms, and the
// transaction identifier `AP_TransID`.
//
// Pure functions (RandomUUID reads the secure random source); thread-safe.
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/mobile/options.h"

namespace orvane::mobile {

// The text without blanks, "-", "(" and ")".
std::string cleanPhoneNumber(std::string_view text);

// A cleaned number goes into XML requests and names a file: it must be digits, with one "+"
// allowed in front, and at least one digit. Error: "invalid phone number %q: only digits,
// with an optional leading +, are allowed" (the number quoted, its control characters
// escaped).
Result<void> CheckPhoneNumber(std::string_view cleaned);

// The Vodafone MSISDN rule: at most 10 characters unchanged; a longer number that begins
// with "0" gives the 10 characters after that "0" (characters beyond the eleventh dropped);
// any other longer number its last 10 characters. "05551234567", "905551234567" and
// "+905551234567" all give "5551234567".
std::string VodafoneMSISDN(std::string_view number);

// The ISO form of the local time: 2006-01-02T15:04:05.1234567+03:00, seven fractional digits
// (truncated), the zone offset always as +hh:mm or -hh:mm (never "Z").
std::string InstantISO(base::TimePoint t);
// The Vodafone detection form of the local time: 2006.01.02 15:04:05.
std::string InstantVodafone(base::TimePoint t);

// A version-4 UUID (RFC 9562 section 5.4) from the secure random source, in its 36-character
// text form: lower-case hexadecimal groups of 8, 4, 4, 4 and 12 digits joined by hyphens.
// Error: "failed to generate transaction ID: RAND_bytes..." when the source fails.
Result<std::string> RandomUUID();
// options.newUUID when set, else RandomUUID.
Result<std::string> NewUUID(const Options& options);
// Turk Telekom's signature AP_TransID: "_" and the decimal count of 100-nanosecond units
// since 1970-01-01 00:00 UTC.
std::string TurkTelekomTransID(base::TimePoint t);

}  // namespace orvane::mobile
