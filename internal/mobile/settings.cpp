#include "internal/mobile/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/httputil.h"
#include "operator_settings.h"

namespace orvane::mobile {
namespace {

using nlohmann::json;

struct Member {
  std::string_view key;
  std::string* field;
  bool address = false;  // a service address, which the requests (AP_PWD included) go to
};

struct OperatorMembers {
  std::string_view key;
  std::vector<Member> members;
};

// The members of the file, each bound to its field of s.
std::vector<OperatorMembers> MembersOf(OperatorSettings& s) {
  TurkcellSettings& tc = s.turkcell;
  VodafoneSettings& vf = s.vodafone;
  TurkTelekomSettings& tt = s.turktelekom;
  return {{"turkcell",
           {{"profile_query_url", &tc.profileQueryURL, true},
            {"signature_url", &tc.signatureURL, true},
            {"ap_id", &tc.apID},
            {"ap_pwd", &tc.apPWD},
            {"signature_profile", &tc.signatureProfile}}},
          {"vodafone",
           {{"registration_url", &vf.registrationURL, true},
            {"signature_url", &vf.signatureURL, true},
            {"ap_id", &vf.apID},
            {"ap_pwd", &vf.apPWD},
            {"service_namespace", &vf.serviceNamespace},
            {"mssp_id", &vf.msspID}}},
          {"turktelekom",
           {{"profile_query_url", &tt.profileQueryURL, true},
            {"signature_url", &tt.signatureURL, true},
            {"ap_id", &tt.apID},
            {"ap_pwd", &tt.apPWD},
            {"service_namespace", &tt.serviceNamespace}}}};
}

// The members of one operator's object: each given text replaces the build setting.
Result<void> ReadOperator(const json& object, const OperatorMembers& op) {
  auto found = base::ReadObject(object, op.key);
  if (!found) return std::unexpected(found.error());
  const json* o = *found;
  if (o == nullptr) return {};
  auto fail = [&](const Error& e) { return Wrap(base::Sprintf("member %q", op.key), e); };
  for (const auto& [name, value] : o->items()) {
    bool known = false;
    for (const Member& m : op.members) known = known || m.key == name;
    if (!known) return fail(base::MemberError(name, "unknown member"));
  }
  for (const Member& m : op.members) {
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

// Whether the host of an address (as it stands in the URL: an IPv6 literal in brackets) is
// this machine: 127.0.0.0/8, ::1 or localhost.
bool LoopbackHost(std::string_view host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    const std::string inner(host.substr(1, host.size() - 2));
    return ::inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  const std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 &&
         (ntohl(a4.s_addr) >> 24) == 127;  // dotted decimal only: "127.1" is no address here
}

// The requests carry the application provider's password (AP_PWD): they go over TLS, or in
// clear only to this machine (a local stand-in of the service). Checked on the text as written,
// so that no request is ever made for an address that fails.
Result<void> CheckAddress(std::string_view url) {
  constexpr std::string_view kWhy =
      "the address must be https (http only to a loopback host: 127.0.0.0/8, ::1 or localhost)";
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return Fail(std::string(kWhy));
  const std::string_view scheme = url.substr(0, schemeEnd);
  if (base::EqualFoldAscii(scheme, "https")) return {};
  if (!base::EqualFoldAscii(scheme, "http")) return Fail(std::string(kWhy));
  std::string_view authority = url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']') + 1);  // no "]": empty, refused
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
  }
  if (LoopbackHost(host)) return {};
  return Fail(std::string(kWhy));
}

// Every address of the settings, whether the file or the build gave it.
Result<void> CheckAddresses(OperatorSettings& s) {
  for (const OperatorMembers& op : MembersOf(s)) {
    for (const Member& m : op.members) {
      if (!m.address) continue;
      if (auto ok = CheckAddress(*m.field); !ok) {
        return Wrap(base::Sprintf("member %q", op.key),
                    base::MemberError(m.key, ok.error().Message()));
      }
    }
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
  for (const OperatorMembers& op : MembersOf(s)) {
    if (auto ok = ReadOperator(root, op); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = CheckAddresses(s); !ok) return std::unexpected(ok.error());
  return s;
}

Result<OperatorSettings> LoadOperatorSettings(const std::filesystem::path& configDir,
                                              const SettingsLimits& limits) {
  const std::filesystem::path path = configDir / kOperatorSettingsFile;
  auto fail = [&](const Error& e) {
    return Wrap(base::Sprintf("mobile operator settings %s", path.string()), e);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    OperatorSettings s = BuildOperatorSettings();
    if (auto ok = CheckAddresses(s); !ok) return Wrap("mobile operator build settings", ok.error());
    return s;
  }
  auto text = base::ReadFileLimited(path, limits.json.maxBytes);
  if (!text) return fail(text.error());
  auto parsed = ParseOperatorSettings(*text, limits);
  if (!parsed) return fail(parsed.error());
  return parsed;
}

}  // namespace orvane::mobile
