/*
 * Reads and writes the release manifest's JSON, parses version text, and builds the bytes that a
 * signature covers. ParseManifest reads the top-level members through base readers, then reads the
 * files map through ReadFileInfo and then the changelog map. EncodeManifest writes the members in
 * a fixed order, using WriteFiles and WriteChangelog for the two optional maps. SignedBytes is
 * EncodeManifest over a copy with no signature, so any change to that order or to how a member is
 * written changes every signed byte string. ParseVersion runs VersionScanner twice: first for the
 * form with a build, then for the form without one.
 */
#include "internal/manifest/manifest.h"

#include <limits>

#include "internal/base/format.h"

namespace orvane::manifest {
namespace {

using nlohmann::json;

// A null entry gives an all-empty FileInfo with size 0. Otherwise url, sha256 and size are all
// read before any check, and the first failure in that order is reported under a files["name"]
// prefix.
Result<FileInfo> ReadFileInfo(const std::string& name, const json& value) {
  FileInfo info;
  if (value.is_null()) return info;
  if (!value.is_object()) return Fail(base::Sprintf("files[%q]: expected an object", name));
  for (auto r :
       {base::ReadText(value, "url", info.url), base::ReadText(value, "sha256", info.sha256),
        base::ReadInt(value, "size", info.size)}) {
    if (!r) return Wrap(base::Sprintf("files[%q]", name), r.error());
  }
  return info;
}

// Absent files are written as null and an empty map as {}, so the two give different signed bytes.
// Entries come out in std::map key order, each with all three members even when they are empty.
void WriteFiles(base::JsonWriter& w, const std::optional<FileMap>& files) {
  w.Key("files");
  if (!files) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [name, info] : *files) {
    w.Key(name).BeginObject();
    w.Member("url", info.url).Member("sha256", info.sha256).MemberInt("size", info.size);
    w.EndObject();
  }
  w.EndObject();
}

void WriteChangelog(base::JsonWriter& w, const std::optional<Changelog>& changelog) {
  w.Key("changelog");
  if (!changelog) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, text] : *changelog) w.Member(key, text);
  w.EndObject();
}

// A reader of the "%d.%d.%d+%d" scan: each number may follow blanks (not a line break) and
// carry one sign; literal characters must match exactly.
class VersionScanner {
 public:
  explicit VersionScanner(std::string_view s) : s_(s) {}

