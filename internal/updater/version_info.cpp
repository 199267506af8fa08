#include "internal/updater/version_info.h"

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/updater/json_read.h"

namespace orvane::updater {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// version.json is written by this program; the limits only keep a damaged or foreign file
// from costing much.
constexpr JsonLimits kVersionFileLimits{
    .maxBytes = 1 << 20, .maxDepth = 4, .replaceInvalidUtf8 = true};

// The time points of this program count nanoseconds in 64 bits, which covers the years
// 1678 to 2261; a date outside would overflow silently.
bool YearInRange(std::string_view text) {
  if (text.size() < 4) return true;  // the parser reports the malformed text
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return true;
    year = year * 10 + (text[i] - '0');
  }
  return year >= 1678 && year <= 2261;
}

Result<std::string> GetString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(base::Sprintf("%s: expected a text", key));
  return it->get<std::string>();
}

Result<int64_t> GetInt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(base::Sprintf("%s: number out of range", key));
    }
    return it->get<int64_t>();
  }
  return Fail(base::Sprintf("%s: expected a whole number", key));
}

Result<std::optional<base::TimePoint>> GetTime(const nlohmann::json& obj, const char* key) {
  auto text = GetString(obj, key);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<base::TimePoint>();
  }
  auto t = ParseRecordTime(*text);
  if (!t) return Wrap(key, t.error());
  return t;
}

// The text a date-time was read from while it still holds that instant, else the time
// written anew.
std::string TimeAsRead(const std::optional<base::TimePoint>& t, const std::string& text) {
  if (!text.empty()) {
    auto read = ParseRecordTime(text);
    if (read && *read == t) return text;
  }
  return FormatRecordTime(t);
}

}  // namespace

std::string FormatRecordTime(std::optional<base::TimePoint> t) {
  if (!t) return std::string(kZeroTime);
  return base::FormatRFC3339Nano(*t);
}

Result<std::optional<base::TimePoint>> ParseRecordTime(std::string_view text) {
  // The unset time in any spelling of a zero offset.
  if (text.starts_with("0001-01-01T00:00:00")) {
    std::string_view rest = text.substr(19);
    if (rest == "Z" || rest == "z" || rest == "+00:00" || rest == "-00:00") {
      return std::optional<base::TimePoint>();
    }
  }
  if (!YearInRange(text)) {
    return Fail(base::Sprintf("parsing time %q: year out of range", text));
  }
  auto t = base::ParseRFC3339(text);
  if (!t) return std::unexpected(t.error());
  return std::optional<base::TimePoint>(*t);
}

std::string EncodeLocalVersion(const LocalVersionInfo& info) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  w.Member("version", info.version);
  w.MemberInt("build", info.build);
  w.Member("installed_at", TimeAsRead(info.installedAt, info.asRead.installedAt));
  w.MemberInt("config_schema_version", info.configSchemaVersion);
  w.Member("last_update_check", TimeAsRead(info.lastUpdateCheck, info.asRead.lastUpdateCheck));
  if (!info.failedVersions.empty()) {
    w.Key("failed_versions").BeginArray();
    for (const auto& v : info.failedVersions) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<LocalVersionInfo> ParseLocalVersion(std::string_view json) {
  auto parsed = ParseJson(json, kVersionFileLimits);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& obj = *parsed;
  if (!obj.is_object()) return Fail("version record: expected a JSON object");

  LocalVersionInfo info;
  auto version = GetString(obj, "version");
  if (!version) return std::unexpected(version.error());
  info.version = std::move(*version);
  auto build = GetInt(obj, "build");
  if (!build) return std::unexpected(build.error());
  info.build = *build;
  auto installed = GetTime(obj, "installed_at");
  if (!installed) return std::unexpected(installed.error());
  info.installedAt = *installed;
  if (info.installedAt) info.asRead.installedAt = obj.at("installed_at").get<std::string>();
  auto schema = GetInt(obj, "config_schema_version");
  if (!schema) return std::unexpected(schema.error());
  info.configSchemaVersion = *schema;
  auto checked = GetTime(obj, "last_update_check");
  if (!checked) return std::unexpected(checked.error());
  info.lastUpdateCheck = *checked;
  if (info.lastUpdateCheck) {
    info.asRead.lastUpdateCheck = obj.at("last_update_check").get<std::string>();
  }
  if (auto it = obj.find("failed_versions"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("failed_versions: expected a list of texts");
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail("failed_versions: expected a list of texts");
      info.failedVersions.push_back(v.get<std::string>());
    }
  }
  return info;
}

}  // namespace orvane::updater
