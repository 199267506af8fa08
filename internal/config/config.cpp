#include "internal/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <mutex>

#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"
#include "orvane/build_settings.h"

namespace orvane::config {
namespace {

// config.json is the user's own file, and one that fails to load is replaced by the defaults
// at the next save: so one ill-formed UTF-8 byte or lone surrogate escape is read as U+FFFD
// instead of costing the whole file, and the limits are far beyond any settings file a person
// or a program writes (they only keep a file that is no settings file at all from exhausting
// memory). Reading it does not recurse into the values, so deep nesting costs no stack.
constexpr base::JsonLimits kConfigLimits{
    .maxBytes = 64 << 20, .maxDepth = 10'000, .replaceInvalidUtf8 = true};

// The one settings lock of the process: a read-change-write of one writer never interleaves
// with another's, whichever task (the UI thread, a request of the local service) it runs on.
std::mutex& SettingsLock() {
  static std::mutex mu;
  return mu;
}

// The listeners of OnConfigSaved. Calls are made under listenersMu, so a handle's destruction
// (which takes it too) waits for a call under way and no listener runs after it.
struct Listeners {
  std::mutex mu;
  std::list<ConfigListener> list;
};
Listeners& SavedListeners() {
  static Listeners* l = new Listeners;  // never destroyed: handles may outlive static teardown
  return *l;
}

void NotifySaved() {
  Listeners& l = SavedListeners();
  std::lock_guard lock(l.mu);
  for (const ConfigListener& fn : l.list) fn();
}

Result<void> WriteConfig(const std::filesystem::path& path, const AppConfig& cfg) {
  // Written to a temporary file and renamed, so a concurrent load never sees half a file.
  if (auto w = base::WriteFileAtomic(path, EncodeConfig(cfg), 0644); !w) {
    return Wrap("failed to write config file", w.error());
  }
  return {};
}

Result<AppConfig> ReadConfigFile(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  if (!data) return Wrap("failed to read config file", data.error());
  auto cfg = DecodeConfig(*data);
  if (!cfg) return Wrap("failed to parse config", cfg.error());
  return cfg;
}

}  // namespace

AppConfig DefaultConfig() {
  AppConfig c;
  c.RelayURL = "";
  c.TimestampServer = settings::kNationalTimestampURL;
  c.SignatureLevel = "p4";
  c.AutoConnect = true;
  c.DefaultDriver = "auto";
  c.Language = "tr";
  c.SelectedCertificate = "";
  c.AllowedRemoteIPs = std::nullopt;
  return c;
}

Result<std::filesystem::path> ConfigPath() {
  std::filesystem::path dir = appdata::ConfigDir();
  if (auto made = base::MakeDirs(dir, 0755); !made) {
    return Wrap("failed to create config directory", made.error());
  }
  return dir / "config.json";
}

std::string EncodeConfig(const AppConfig& cfg) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  w.Member("relay_url", cfg.RelayURL);
  w.Member("timestamp_server", cfg.TimestampServer);
  w.Member("signature_level", cfg.SignatureLevel);
  w.MemberBool("auto_connect", cfg.AutoConnect);
  w.Member("default_driver", cfg.DefaultDriver);
  w.Member("language", cfg.Language);
  w.Member("selected_certificate", cfg.SelectedCertificate);
  w.Key("allowed_remote_ips");
  if (cfg.AllowedRemoteIPs) {
    w.BeginArray();
    for (const auto& ip : *cfg.AllowedRemoteIPs) w.String(ip);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

Result<AppConfig> DecodeConfig(std::string_view text) {
  auto doc = base::ParseJson(text, kConfigLimits);
  if (!doc) return std::unexpected(doc.error());
  AppConfig c;
  if (doc->is_null()) return c;  // "null" decodes into an untouched record
  if (!doc->is_object()) {
    return Fail(base::Sprintf("expected a JSON object, got %s", doc->type_name()));
  }
  for (auto r : {base::ReadText(*doc, "relay_url", c.RelayURL),
                 base::ReadText(*doc, "timestamp_server", c.TimestampServer),
                 base::ReadText(*doc, "signature_level", c.SignatureLevel),
                 base::ReadBool(*doc, "auto_connect", c.AutoConnect),
                 base::ReadText(*doc, "default_driver", c.DefaultDriver),
                 base::ReadText(*doc, "language", c.Language),
                 base::ReadText(*doc, "selected_certificate", c.SelectedCertificate),
                 base::ReadTextList(*doc, "allowed_remote_ips", c.AllowedRemoteIPs)}) {
    if (!r) return std::unexpected(r.error());
  }
  return c;
}

Result<AppConfig> LoadConfig() {
  auto path = ConfigPath();
  if (!path) return std::unexpected(path.error());

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    AppConfig defaults = DefaultConfig();
    // Create the file only if it is still missing: a file that another task wrote meanwhile
    // is never replaced by the defaults.
    auto created = base::CreateFileAtomic(*path, EncodeConfig(defaults), 0644);
    if (!created) {
      std::printf("Warning: Could not save default config: %s\n",
                  Error::Wrap("failed to write config file", created.error()).Message().c_str());
      std::fflush(stdout);
      return defaults;
    }
    if (*created) return defaults;
    // Someone else created it first: fall through and read theirs.
  }

  return ReadConfigFile(*path);
}

Result<void> SaveConfig(const AppConfig& cfg) {
  auto path = ConfigPath();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(SettingsLock());
  return WriteConfig(*path, cfg);
}

Result<AppConfig> UpdateConfig(const std::function<void(AppConfig&)>& change,
                               std::optional<Error>* loadError) {
  if (loadError != nullptr) loadError->reset();
  auto path = ConfigPath();
  if (!path) return std::unexpected(path.error());
  AppConfig record;
  {
    std::lock_guard lock(SettingsLock());
    // A missing file is read as the defaults (and so created with them and the change), the
    // same record LoadConfig would have written first.
    struct stat st {};
    const bool missing = ::stat(path->c_str(), &st) != 0 && errno == ENOENT;
    if (missing) {
      record = DefaultConfig();
    } else if (auto loaded = ReadConfigFile(*path)) {
      record = std::move(*loaded);
    } else {
      if (loadError != nullptr) *loadError = std::move(loaded.error());
      record = DefaultConfig();
    }
    change(record);
    if (auto w = WriteConfig(*path, record); !w) return std::unexpected(w.error());
  }
  NotifySaved();
  return record;
}

Result<AppConfig> ReadSavedConfig() { return ReadConfigFile(appdata::ConfigDir() / "config.json"); }

std::shared_ptr<void> OnConfigSaved(ConfigListener listener) {
  Listeners& l = SavedListeners();
  std::list<ConfigListener>::iterator it;
  {
    std::lock_guard lock(l.mu);
    it = l.list.insert(l.list.end(), std::move(listener));
  }
  return std::shared_ptr<void>(nullptr, [it](void*) {
    Listeners& l = SavedListeners();
    std::lock_guard lock(l.mu);
    l.list.erase(it);
  });
}

}  // namespace orvane::config