  // Skips blanks, takes one optional sign, then needs at least one decimal digit. When no digit
  // follows, pos_ goes back to before the sign.
  bool Int(int64_t& out) {
    if (!SkipSpace()) return false;
    size_t start = pos_;
    bool negative = false;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      negative = s_[pos_] == '-';
      ++pos_;
    }
    size_t digits = pos_;
    // Accumulate as a negative number, so that the most negative value fits too.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      int d = s_[pos_] - '0';
      // Keeps value*10-d from passing the minimum. For the last digit of -9223372036854775808,
      // value is -922337203685477580 and (kMin+8)/10 equals it, so the step lands exactly on kMin;
      // a last digit of 9 fails.
      if (value < (kMin + d) / 10) return false;  // out of range
      value = value * 10 - d;
      ++pos_;
    }
    if (pos_ == digits) {
      pos_ = start;
      return false;
    }
    if (!negative) {
      // A positive 9223372036854775808 accumulates to kMin, which has no positive counterpart, so
      // it is out of range.
      if (value == kMin) return false;
      value = -value;
    }
    out = value;
    return true;
  }

  // No blanks are skipped before a literal, which is why "1 .2.3" fails.
  bool Literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

 private:
  // White space as the scanner sees it: U+0009..U+000D but the line feed, U+0020, U+0085,
  // U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. A line feed (or
  // CR LF) where a number is expected ends the scan.
  bool SkipSpace() {
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      // A lone CR is skipped as a blank below, but CR LF stops the scan like LF does.
      if (c == '\n') return false;
      if (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') return false;
      if ((c >= 0x09 && c <= 0x0d) || c == ' ') {
        ++pos_;
        continue;
      }
      size_t len = UnicodeSpaceLength();
      if (len == 0) return true;
      pos_ += len;
    }
    // Running out of input returns true; Int then finds no digits and fails.
    return true;
  }

  // Returns the byte length of one of the UTF-8 blanks listed above starting at pos_, or 0. at()
  // yields 0 past the end, so a sequence cut short never matches.
  size_t UnicodeSpaceLength() const {
    auto at = [&](size_t k) {
      return pos_ + k < s_.size() ? static_cast<unsigned char>(s_[pos_ + k]) : 0u;
    };
    unsigned c0 = at(0), c1 = at(1), c2 = at(2);
    if (c0 == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80 &&
        ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string Version::String() const { return base::Sprintf("%d.%d.%d", major, minor, patch); }

std::string Version::FullString() const {
  return base::Sprintf("%d.%d.%d+%d", major, minor, patch, build);
}

// Lexicographic over the four parts as signed values: {1,-1,0,0} is below {1,0,0,0}.
int Version::Compare(const Version& other) const {
  const int64_t mine[] = {major, minor, patch, build};
  const int64_t theirs[] = {other.major, other.minor, other.patch, other.build};
  for (int i = 0; i < 4; ++i) {
    if (mine[i] > theirs[i]) return 1;
    if (mine[i] < theirs[i]) return -1;
  }
  return 0;
}

Result<Version> ParseVersion(std::string_view text) {
  Version v;
  {
    VersionScanner s(text);
    // Any failure here, including a missing, non-numeric or overflowing build, falls through to
    // the second scan: "1.2.3+9223372036854775808" gives 1.2.3 with build 0.
    if (s.Int(v.major) && s.Literal('.') && s.Int(v.minor) && s.Literal('.') && s.Int(v.patch) &&
        s.Literal('+') && s.Int(v.build)) {
      return v;
    }
  }
  // The second scan starts from zero, so the result holds only what that scan reads, and build
  // stays 0.
  v = Version{};
  VersionScanner s(text);
  if (s.Int(v.major) && s.Literal('.') && s.Int(v.minor) && s.Literal('.') && s.Int(v.patch)) {
    return v;
  }
  return Fail(base::Sprintf("invalid version format: %s", text));
}

// A parse error passes through unchanged. On success the build member replaces any "+build" in the
// text.
Result<Version> Manifest::GetVersion() const {
  auto v = ParseVersion(version);
  if (!v) return v;
  v->build = build;
  return v;
}

// Only a build of zero counts as missing, so a negative build passes. files must be present and
// non-empty.
bool Manifest::IsValid() const {
  return !version.empty() && build != 0 && files && !files->empty() && timestamp != 0 &&
         !nonce.empty() && !signature.empty();
}

Result<base::TimePoint> Manifest::GetReleaseDate() const { return base::ParseRFC3339(releaseDate); }

// All the scalar reads run before any result is checked, and the error returned is the first
// failure in this list's order, not in the document's order.
Result<Manifest> ParseManifest(std::string_view text, const ManifestLimits& limits) {
  auto parsed = base::ParseJsonObject(text, limits.json);
  if (!parsed) return std::unexpected(parsed.error());
  const json& root = *parsed;

  Manifest m;
  for (auto r :
       {base::ReadText(root, "version", m.version), base::ReadInt(root, "build", m.build),
        base::ReadText(root, "release_date", m.releaseDate),
        base::ReadText(root, "min_launcher_version", m.minLauncherVersion),
        base::ReadInt(root, "rollout_percentage", m.rolloutPercentage),
        base::ReadInt(root, "config_schema_version", m.configSchemaVersion),
        base::ReadInt(root, "timestamp", m.timestamp), base::ReadText(root, "nonce", m.nonce),
        base::ReadText(root, "signature", m.signature)}) {
    if (!r) return std::unexpected(r.error());
  }

  // files stays absent when the member is missing or null. Any bad entry fails the whole parse.
  auto files = base::ReadObject(root, "files");
  if (!files) return std::unexpected(files.error());
  if (*files) {
    FileMap map;
    for (const auto& [name, value] : (*files)->items()) {
      auto info = ReadFileInfo(name, value);
      if (!info) return std::unexpected(info.error());
      map.emplace(name, std::move(*info));
    }
    m.files = std::move(map);
  }
  auto changelog = base::ReadObject(root, "changelog");
  if (!changelog) return std::unexpected(changelog.error());
  if (*changelog) {
    Changelog notes;
    for (const auto& [key, value] : (*changelog)->items()) {
      // A null entry is kept as empty text; any other value that is not a string fails.
      if (value.is_null()) {
        notes.emplace(key, std::string());
      } else if (value.is_string()) {
        notes.emplace(key, value.get<std::string>());
      } else {
        return Fail(base::Sprintf("changelog[%q]: expected a text", key));
      }
    }
    m.changelog = std::move(notes);
  }
  return m;
}

std::string EncodeManifest(const Manifest& m, base::JsonWriter::Layout layout) {
  base::JsonWriter w(layout);
  w.BeginObject();
  w.Member("version", m.version);
  w.MemberInt("build", m.build);
  w.Member("release_date", m.releaseDate);
  w.Member("min_launcher_version", m.minLauncherVersion);
  w.MemberInt("rollout_percentage", m.rolloutPercentage);
  WriteFiles(w, m.files);
  WriteChangelog(w, m.changelog);
  w.MemberInt("config_schema_version", m.configSchemaVersion);
  w.MemberInt("timestamp", m.timestamp);
  w.Member("nonce", m.nonce);
  w.Member("signature", m.signature);
  w.EndObject();
  return w.Take();
}

// Both paths give the same bytes as encoding the manifest with signature "". The copy is made only
// when there is a signature to clear.
Result<std::string> SignedBytes(const Manifest& manifest) {
  if (manifest.signature.empty()) return EncodeManifest(manifest);
  Manifest copy = manifest;
  copy.signature.clear();
  return EncodeManifest(copy);
}

}  // namespace orvane::manifest
