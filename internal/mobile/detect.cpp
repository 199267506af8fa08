/*
 * Decides which operator serves a phone number by sending each operator's service one query in
 * turn and searching the reply text for a fixed marker. Each check builds request fields with
 * StartFields from the number, the operator's credentials and a timestamp from options.clock,
 * turns them into a request body, and posts it through callWebService. DetectProvider validates
 * the cleaned number once, then runs the checks in a fixed table order, logging failures and
 * returning the first hit.
 */
#include "internal/mobile/detect.h"

#include "internal/base/format.h"
#include "internal/mobile/requests.h"
#include "internal/mobile/transport.h"
#include "internal/mobile/values.h"
#include "internal/mobile/xml.h"

namespace orvane::mobile {
namespace {

// Markers are judged on the raw reply text, not on parsed XML, so they must match the reply's
// spelling and quoting exactly.
bool Contains(std::string_view text, std::string_view part) {
  return FindText(text, part) != std::string_view::npos;
}

// Both service namespaces go with every call, whichever operator is asked.
ServiceNamespaces NamespacesOf(const OperatorSettings& s) {
  return {s.vodafone.serviceNamespace, s.turktelekom.serviceNamespace};
}

}  // namespace

std::string_view ProviderTypeName(ProviderType type) {
  switch (type) {
    case ProviderType::kTurkTelekom:
      return "turktelekom";
    case ProviderType::kTurkcell:
      return "turkcell";
    case ProviderType::kVodafone:
      return "vodafone";
    case ProviderType::kUnknown:
      // kUnknown leaves the switch for the shared return below, as would any value outside the
      // enumerators.
      break;
  }
  return "unknown";
}

Result<bool> checkTurkTelekom(std::string_view number, const OperatorSettings& settings,
                              const Options& options) {
  const TurkTelekomSettings& s = settings.turktelekom;
  auto f = StartFields(number, s.apID, s.apPWD, InstantISO(options.clock->Now()), 30, options);
  if (!f) return std::unexpected(f.error());
  auto reply = callWebService(s.profileQueryURL, TurkTelekomProfileQuery(*f, s.serviceNamespace),
                              NamespacesOf(settings), s.apPWD, options);
  if (!reply) return std::unexpected(reply.error());
  return Contains(*reply, "StatusCode Value=\"100\"");
}

Result<bool> checkTurkcell(std::string_view number, const OperatorSettings& settings,
                           const Options& options) {
  const TurkcellSettings& s = settings.turkcell;
  auto f = StartFields(number, s.apID, s.apPWD, InstantISO(options.clock->Now()), 30, options);
  if (!f) return std::unexpected(f.error());
  auto reply = callWebService(s.profileQueryURL, TurkcellProfileQuery(*f), NamespacesOf(settings),
                              s.apPWD, options);
  if (!reply) return std::unexpected(reply.error());
  // Both markers are required, so a reply with status 100 but another message is a plain false,
  // not an error.
  return Contains(*reply, "StatusCode Value=\"100\"") &&
         Contains(*reply, "StatusMessage>REQUEST_OK");
}

Result<bool> checkVodafone(std::string_view number, const OperatorSettings& settings,
                           const Options& options) {
  const VodafoneSettings& s = settings.vodafone;
  // Unlike the other two checks, this one uses its own timestamp format and 36 in place of 30 for
  // StartFields, and then sets msisdn from VodafoneMSISDN.
  auto f = StartFields(number, s.apID, s.apPWD, InstantVodafone(options.clock->Now()), 36, options);
  if (!f) return std::unexpected(f.error());
  f->msisdn = VodafoneMSISDN(number);
  base::Progress::Plain(options.progress.get())
      .Printf("Vodafone: Original phone: %s, MSISDN: %s\n", number, f->msisdn);
  auto reply =
      callWebService(s.registrationURL, VodafoneRegistration(*f, s.serviceNamespace, s.msspID),
                     NamespacesOf(settings), s.apPWD, options);
  if (!reply) return std::unexpected(reply.error());
  return Contains(*reply, "StatusCode Value=\"408\"");
}

Result<ProviderType> DetectProvider(std::string_view phoneNumber, const OperatorSettings& settings,
                                    const Options& options) {
  const std::string cleaned = cleanPhoneNumber(phoneNumber);
  // Validated once here, so no operator is queried for a malformed number; every check then
  // receives the cleaned text.
  if (auto ok = CheckPhoneNumber(cleaned); !ok) return std::unexpected(ok.error());
  const base::Progress out = base::Progress::Plain(options.progress.get());
  using Check = Result<bool> (*)(std::string_view, const OperatorSettings&, const Options&);
  const std::pair<ProviderType, Check> order[] = {
      {ProviderType::kTurkTelekom, &checkTurkTelekom},
      {ProviderType::kTurkcell, &checkTurkcell},
      {ProviderType::kVodafone, &checkVodafone},
  };
  for (const auto& [type, check] : order) {
    auto hit = check(cleaned, settings, options);
    // A failing query is only logged and skipped, so one operator's error does not stop the rest
    // being asked and is never returned.
    if (!hit) {
      out.Printf("Warning: Error checking %s: %v\n", ProviderTypeName(type), hit.error());
      continue;
    }
    if (*hit) return type;
  }
  // Reached when every check failed or answered false; the message quotes the number as given, not
  // the cleaned one.
  return Fail(base::Sprintf("could not detect provider for phone number: %s", phoneNumber));
}

}  // namespace orvane::mobile
