#pragma once
// The operators' service values: where the detection queries and the signature requests go,
// the service namespaces and identifiers their messages carry, and each operator's
// application-provider account (AP_ID, AP_PWD).
//
// They come from mobile_operators.json in the configuration folder, every member optional:
//   {"turkcell":    {"profile_query_url", "signature_url", "ap_id", "ap_pwd",
//                    "signature_profile"},
//    "vodafone":    {"registration_url", "signature_url", "ap_id", "ap_pwd",
//                    "service_namespace", "mssp_id"},
//    "turktelekom": {"profile_query_url", "signature_url", "ap_id", "ap_pwd",
//                    "service_namespace"}}
// each a text without control characters. What the file leaves out (a missing member, null or the
// empty text) is the build setting of the same value. A file that cannot be read, is no JSON
// object, holds a member of another type or a member of another name is an error: a mistyped name
// must not quietly send the build's account instead of the one the file meant.
//
// The requests carry AP_PWD, so each address (profile_query_url, registration_url,
// signature_url), from the file or from the build, must be https; http only to a loopback
// host (127.0.0.0/8, [::1], localhost). Any other is refused before a request is made:
// `member "vodafone": member "signature_url": the address must be https (http only to a
// loopback host: 127.0.0.0/8, ::1 or localhost)`.
//
// The passwords (ap_pwd) are credentials: no error text or progress line of this package
// shows them.
//
// Plain values and functions; thread-safe.
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_read.h"

namespace orvane::mobile {

struct TurkcellSettings {
  std::string profileQueryURL;  // detection (MSS_ProfileQuery)
  std::string signatureURL;     // MSS_Signature
  std::string apID;
  std::string apPWD;
  std::string signatureProfile;  // the signature profile URI of the requests
};

struct VodafoneSettings {
  std::string registrationURL;  // detection (MSS_Registration)
  std::string signatureURL;
  std::string apID;
  std::string apPWD;
  std::string serviceNamespace;  // ns7 of the messages, stem of the SOAPAction
  std::string msspID;            // the URI of MSSP_ID
};

struct TurkTelekomSettings {
  std::string profileQueryURL;
  std::string signatureURL;
  std::string apID;
  std::string apPWD;
  std::string serviceNamespace;  // default namespace of the messages, stem of the SOAPAction
};

struct OperatorSettings {
  TurkcellSettings turkcell;
  VodafoneSettings vodafone;
  TurkTelekomSettings turktelekom;
};

inline constexpr std::string_view kOperatorSettingsFile = "mobile_operators.json";

// The file is small; anything larger, or nested deeper than operator objects, is refused.
struct SettingsLimits {
  base::JsonLimits json{.maxBytes = 64 * 1024, .maxDepth = 2};
};

// The build settings alone.
OperatorSettings BuildOperatorSettings();

// The text of a mobile_operators.json over the build settings. Errors name the member:
// `member "vodafone": member "ap_id": expected a text`, `member "turkcel": unknown member`.
Result<OperatorSettings> ParseOperatorSettings(std::string_view text,
                                               const SettingsLimits& limits = {});

// mobile_operators.json of the folder over the build settings; the build settings alone when
// the file does not exist. Errors: "mobile operator settings <path>: <cause>", and "mobile
// operator build settings: <cause>" for an address of the build's that is refused.
Result<OperatorSettings> LoadOperatorSettings(const std::filesystem::path& configDir,
                                              const SettingsLimits& limits = {});

}  // namespace orvane::mobile
