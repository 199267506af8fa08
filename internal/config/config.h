#pragma once
// The user's settings file config.json and its record. Every load reads the file, every save
// rewrites it whole (atomically), nothing caches it.
//
// Several writers share the file: the window's settings dialog and certificate panel, the local
// service's set-certificate route (both in this process, on different tasks), the user's own
// editor, and other releases of this program (a newer one, until a launcher rollback runs this
// one over its file). A writer therefore changes the file through UpdateConfig: it reads the
// file as it is on disk at that moment, changes only the keys it owns and writes the result,
// all under one lock of this process, so no writer undoes a key that another one saved
// meanwhile. Every member it does not own stays as the file wrote it, in its place, members
// this release does not know included (the record's reading ignores those).
//
// Only a missing file means the defaults: a file that is there but cannot be opened or read
// (refused, a failing disk, no descriptor left) fails every writer with the read's error and
// stays as it is.
//
// Thread-safety: every function may be called from any task.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_ops.h"

namespace orvane::config {

struct AppConfig {
  std::string RelayURL;         // relay_url: saved and loaded, read by no component
  std::string TimestampServer;  // timestamp_server: the GUI's test signatures
  std::string SignatureLevel;   // signature_level: "p4", "xlong", "pades" or "xades"
  bool AutoConnect = false;     // auto_connect: saved and loaded, read by no component
  std::string DefaultDriver;    // default_driver: "auto"/empty for every driver, else a file name
  std::string Language;         // language: "tr" or "en"
  std::string SelectedCertificate;  // selected_certificate: decimal serial number
  // allowed_remote_ips: null (nullopt) and an empty list both admit no remote address.
  std::optional<std::vector<std::string>> AllowedRemoteIPs;

  bool operator==(const AppConfig&) const = default;
};

// A new record holding the defaults.
AppConfig DefaultConfig();

// ConfigDir()/config.json; creates ConfigDir (mode 0755) first.
Result<std::filesystem::path> ConfigPath();

// Reads config.json. A missing file is created with the defaults, which are returned (a failed
// write only prints a warning). Keys the file lacks stay empty; unknown keys are ignored.
Result<AppConfig> LoadConfig();

// Writes the record to config.json (mode 0644), atomically, under the settings lock: every
// known key from the record, the members the record does not know kept as the file had them
// (also in a file whose known member has a value of the wrong type).
// Whole records are for a file's first contents and for tests; the program's writers use
// UpdateConfig. Fails with "failed to read config file: ..." for a file that cannot be read.
Result<void> SaveConfig(const AppConfig& cfg);

// Under the settings lock: the record as config.json holds it now, change applied to it, and the
// result written back, the members whose values the change leaves as they were kept as the
// file wrote them. A missing file is read as DefaultConfig; so is one that holds no JSON object
// (an ill-formed file), which the save replaces with the defaults plus the change, *loadError
// (when given) then holding why. A known member of the wrong type is read as its default, and
// logged ("config member not understood", with the member and why), *loadError then holding
// the first such member's error: it stays in the file as it stands unless the change sets it,
// and every other member is kept as ever. A file that cannot be read fails with
// "failed to read config file: ..." and is left as it is. Returns the record written; a failed
// save leaves the file as it was. Listeners (OnConfigSaved) are called after a successful save.
// change may be applied more than once (to a copy, to learn which members it sets): it sets
// members and does nothing else.
Result<AppConfig> UpdateConfig(const std::function<void(AppConfig&)>& change,
                               std::optional<Error>* loadError = nullptr);

// The record as config.json holds it now, without creating anything: an error when the file is
// missing, cannot be read or does not decode. For views that follow the file (the window's
// certificate panel), which keep what they have when it fails.
Result<AppConfig> ReadSavedConfig();

// Calls listener (on the saving task, after the lock is released) after every save that
// UpdateConfig makes, until the returned handle is destroyed; destroying the handle waits for a
// call under way. A listener must not save the settings itself.
using ConfigListener = std::function<void()>;
[[nodiscard]] std::shared_ptr<void> OnConfigSaved(ConfigListener listener);

// The file operations through which config.json is opened, read and written (base/file_ops.h):
// a test's FileOps that fails calls, or nullptr for the system calls. Set while no other task
// uses the settings.
void SetFileOpsForTesting(base::FileOps* ops);

// The file's bytes for a record: two-space indent, keys in field order, no final line break.
std::string EncodeConfig(const AppConfig& cfg);
// The record of a file's bytes; errors are the JSON reader's (base/json_read.h). Ill-formed
// UTF-8 is read as U+FFFD.
Result<AppConfig> DecodeConfig(std::string_view json);

}  // namespace orvane::config
