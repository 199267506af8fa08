#pragma once
// The installation's machine identifier and the rollout bucket derived from it.
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::updater {

// Where the identifier is kept: orvane_machine_id directly in the user's configuration folder
// ($XDG_CONFIG_HOME when set and absolute; else $HOME/.config; "." when $XDG_CONFIG_HOME is
// relative or neither variable is set).
std::filesystem::path MachineIDPath();

// The content of the identifier file, unchanged, when it is not empty. Otherwise a new one,
// "<host name>-<32 lower-case hex digits>" (host "unknown" when it cannot be read), written
// there with mode 0600 and no line end; the configuration folder is created (0700) when it is
// missing, and a failed write is ignored. Error: "failed to generate machine ID: %w".
Result<std::string> GetMachineID();

// The host name, "unknown" when it cannot be read.
std::string HostName();

// (SHA-256 of the identifier: its first two bytes as a big-endian number) modulo 100.
int CalculateRolloutBucket(std::string_view machineId);

}  // namespace orvane::updater
