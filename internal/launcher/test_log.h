#pragma once
// Reading the launcher's log in its tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace orvane::launcher::testlog {

// The lines of appDir's logs/launcher.log as "LEVEL: message" (none when there is no log),
// each checked against the line format.
inline std::vector<std::string> Lines(const std::filesystem::path& appDir) {
  std::vector<std::string> lines;
  const auto path = appDir / "logs" / "launcher.log";
  if (!std::filesystem::exists(path)) return lines;
  const auto text = orvane::testing::ReadTestFile(path);
  static const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ((INFO|ERROR): .*))");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "log line without line end";
    if (end == std::string::npos) break;
    std::smatch m;
    std::string l = text.substr(pos, end - pos);
    if (std::regex_match(l, m, line)) {
      lines.push_back(m[1]);
    } else {
      ADD_FAILURE() << "malformed log line: " << l;
    }
    pos = end + 1;
  }
  return lines;
}

}  // namespace orvane::launcher::testlog
