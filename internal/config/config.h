#pragma once
// The user's settings file config.json and its record. Plain functions without state: every
// load reads the file, every save rewrites it whole (atomically), nothing caches it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvane::config {

struct AppConfig {
  std::string RelayURL;         // relay_url: saved and loaded, read by no component
  std::string TimestampServer;  // timestamp_server: the GUI's test signatures
  std::string SignatureLevel;   // signature_level: "p4", "xlong", "pades" or "xades"
  bool AutoConnect = false;     // auto_connect: saved and loaded, read by no component
  std::string DefaultDriver;    // default_driver: "auto"/empty for every driver, else a file name
  std::string Language;         // language: "tr" or "en"
  std::string SelectedCertificate;  // selected_certificate: decimal serial number
  // allowed_remote_ips: null (nullopt) and an empty list both admit no remote address.
  std::optional<std::vector<std::string>> AllowedRemoteIPs;

  bool operator==(const AppConfig&) const = default;
};

// A new record holding the defaults.
AppConfig DefaultConfig();

// ConfigDir()/config.json; creates ConfigDir (mode 0755) first.
Result<std::filesystem::path> ConfigPath();

// Reads config.json. A missing file is created with the defaults, which are returned (a failed
// write only prints a warning). Keys the file lacks stay empty; unknown keys are ignored.
Result<AppConfig> LoadConfig();

// Replaces config.json (mode 0644) with the record, atomically.
Result<void> SaveConfig(const AppConfig& cfg);

// The file's bytes for a record: two-space indent, keys in field order, no final line break.
std::string EncodeConfig(const AppConfig& cfg);
// The record of a file's bytes; errors are the JSON reader's (base/json_read.h). Ill-formed
// UTF-8 is read as U+FFFD.
Result<AppConfig> DecodeConfig(std::string_view json);

}  // namespace orvane::config
