#include "internal/updater/machine_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "internal/updater/hash.h"
#include "testing/temp_dir.h"

namespace orvane::updater {
namespace {

using testing::ReadTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTestFile;
using namespace std::chrono_literals;

std::string Host() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name[0] ? name : "unknown";
}

// Runs the body with the working directory moved to dir (each test runs in its own process
// under ctest; the directory is restored for runs of the whole binary).
template <class F>
void InDirectory(const std::filesystem::path& dir, F body) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(old);
}

void ExpectGenerated(const std::string& id, const std::filesystem::path& file) {
  EXPECT_TRUE(std::regex_match(
      id, std::regex(std::regex_replace(Host(), std::regex(R"([.^$|()\[\]{}*+?\\-])"), R"(\$&)") +
                     "-[0-9a-f]{32}")))
      << id;
  EXPECT_EQ(ReadTestFile(file), id);  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MachineID, PathFollowsTheConfigFolderRules) {
  TempDir dir;
  const struct {
    std::optional<std::string> xdg, home;
    std::filesystem::path want;
  } cases[] = {
      {dir.path().string(), "/home/x", dir.path() / "orvane_machine_id"},
      {"relative/dir", "/home/x", "./orvane_machine_id"},
      {"", "/home/x", "/home/x/.config/orvane_machine_id"},
      {std::nullopt, "/home/x", "/home/x/.config/orvane_machine_id"},
      {std::nullopt, "rel", "rel/.config/orvane_machine_id"},
      {std::nullopt, "", "./orvane_machine_id"},
      {std::nullopt, std::nullopt, "./orvane_machine_id"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", c.xdg).Set("HOME", c.home);
    EXPECT_EQ(MachineIDPath(), c.want)
        << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(MachineID, GeneratedOnceThenReadBack) {
  TempDir dir;
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", dir.path().string());
  auto id = GetMachineID();
  ASSERT_TRUE(id);
  ExpectGenerated(*id, dir / "orvane_machine_id");
  auto again = GetMachineID();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

TEST(MachineID, ForeignContentIsTakenAsItStandsAndEmptyIsReplaced) {
  TempDir dir;
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", dir.path().string());
  WriteTestFile(dir / "orvane_machine_id", "abc\n");
  auto id = GetMachineID();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "abc\n");
  WriteTestFile(dir / "orvane_machine_id", "");
  id = GetMachineID();
  ASSERT_TRUE(id);
  ExpectGenerated(*id, dir / "orvane_machine_id");
}

// A first run killed while it wrote the identifier leaves its temporary file in the
// configuration folder, which other programs share: a later start removes it once it has not
// changed for ten minutes (a younger one may be another launcher's write in flight), and
// nothing else there.
TEST(MachineID, ALeftoverTemporaryFileIsRemoved) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "identifier there" : "identifier missing");
    TempDir dir;
    ScopedEnv env;
    env.Set("XDG_CONFIG_HOME", dir.path().string());
    if (written) WriteTestFile(dir / "orvane_machine_id", "host-0123");
    const auto leftover = dir / ".orvane_machine_id.tmp0123456789abcdef";
    const auto inFlight = dir / ".orvane_machine_id.tmpfedcba9876543210";
    const auto foreign = dir / ".settings.json.tmp0123456789abcdef";
    for (const auto& p : {leftover, inFlight, foreign}) WriteTestFile(p, "x");
    for (const auto& p : {leftover, foreign}) {
      std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - 11min);
    }
    auto id = GetMachineID();
    ASSERT_TRUE(id);
    if (written) EXPECT_EQ(*id, "host-0123");
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(inFlight));
    EXPECT_TRUE(std::filesystem::exists(foreign));
  }
}

TEST(MachineID, HomeConfigFolderIsCreated) {
  TempDir dir;
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", std::nullopt).Set("HOME", dir.path().string());
  auto id = GetMachineID();
  ASSERT_TRUE(id);
  ExpectGenerated(*id, dir / ".config" / "orvane_machine_id");
}

TEST(MachineID, RelativeXdgOrNoHomeUsesTheWorkingDirectory) {
  for (int variant = 0; variant < 2; ++variant) {
    TempDir dir;
    ScopedEnv env;
    if (variant == 0) {
      env.Set("XDG_CONFIG_HOME", "not/absolute").Set("HOME", "/nonexistent-home");
    } else {
      env.Set("XDG_CONFIG_HOME", std::nullopt).Set("HOME", std::nullopt);
    }
    InDirectory(dir.path(), [&] {
      auto id = GetMachineID();
      ASSERT_TRUE(id);
      ExpectGenerated(*id, dir / "orvane_machine_id");
    });
  }
}

TEST(MachineID, UnwritableFolderStillGivesAnIdentifier) {
  TempDir dir;
  WriteTestFile(dir / "file", "x");  // a file where the folder should be
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", (dir / "file").string());
  auto a = GetMachineID();
  auto b = GetMachineID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // nothing could be kept, so each call draws anew
}

TEST(CalculateRolloutBucket, KnownValuesAndRange) {
  const std::pair<std::string, int> cases[] = {
      {"", 88},
      {"abc", 36},
      {"host-0123456789abcdef0123456789abcdef", 11},
      {"unknown-ffffffffffffffffffffffffffffffff", 8},
      {"T\xc3\xbcrk\xc3\xa7\x65", 79},
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(CalculateRolloutBucket(id), want) << id;
    // The same as the first four hex digits of the identifier's hash, modulo 100.
    EXPECT_EQ(CalculateRolloutBucket(id),
              std::stoi(HashBytes(std::string_view(id)).substr(0, 4), nullptr, 16) % 100);
  }
  for (int i = 0; i < 1000; ++i) {
    int b = CalculateRolloutBucket("machine-" + std::to_string(i));
    EXPECT_GE(b, 0);
    EXPECT_LT(b, 100);
  }
}

}  // namespace
}  // namespace orvane::updater
