/*
 * Resolves the per-user data, config, log and temp folders and the driver folder. Each one tries
 * environment variables first, then paths under HOME, then the executable's folder or the working
 * directory. Every call reads the environment and the file system again. NonEmptyEnv treats an
 * empty variable like an unset one, so `XDG_CONFIG_HOME=""` falls through to HOME. None of these
 * functions creates a folder.
 */
#include "internal/appdata/appdata.h"

#include <optional>

#include "internal/base/files.h"

namespace orvane::appdata {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> NonEmptyEnv(const char* name) {
  auto v = base::Getenv(name);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

// The user's home directory is HOME; without it (or with it empty) there is none, and the
// callers fall back to the executable's folder.
std::optional<fs::path> HomeDir() { return NonEmptyEnv("HOME"); }

}  // namespace

fs::path ExecutableDirOrWorkingDir() {
  if (auto dir = base::ExecutableDir()) return *dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the working directory can't be read either, "." is returned, so a caller always gets some
  // path.
  return ec ? fs::path(".") : cwd;
}

std::optional<fs::path> UserDataHome() {
  if (auto v = NonEmptyEnv("XDG_DATA_HOME")) return *v;
  if (auto home = HomeDir()) return *home / ".local" / "share";
  return std::nullopt;
}

fs::path XdgDataHome() {
  if (auto dir = UserDataHome()) return *dir;
  return ExecutableDirOrWorkingDir();
}

fs::path TempDir() {
  if (auto v = NonEmptyEnv("TMPDIR")) return *v;
  return "/tmp";
}

fs::path LogDir() { return XdgDataHome() / "Orvane" / "logs"; }

fs::path ConfigDir() {
  if (auto v = NonEmptyEnv("XDG_CONFIG_HOME")) return *v / "Orvane";
  if (auto home = HomeDir()) return *home / ".config" / "Orvane";
  return ExecutableDirOrWorkingDir();
}

fs::path DriversDir() {
  std::error_code ec;
  fs::path beside = ExecutableDirOrWorkingDir() / "drivers";
  // symlink_status looks at the entry itself, so a dangling symlink named drivers still counts as
  // existing. An error reported through ec yields an unknown status, which exists() takes as
  // absent.
  if (fs::exists(fs::symlink_status(beside, ec))) return beside;
  if (fs::exists(fs::symlink_status("/usr/lib/orvane", ec))) return "/usr/lib/orvane";
  return "/usr/local/lib";
}

}  // namespace orvane::appdata
