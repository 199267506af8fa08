#pragma once
// Migration of the config.json beside the programs to the schema version a release expects,
// with the top-level defaults of config.default.json added.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/file_ops.h"

namespace orvane::updater {

using ConfigMap = std::map<std::string, nlohmann::json>;

struct ConfigMigration {
  int64_t fromVersion = 0;
  int64_t toVersion = 0;
  std::function<ConfigMap(ConfigMap)> migrate;
};

// The built-in steps: 1 -> 2 sets config_version 2 when it is absent.
std::vector<ConfigMigration> getDefaultMigrations();

class ConfigMigrator {
 public:
  // config.json is written through ops, which must outlive the migrator.
  ConfigMigrator(std::vector<ConfigMigration> steps, std::filesystem::path configPath,
                 std::filesystem::path defaultsPath, base::FileOps& ops = base::SystemFileOps());

  Result<void> Migrate(int64_t target) const;
  Result<ConfigMap> loadConfig() const;
  Result<void> saveConfig(const ConfigMap& config) const;
  Result<ConfigMap> loadDefaults() const;
  Result<void> createFromDefault(int64_t target) const;
  Result<void> mergeWithDefaults(ConfigMap& config, int64_t target) const;

  const std::filesystem::path& configPath() const { return configPath_; }
  // "config.json.tmp": the temporary file through which saveConfig replaces config.json. A
  // name of the launcher's own, so that the clean-up can tell a killed migration's leftover
  // from a save of the main program in flight (those take fresh ".config.json.tmp<digits>").
  std::filesystem::path temporaryPath() const { return configPath_.string() + ".tmp"; }

 private:
  std::vector<ConfigMigration> steps_;
  std::filesystem::path configPath_;
  std::filesystem::path defaultsPath_;
  base::FileOps* ops_;
};

// Over config.json and config.default.json in executableDir (empty: the running
// executable's folder; relative names when that is unknown), with the built-in steps.
ConfigMigrator NewConfigMigrator(const std::filesystem::path& executableDir = {},
                                 base::FileOps& ops = base::SystemFileOps());

}  // namespace orvane::updater
