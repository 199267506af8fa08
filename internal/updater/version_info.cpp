#include "internal/updater/version_info.h"

#include <nlohmann/json.hpp>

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

// Collects the top-level members of version.json that have their type, as a SAX parser meets
// them; whatever stops the parse (a cut, a byte that is not JSON) ends the collection there.
// A number has no delimiter of its own: the parser delivers one that ends where the text
// ends, so "build": 1234 cut after 12 arrives as 12. A number member therefore counts only
// once the token after it was read (the next member's key, or the object's end); a text, which
// ends with its closing quote, counts as it comes.
class Salvager : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Salvager(LocalVersionInfo& info) : info_(info) {}

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return v <= static_cast<number_unsigned_t>(INT64_MAX) ? Integer(static_cast<int64_t>(v))
                                                          : Value();
  }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t& v) override {
    if (depth_ == 2 && inFailedList_) {
      info_.failedVersions.push_back(v);
    } else if (depth_ == 1 && key_ == "version") {
      info_.version = v;
    } else if (depth_ == 1 && (key_ == "installed_at" || key_ == "last_update_check")) {
      if (auto t = ParseRecordTime(v)) {
        (key_ == "installed_at" ? info_.installedAt : info_.lastUpdateCheck) = *t;
      }
    }
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      Commit();
      key_ = k;
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 1) Commit();
    --depth_;
    return Value();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) inFailedList_ = key_ == "failed_versions";
    return ++depth_ <= kMaxDepth;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) inFailedList_ = false;
    return Value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr int kMaxDepth = 4;
  // A value ends the member it belongs to.
  bool Value() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool Integer(int64_t v) {
    if (depth_ == 1 && key_ == "build") pending_ = {&info_.build, v};
    if (depth_ == 1 && key_ == "config_schema_version") {
      pending_ = {&info_.configSchemaVersion, v};
    }
    return Value();
  }
  // The number member read last is whole: the token after it came.
  void Commit() {
    if (pending_.member != nullptr) *pending_.member = pending_.value;
    pending_ = {};
  }

  LocalVersionInfo& info_;
  int depth_ = 0;
  std::string key_;
  bool inFailedList_ = false;
  struct {
    int64_t* member = nullptr;
    int64_t value = 0;
  } pending_;
};

}  // namespace

LocalVersionInfo SalvageLocalVersion(std::string_view text) {
  LocalVersionInfo info;
  Salvager sax(info);
  const std::string_view bounded = text.substr(0, kVersionFileLimits.maxBytes);
  try {
    (void)nlohmann::json::sax_parse(bounded.begin(), bounded.end(), &sax);
  } catch (const std::exception&) {
    // What was collected before the parser gave up stays.
  }
  return info;
}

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
