#include "internal/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "orvane/build_settings.h"

namespace orvane::config {
namespace {

using nlohmann::json;

// Reads one member into a field, as the standard JSON decoding does: a missing member or a
// null leaves the field as it is, a value of another type is an error.
Result<void> ReadString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(base::Sprintf("json: cannot unmarshal %s into field %s of type string",
                              it->type_name(), key));
  }
  out = it->get<std::string>();
  return {};
}

Result<void> ReadBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) {
    return Fail(base::Sprintf("json: cannot unmarshal %s into field %s of type bool",
                              it->type_name(), key));
  }
  out = it->get<bool>();
  return {};
}

Result<void> ReadList(const json& obj, const char* key,
                      std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_array()) {
    return Fail(base::Sprintf("json: cannot unmarshal %s into field %s of type []string",
                              it->type_name(), key));
  }
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (v.is_null()) {
      list.emplace_back();
    } else if (v.is_string()) {
      list.push_back(v.get<std::string>());
    } else {
      return Fail(base::Sprintf("json: cannot unmarshal %s into field %s of type string",
                                v.type_name(), key));
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace

AppConfig DefaultConfig() {
  AppConfig c;
  c.RelayURL = "";
  c.TimestampServer = settings::kNationalTimestampURL;
  c.SignatureLevel = "p4";
  c.AutoConnect = true;
  c.DefaultDriver = "auto";
  c.Language = "tr";
  c.SelectedCertificate = "";
  c.AllowedRemoteIPs = std::nullopt;
  return c;
}

Result<std::filesystem::path> ConfigPath() {
  std::filesystem::path dir = appdata::ConfigDir();
  if (auto made = base::MakeDirs(dir, 0755); !made) {
    return Wrap("failed to create config directory", made.error());
  }
  return dir / "config.json";
}

std::string EncodeConfig(const AppConfig& cfg) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  w.Member("relay_url", cfg.RelayURL);
  w.Member("timestamp_server", cfg.TimestampServer);
  w.Member("signature_level", cfg.SignatureLevel);
  w.MemberBool("auto_connect", cfg.AutoConnect);
  w.Member("default_driver", cfg.DefaultDriver);
  w.Member("language", cfg.Language);
  w.Member("selected_certificate", cfg.SelectedCertificate);
  w.Key("allowed_remote_ips");
  if (cfg.AllowedRemoteIPs) {
    w.BeginArray();
    for (const auto& ip : *cfg.AllowedRemoteIPs) w.String(ip);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

Result<AppConfig> DecodeConfig(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Fail("unexpected end of JSON input");
    }
    // The reader's own message names the position of the fault.
    try {
      json unused = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
      std::string what = e.what();
      auto pos = what.find("] ");
      return Fail(pos == std::string::npos ? what : what.substr(pos + 2));
    }
    return Fail("invalid JSON");
  }
  AppConfig c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) {
    return Fail(
        base::Sprintf("json: cannot unmarshal %s into the settings record", doc.type_name()));
  }
  for (auto r :
       {ReadString(doc, "relay_url", c.RelayURL),
        ReadString(doc, "timestamp_server", c.TimestampServer),
        ReadString(doc, "signature_level", c.SignatureLevel),
        ReadBool(doc, "auto_connect", c.AutoConnect),
        ReadString(doc, "default_driver", c.DefaultDriver), ReadString(doc, "language", c.Language),
        ReadString(doc, "selected_certificate", c.SelectedCertificate),
        ReadList(doc, "allowed_remote_ips", c.AllowedRemoteIPs)}) {
    if (!r) return std::unexpected(r.error());
  }
  return c;
}

Result<AppConfig> LoadConfig() {
  auto path = ConfigPath();
  if (!path) return std::unexpected(path.error());

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    AppConfig defaults = DefaultConfig();
    // Create the file only if it is still missing: a file that another task wrote meanwhile
    // is never replaced by the defaults.
    auto created = base::CreateFileAtomic(*path, EncodeConfig(defaults), 0644);
    if (!created) {
      std::printf("Warning: Could not save default config: %s\n",
                  Error::Wrap("failed to write config file", created.error()).Message().c_str());
      std::fflush(stdout);
      return defaults;
    }
    if (*created) return defaults;
    // Someone else created it first: fall through and read theirs.
  }

  auto data = base::ReadFile(*path);
  if (!data) return Wrap("failed to read config file", data.error());
  auto cfg = DecodeConfig(*data);
  if (!cfg) return Wrap("failed to parse config", cfg.error());
  return cfg;
}

Result<void> SaveConfig(const AppConfig& cfg) {
  auto path = ConfigPath();
  if (!path) return std::unexpected(path.error());
  // Written to a temporary file and renamed, so a concurrent load never sees half a file.
  if (auto w = base::WriteFileAtomic(*path, EncodeConfig(cfg), 0644); !w) {
    return Wrap("failed to write config file", w.error());
  }
  return {};
}

}  // namespace orvane::config
