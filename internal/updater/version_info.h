#pragma once
// version.json: the installed version, written by the update run and read by the check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvane::updater {

// A date-time as these records keep it: RFC 3339 with the fraction of seconds to
// nanoseconds as needed and the local offset; unset is written 0001-01-01T00:00:00Z.
std::string FormatRecordTime(std::optional<base::TimePoint> t);
Result<std::optional<base::TimePoint>> ParseRecordTime(std::string_view text);

struct LocalVersionInfo {
  std::string version;                             // "version"
  int64_t build = 0;                               // "build"
  std::optional<base::TimePoint> installedAt;      // "installed_at"
  int64_t configSchemaVersion = 0;                 // "config_schema_version"
  std::optional<base::TimePoint> lastUpdateCheck;  // "last_update_check"
  std::vector<std::string> failedVersions;         // "failed_versions", left out when empty

  // The date-times' texts as ParseLocalVersion read them. A date-time still holding the
  // instant it was read with is written back in that text, so a record read and saved again
  // keeps its members as they were (an installer's "Z" stays "Z" on a machine in +03:00).
  struct {
    std::string installedAt, lastUpdateCheck;
  } asRead;
};

// JSON indented by two spaces, members in the order above, no line end at the end.
std::string EncodeLocalVersion(const LocalVersionInfo& info);
// Unknown members are ignored; a member of the wrong type is an error.
Result<LocalVersionInfo> ParseLocalVersion(std::string_view json);

// What a version.json that does not parse still holds: the members of the top-level object,
// each taken when it has its type, up to the point where the text ends or stops being JSON
// (a file cut off keeps what came before the cut; one whose "version" is not a text keeps its
// build and failed list). A number member counts only once the token after it was read, so a
// cut inside a number never gives a value the file did not hold. Members not found stay empty
// or zero; a "version" member that is not a text leaves version empty.
LocalVersionInfo SalvageLocalVersion(std::string_view text);

}  // namespace orvane::updater
