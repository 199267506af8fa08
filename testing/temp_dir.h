#pragma once
// Test helpers: a temporary folder removed at the end of the test, and environment variables
// set or unset for the scope of a test.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

class TempDir {
 public:
  TempDir();
  // In parent instead of the system's temporary folder.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) variables; restores the earlier values when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  ScopedEnv& Set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a file (creating parents), for fixtures.
void WriteTestFile(const std::filesystem::path& path, const std::string& content);
std::string ReadTestFile(const std::filesystem::path& path);

}  // namespace orvane::testing
