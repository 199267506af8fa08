#pragma once
// Which operator serves a phone number: each operator's service is sent a harmless query
// about the number (Turk Telekom and Turkcell an MSS_ProfileQuery, Vodafone an
// MSS_Registration), in a fixed order, and the first that recognises it wins.
//
// The number is cleaned (cleanPhoneNumber) and must then be digits with an optional leading
// "+" (CheckPhoneNumber); anything else is refused before a query is sent. Every operator
// gets the cleaned number, Vodafone by its MSISDN rule.
//
// Progress lines go through options.progress. Blocking; the queries run one after another on
// the caller's task; nothing is shared.
#include <string_view>

#include "internal/base/error.h"
#include "internal/mobile/options.h"
#include "internal/mobile/settings.h"

namespace orvane::mobile {

enum class ProviderType { kTurkTelekom, kTurkcell, kVodafone, kUnknown };

// "turktelekom", "turkcell", "vodafone", "unknown".
std::string_view ProviderTypeName(ProviderType type);

// True when the operator's reply to the query recognises the number (a reply of status 200
// without the hit text is a plain false):
//   Turk Telekom  the reply contains `StatusCode Value="100"`
//   Turkcell      it contains both `StatusCode Value="100"` and `StatusMessage>REQUEST_OK`
//   Vodafone      it contains `StatusCode Value="408"`
// The Vodafone query prints "Vodafone: Original phone: %s, MSISDN: %s\n" before it is sent.
// Errors: CheckPhoneNumber's, "failed to generate transaction ID: ...", and those of
// callWebService.
Result<bool> checkTurkTelekom(std::string_view cleanedNumber, const OperatorSettings& settings,
                              const Options& options = {});
Result<bool> checkTurkcell(std::string_view cleanedNumber, const OperatorSettings& settings,
                           const Options& options = {});
Result<bool> checkVodafone(std::string_view cleanedNumber, const OperatorSettings& settings,
                           const Options& options = {});

// Asks Turk Telekom, Turkcell and Vodafone in this order; a query that fails prints
// "Warning: Error checking %s: %v\n" and the next operator is asked. None recognising the
// number: "could not detect provider for phone number: %s" with the number as given.
Result<ProviderType> DetectProvider(std::string_view phoneNumber, const OperatorSettings& settings,
                                    const Options& options = {});

}  // namespace orvane::mobile
