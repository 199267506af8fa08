#include "internal/updater/version_info.h"

#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"

namespace orvane::updater {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// version.json is written by this program; the limits only keep a damaged or foreign file
// from costing much.
constexpr base::JsonLimits kVersionFileLimits{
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
  auto parsed = base::ParseJsonObject(json, kVersionFileLimits);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& obj = *parsed;

  LocalVersionInfo info;
  std::optional<std::vector<std::string>> failed;
  for (auto r :
       {base::ReadText(obj, "version", info.version), base::ReadInt(obj, "build", info.build),
        base::ReadTime(obj, "installed_at", info.installedAt, ParseRecordTime,
                       &info.asRead.installedAt),
        base::ReadInt(obj, "config_schema_version", info.configSchemaVersion),
        base::ReadTime(obj, "last_update_check", info.lastUpdateCheck, ParseRecordTime,
                       &info.asRead.lastUpdateCheck),
        base::ReadTextList(obj, "failed_versions", failed)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (failed) info.failedVersions = std::move(*failed);
  // The unset instant is always written in one spelling.
  if (!info.installedAt) info.asRead.installedAt.clear();
  if (!info.lastUpdateCheck) info.asRead.lastUpdateCheck.clear();
  return info;
}

}  // namespace orvane::updater
