#pragma once
// The launcher program Orvane e-Imza: crash rollback, update, then the start of Orvane.Core
// from the launcher's own folder.
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/updater/updater.h"

namespace orvane::launcher {

namespace fs = std::filesystem;

// The built-in manifest URL (build setting ORVANE_DEFAULT_MANIFEST_URL).
std::string_view DefaultManifestURL();

// Plain text searches of launcher_config.json, as the installation writes it.
bool extractJSONBool(std::string_view bytes, std::string_view key);
std::string extractJSONValue(std::string_view bytes, std::string_view key);

// launcher_config.json in appDir.
bool isAutoUpdateDisabled(const fs::path& appDir);
std::string getManifestURL(const fs::path& appDir);

// Appends "[YYYY-MM-DD HH:MM:SS] LEVEL: message\n" to logs/launcher.log in appDir.
void writeLog(const fs::path& appDir, std::string_view level, std::string_view message);
// writeLog ERROR, then "Error: %s\n" on standard error.
void showError(const fs::path& appDir, std::string_view message);

// True when an argument after the program's name is exactly "--tray" or "-tray".
bool WantsTray(std::span<const std::string_view> args);

// The settings of the launcher's updater for an installation in appDir.
updater::UpdateConfig LauncherUpdateConfig(const fs::path& appDir, std::string manifestURL,
                                           std::string machineID);

// What a launcher run does while it holds the installation's update lock, each step logged:
// the recovery of an interrupted update or rollback, then (unless the recovery could not
// finish) the crash rollback, the update check and the update. Returns when they are done;
// the main program is not started.
void RecoverAndUpdate(const fs::path& appDir, updater::Updater& up);

// How long a launcher that finds another one updating or rolling back waits for the update
// lock before it starts the main program anyway: longer than the update window, since the
// installation and the progress monitor's waits follow the downloads.
inline constexpr std::chrono::milliseconds kUpdateLockWait = std::chrono::seconds(75);

// The steps of a launcher run before the start of the main program: with the installation's
// update lock (update/update.lock; a lock file beside it where the file system has no file
// locks, which the log names), RecoverAndUpdate; when another launcher holds it, a wait for it
// of at most lockWait, then the recovery and the crash rollback (no update) once it is let go,
// or nothing when it is not. A lock file that is not a small regular file is refused at once
// ("Update lock failed: refusing the lock file ..."), and then nothing is done either. The lock
// goes before the return. The file operations go through the updater's FileOps.
void UpdateUnderLock(const fs::path& appDir, updater::Updater& up,
                     std::chrono::milliseconds lockWait = kUpdateLockWait);

// The whole program; returns the process's exit status when it fails before the main
// program runs, and otherwise ends the process itself (status 0) two seconds after the main
// program's start. publicKey verifies manifests; lockWait bounds the wait for another
// launcher's update lock (the test build shortens it).
int Main(int argc, char** argv, BytesView publicKey,
         std::chrono::milliseconds lockWait = kUpdateLockWait);

}  // namespace orvane::launcher
