/*
 * Brings the settings file up to a target schema version. Migrate loads and parses the file, reads
 * config_version, applies each registered step whose ends fit between that version and the target,
 * stamps the target version, fills in top-level keys missing from the defaults file, and writes
 * the result back atomically as indented JSON with sorted keys. A missing settings file is instead
 * built from the defaults, or from nothing, carrying the target version, and a file already at or
 * above the target is left untouched. The migrator holds only paths, steps and a borrowed FileOps,
 * and rereads both files on each call.
 */
#include "internal/updater/migrator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"

namespace orvane::updater {
namespace {

constexpr const char* kVersionKey = "config_version";

// Settings files are written by people and by releases; these bounds are far above any real
// one and keep a hostile file from exhausting memory or the stack.
constexpr base::JsonLimits kConfigLimits{
    .maxBytes = 16 << 20, .maxDepth = 64, .replaceInvalidUtf8 = true};

// Fails when the text is not a JSON object or goes past kConfigLimits; otherwise it copies the
// top-level members into the map.
Result<ConfigMap> ParseObject(std::string_view text) {
  auto parsed = base::ParseJsonObject(text, kConfigLimits);
  if (!parsed) return std::unexpected(parsed.error());
  ConfigMap map;
  for (auto& [key, value] : parsed->items()) map[key] = value;
  return map;
}

// config_version as a schema version: a number counts with its fraction cut off, anything
// else (absent, text, null) as 1.
int64_t CurrentVersion(const ConfigMap& config) {
  auto it = config.find(kVersionKey);
  // A string such as "3" is not a number, so it counts as version 1 and the file gets migrated.
  if (it == config.end() || !it->second.is_number()) return 1;
  if (it->second.is_number_integer()) return it->second.get<int64_t>();
  // Truncation turns 2.9 into 2 and -0.5 into 0. Values beyond the int64_t range are clamped
  // first, because converting such a double is undefined.
  double d = std::trunc(it->second.get<double>());
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Numbers are written back as the doubles they are read as, in their shortest form.
void WriteValue(base::JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.BeginObject();
      // nlohmann's objects are std::map<std::string, ...>: keys in ascending byte order.
      for (const auto& [key, member] : v.items()) {
        w.Key(key);
        WriteValue(w, member);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& element : v) WriteValue(w, element);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    default:  // null; binary and discarded values never come from the parser
      w.Null();
      break;
  }
}

// True only when stat fails with ENOENT. A permission error gives false, so Migrate reports the
// load failure rather than overwriting the file from the defaults.
bool Missing(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The flush makes the warning appear before any later output.
void PrintStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::vector<ConfigMigration> getDefaultMigrations() {
  return {
      ConfigMigration{.fromVersion = 1,
                      .toVersion = 2,
                      .migrate =
                          [](ConfigMap config) {
                            // Migrate overwrites config_version with the target anyway, so this
                            // only matters to a caller that runs the step on its own.
                            if (!config.contains(kVersionKey)) config[kVersionKey] = 2;
                            return config;
                          }},
  };
}

// ops is kept as a pointer, so it must outlive the migrator.
ConfigMigrator::ConfigMigrator(std::vector<ConfigMigration> steps, std::filesystem::path configPath,
                               std::filesystem::path defaultsPath, base::FileOps& ops)
    : steps_(std::move(steps)),
      configPath_(std::move(configPath)),
      defaultsPath_(std::move(defaultsPath)),
      ops_(&ops) {}

Result<void> ConfigMigrator::Migrate(int64_t target) const {
  auto loaded = loadConfig();
  if (!loaded) {
    if (Missing(configPath_)) return createFromDefault(target);
    return Wrap("failed to load config", loaded.error());
  }
  ConfigMap config = std::move(*loaded);
  const int64_t current = CurrentVersion(config);
  if (current >= target) return {};  // never downgrade, never rewrite a current file

  // Steps run in vector order, and only their ends are checked, not chained from one to the next.
  // For example, with current 1 and target 3, steps 1→2 and 2→3 both run; a step 0→2 does not.
  for (const auto& step : steps_) {
    if (step.fromVersion >= current && step.toVersion <= target && step.migrate) {
      config = step.migrate(std::move(config));
    }
  }
  // The version is set before the merge so that the defaults cannot supply it.
  config[kVersionKey] = target;
  // A missing or broken defaults file only produces a warning; the migrated settings are still
  // saved.
  if (auto merged = mergeWithDefaults(config, target); !merged) {
    PrintStdout(base::Sprintf("Warning: couldn't merge with defaults: %v\n", merged.error()));
  }
  return saveConfig(config);
}

Result<ConfigMap> ConfigMigrator::loadConfig() const {
  auto text = base::ReadFile(configPath_);
  if (!text) return std::unexpected(text.error());
  auto map = ParseObject(*text);
  if (!map) return Wrap("failed to parse config", map.error());
  return map;
}

Result<void> ConfigMigrator::saveConfig(const ConfigMap& config) const {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  for (const auto& [key, value] : config) {  // std::map: ascending byte order
    w.Key(key);
    WriteValue(w, value);
  }
  w.EndObject();
  auto out = base::AtomicFile::Create(configPath_,
                                      {.mode = 0644, .tempPath = temporaryPath(), .ops = ops_});
  if (!out) return std::unexpected(out.error());
  // A failed Write returns without calling Commit.
  if (auto r = out->Write(w.str()); !r) return r;
  return out->Commit();
}

Result<ConfigMap> ConfigMigrator::loadDefaults() const {
  auto text = base::ReadFile(defaultsPath_);
  if (!text) return std::unexpected(text.error());
  auto map = ParseObject(*text);
  if (!map) return Wrap("failed to parse defaults", map.error());
  return map;
}

Result<void> ConfigMigrator::createFromDefault(int64_t target) const {
  ConfigMap config;
  // When the defaults are missing or unparsable, the new file holds only config_version.
  if (auto defaults = loadDefaults(); defaults) config = std::move(*defaults);
  config[kVersionKey] = target;
  return saveConfig(config);
}

Result<void> ConfigMigrator::mergeWithDefaults(ConfigMap& config, int64_t target) const {
  auto defaults = loadDefaults();
  if (!defaults) return std::unexpected(defaults.error());
  // Top level only: a key the file has keeps its value, null and nested objects included.
  for (auto& [key, value] : *defaults) config.try_emplace(key, std::move(value));
  config[kVersionKey] = target;
  return {};
}

ConfigMigrator NewConfigMigrator(const std::filesystem::path& executableDir, base::FileOps& ops) {
  std::filesystem::path dir = executableDir;
  // If ExecutableDir also fails, dir stays empty and both paths are relative to the working
  // directory.
  if (dir.empty()) {
    if (auto exe = base::ExecutableDir(); exe) dir = *exe;
  }
  return ConfigMigrator(getDefaultMigrations(), dir / "config.json", dir / "config.default.json",
                        ops);
}

}  // namespace orvane::updater
