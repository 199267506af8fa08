/*
 * Tests ConfigDir and LogDir against a table of HOME, XDG_CONFIG_HOME and XDG_DATA_HOME settings.
 * A second test checks that DriversDir prefers the drivers folder beside the test executable. The
 * fallback folders depend on where the test binary runs, so expected paths that begin with "<exe>"
 * are expanded to that folder at run time.
 */
#include "internal/appdata/appdata.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/temp_dir.h"

namespace orvane::appdata {
namespace {

using orvane::testing::ScopedEnv;

struct FolderCase {
  const char* name;
  std::optional<std::string> home, xdgConfig, xdgData;
  std::string configDir, logDir;  // "<exe>" stands for the executable's folder
};

class FolderRules : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderRules, FollowTheEnvironment) {
  const FolderCase& c = GetParam();
  ScopedEnv env;
  env.Set("HOME", c.home).Set("XDG_CONFIG_HOME", c.xdgConfig).Set("XDG_DATA_HOME", c.xdgData);
  std::string exe = base::ExecutableDir()->string();
  // Only a leading "<exe>" is replaced; substr(5) drops exactly its five characters, so
  // "<exe>/Orvane/logs" becomes the executable's folder followed by "/Orvane/logs".
  auto expand = [&](std::string s) {
    if (s.starts_with("<exe>")) s = exe + s.substr(5);
    return std::filesystem::path(s);
  };
  EXPECT_EQ(ConfigDir(), expand(c.configDir));
  EXPECT_EQ(LogDir(), expand(c.logDir));
}

// In NoHome and EmptyHome the expected ConfigDir is the executable's folder itself, with no Orvane
// under it, while LogDir still appends Orvane/logs.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderRules,
    ::testing::Values(
        FolderCase{"HomeOnly", "/home/ay", std::nullopt, std::nullopt, "/home/ay/.config/Orvane",
                   "/home/ay/.local/share/Orvane/logs"},
        FolderCase{"XdgSet", "/home/ay", "/cfg", "/data", "/cfg/Orvane", "/data/Orvane/logs"},
        FolderCase{"XdgEmpty", "/home/ay", "", "", "/home/ay/.config/Orvane",
                   "/home/ay/.local/share/Orvane/logs"},
        FolderCase{"NoHome", std::nullopt, std::nullopt, std::nullopt, "<exe>",
                   "<exe>/Orvane/logs"},
        FolderCase{"EmptyHome", "", std::nullopt, std::nullopt, "<exe>", "<exe>/Orvane/logs"},
        FolderCase{"NoHomeButXdg", std::nullopt, "/cfg", "/data", "/cfg/Orvane",
                   "/data/Orvane/logs"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriversDir, PrefersTheFolderBesideTheExecutable) {
  std::filesystem::path beside = *base::ExecutableDir() / "drivers";
  std::error_code ec;
  bool existed = std::filesystem::exists(beside, ec);
  // The folder is created only when absent and is removed afterwards only if this test made it, so
  // a drivers folder that was already there is left in place.
  if (!existed) std::filesystem::create_directory(beside);
  EXPECT_EQ(DriversDir(), beside);
  if (!existed) std::filesystem::remove(beside);
  // This expectation runs only where /usr/lib/orvane is absent, since that folder would otherwise
  // come before /usr/local/lib.
  if (!std::filesystem::exists("/usr/lib/orvane")) {
    EXPECT_EQ(DriversDir(), "/usr/local/lib");
  }
}

}  // namespace
}  // namespace orvane::appdata
