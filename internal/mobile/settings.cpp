#include "internal/mobile/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "operator_settings.h"

namespace orvane::mobile {
namespace {

using nlohmann::json;

struct Member {
  std::string_view key;
  std::string* field;
};

// The members of one operator's object: each given text replaces the build setting.
Result<void> ReadOperator(const json& object, std::string_view key,
                          const std::vector<Member>& members) {
  auto found = base::ReadObject(object, key);
  if (!found) return std::unexpected(found.error());
  const json* o = *found;
  if (o == nullptr) return {};
  auto fail = [&](const Error& e) { return Wrap(base::Sprintf("member %q", key), e); };
  for (const auto& [name, value] : o->items()) {
    bool known = false;
    for (const Member& m : members) known = known || m.key == name;
    if (!known) return fail(base::MemberError(name, "unknown member"));
  }
  for (const Member& m : members) {
    std::string text;
    if (auto ok = base::ReadText(*o, m.key, text); !ok) return fail(ok.error());
    // The values go into request lines and headers (an address, a SOAPAction): a line break
    // there would start a header of its own.
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return fail(base::MemberError(m.key, "control characters are not allowed"));
      }
    }
    if (!text.empty()) *m.field = std::move(text);
  }
  return {};
}

}  // namespace

OperatorSettings BuildOperatorSettings() {
  OperatorSettings s;
  s.turkcell = {std::string(build::kTurkcellProfileQueryURL),
                std::string(build::kTurkcellSignatureURL), std::string(build::kTurkcellAPID),
                std::string(build::kTurkcellAPPWD), std::string(build::kTurkcellSignatureProfile)};
  s.vodafone = {std::string(build::kVodafoneRegistrationURL),
                std::string(build::kVodafoneSignatureURL),
                std::string(build::kVodafoneAPID),
                std::string(build::kVodafoneAPPWD),
                std::string(build::kVodafoneServiceNamespace),
                std::string(build::kVodafoneMSSPID)};
  s.turktelekom = {std::string(build::kTurkTelekomProfileQueryURL),
                   std::string(build::kTurkTelekomSignatureURL),
                   std::string(build::kTurkTelekomAPID), std::string(build::kTurkTelekomAPPWD),
                   std::string(build::kTurkTelekomServiceNamespace)};
  return s;
}

Result<OperatorSettings> ParseOperatorSettings(std::string_view text,
                                               const SettingsLimits& limits) {
  auto parsed = base::ParseJsonObject(text, limits.json);
  if (!parsed) {
    // The parser quotes the text it stopped at ("...; last read: '\"<text>'"), which may be a
    // password: the position is kept, the text is not.
    std::string message = parsed.error().Message();
    if (size_t at = message.find("; last read: "); at != std::string::npos) message.resize(at);
    return Fail(std::move(message));
  }
  const json& root = *parsed;
  for (const auto& [name, value] : root.items()) {
    if (name != "turkcell" && name != "vodafone" && name != "turktelekom") {
      return std::unexpected(base::MemberError(name, "unknown member"));
    }
  }
  OperatorSettings s = BuildOperatorSettings();
  TurkcellSettings& tc = s.turkcell;
  VodafoneSettings& vf = s.vodafone;
  TurkTelekomSettings& tt = s.turktelekom;
  if (auto ok = ReadOperator(root, "turkcell",
                             {{"profile_query_url", &tc.profileQueryURL},
                              {"signature_url", &tc.signatureURL},
                              {"ap_id", &tc.apID},
                              {"ap_pwd", &tc.apPWD},
                              {"signature_profile", &tc.signatureProfile}});
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = ReadOperator(root, "vodafone",
                             {{"registration_url", &vf.registrationURL},
                              {"signature_url", &vf.signatureURL},
                              {"ap_id", &vf.apID},
                              {"ap_pwd", &vf.apPWD},
                              {"service_namespace", &vf.serviceNamespace},
                              {"mssp_id", &vf.msspID}});
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = ReadOperator(root, "turktelekom",
                             {{"profile_query_url", &tt.profileQueryURL},
                              {"signature_url", &tt.signatureURL},
                              {"ap_id", &tt.apID},
                              {"ap_pwd", &tt.apPWD},
                              {"service_namespace", &tt.serviceNamespace}});
      !ok) {
    return std::unexpected(ok.error());
  }
  return s;
}

Result<OperatorSettings> LoadOperatorSettings(const std::filesystem::path& configDir,
                                              const SettingsLimits& limits) {
  const std::filesystem::path path = configDir / kOperatorSettingsFile;
  auto fail = [&](const Error& e) {
    return Wrap(base::Sprintf("mobile operator settings %s", path.string()), e);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return BuildOperatorSettings();
  auto text = base::ReadFileLimited(path, limits.json.maxBytes);
  if (!text) return fail(text.error());
  auto parsed = ParseOperatorSettings(*text, limits);
  if (!parsed) return fail(parsed.error());
  return parsed;
}

}  // namespace orvane::mobile
