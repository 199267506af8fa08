#pragma once
// Where the main program keeps its per-user files and finds the token makers' PKCS#11 modules.
// Plain functions: every call looks at the environment and the file system afresh, and none
// of them creates a folder.
#include <filesystem>
#include <optional>

namespace orvane::appdata {

// XDG_DATA_HOME when set and not empty; else $HOME/.local/share; none without a home
// directory.
std::optional<std::filesystem::path> UserDataHome();
// UserDataHome(); without one, the executable's folder.
std::filesystem::path XdgDataHome();
// TMPDIR when set and not empty; else /tmp.
std::filesystem::path TempDir();
// XdgDataHome()/Orvane/logs.
std::filesystem::path LogDir();
// $XDG_CONFIG_HOME/Orvane when set and not empty; else $HOME/.config/Orvane; without a home
// directory, the executable's folder itself.
std::filesystem::path ConfigDir();
// "drivers" beside the executable when such an entry exists; else /usr/lib/orvane when it
// exists; else /usr/local/lib.
std::filesystem::path DriversDir();
// The executable's folder; the working directory when the executable's path is unknown.
std::filesystem::path ExecutableDirOrWorkingDir();

}  // namespace orvane::appdata
