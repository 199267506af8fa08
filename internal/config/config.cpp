#include "internal/config/config.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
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

std::atomic<base::FileOps*> testOps{nullptr};

base::FileOps& Ops() {
  base::FileOps* ops = testOps.load();
  return ops != nullptr ? *ops : base::SystemFileOps();
}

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

// What config.json holds; nullopt when there is no such file. Any other failure to open or
// read it is an error: the file is there, and a writer must not take it for a missing one.
Result<std::optional<std::string>> ReadStored(const std::filesystem::path& path) {
  base::UniqueFd fd(Ops().Open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return Wrap("failed to read config file", base::ErrnoError("open", path, err));
  }
  auto data = base::ReadAll(fd.get(), path, static_cast<size_t>(-1) / 2, Ops());
  if (!data) return Wrap("failed to read config file", data.error());
  return std::optional<std::string>(std::move(*data));
}

Result<AppConfig> ReadConfigFile(const std::filesystem::path& path) {
  auto stored = ReadStored(path);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return Wrap("failed to read config file", base::ErrnoError("open", path, ENOENT));
  auto cfg = DecodeConfig(**stored);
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

namespace {

// The record's members, in the file's order of keys.
constexpr std::string_view kKeys[] = {
    "relay_url",      "timestamp_server", "signature_level",      "auto_connect",
    "default_driver", "language",         "selected_certificate", "allowed_remote_ips"};

bool Known(std::string_view key) {
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// The value of the record's member key.
void WriteValue(base::JsonWriter& w, std::string_view key, const AppConfig& cfg) {
  if (key == "relay_url") w.String(cfg.RelayURL);
  if (key == "timestamp_server") w.String(cfg.TimestampServer);
  if (key == "signature_level") w.String(cfg.SignatureLevel);
  if (key == "auto_connect") w.Bool(cfg.AutoConnect);
  if (key == "default_driver") w.String(cfg.DefaultDriver);
  if (key == "language") w.String(cfg.Language);
  if (key == "selected_certificate") w.String(cfg.SelectedCertificate);
  if (key == "allowed_remote_ips") {
    if (cfg.AllowedRemoteIPs) {
      w.BeginArray();
      for (const auto& ip : *cfg.AllowedRemoteIPs) w.String(ip);
      w.EndArray();
    } else {
      w.Null();
    }
  }
}

bool SameValue(std::string_view key, const AppConfig& a, const AppConfig& b) {
  base::JsonWriter x, y;
  WriteValue(x, key, a);
  WriteValue(y, key, b);
  return x.str() == y.str();
}

// The key of a member as the file writes it, decoded; empty for one that does not decode.
std::string MemberKey(std::string_view quoted) {
  auto key = base::ParseJson(quoted, kConfigLimits);
  return key && key->is_string() ? key->get<std::string>() : std::string();
}

// The file's bytes for `after` over a file that holds the members `kept` (in their order):
// each member keeps its place; one the record does not know keeps its key and value as the
// file wrote them, and so does a known one whose value is the same in `before` (the record
// as read from that file) and `after`, while the others are written from `after`, once, where
// the file had them first (a decoder keeps the last of duplicates, and so does `before`).
// Known keys the file lacks follow, in the record's order. before == nullptr: every known
// member is written from `after`.
std::string Encode(const AppConfig& after, const std::vector<base::JsonMemberText>& kept,
                   const AppConfig* before) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  std::vector<std::string> keys;
  for (const auto& m : kept) keys.push_back(MemberKey(m.key));
  std::vector<std::string_view> written;
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string& key = keys[i];
    if (!Known(key)) {
      w.Key(key).Raw(kept[i].value);
      continue;
    }
    if (std::find(written.begin(), written.end(), key) != written.end()) continue;
    written.push_back(key);
    w.Key(key);
    if (before != nullptr && SameValue(key, *before, after)) {
      size_t last = i;
      for (size_t j = i + 1; j < kept.size(); ++j) {
        if (keys[j] == key) last = j;
      }
      w.Raw(kept[last].value);
    } else {
      WriteValue(w, key, after);
    }
  }
  for (std::string_view key : kKeys) {
    if (std::find(written.begin(), written.end(), key) != written.end()) continue;
    w.Key(key);
    WriteValue(w, key, after);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string EncodeConfig(const AppConfig& cfg) { return Encode(cfg, {}, nullptr); }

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
    auto created = base::CreateFileAtomic(*path, EncodeConfig(defaults), 0644, Ops());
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

namespace {

// Under the settings lock: config.json as it is now, change applied to its record, and the
// result written in its place (a temporary file renamed, so a concurrent load never sees half
// a file), keeping the members the change does not touch (Encode). A missing file reads as
// the defaults; one that does not decode too, with *loadError telling why, and is replaced; one
// that cannot be read fails the call and stays. ownsAll: every known member is the writer's.
Result<AppConfig> Rewrite(const std::filesystem::path& path,
                          const std::function<void(AppConfig&)>& change, bool ownsAll,
                          std::optional<Error>* loadError) {
  std::lock_guard lock(SettingsLock());
  auto stored = ReadStored(path);
  if (!stored) return std::unexpected(stored.error());
  AppConfig before = DefaultConfig();
  std::vector<base::JsonMemberText> kept;
  if (*stored) {
    if (auto decoded = DecodeConfig(**stored)) {
      before = std::move(*decoded);
      kept = base::JsonObjectMembers(**stored);
    } else if (loadError != nullptr) {
      *loadError = Error::Wrap("failed to parse config", decoded.error());
    }
  }
  AppConfig after = before;
  change(after);
  if (auto w = base::WriteFileAtomic(path, Encode(after, kept, ownsAll ? nullptr : &before), 0644,
                                     Ops());
      !w) {
    return Wrap("failed to write config file", w.error());
  }
  return after;
}

}  // namespace

Result<void> SaveConfig(const AppConfig& cfg) {
  auto path = ConfigPath();
  if (!path) return std::unexpected(path.error());
  auto saved = Rewrite(
      *path, [&](AppConfig& c) { c = cfg; }, true, nullptr);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

Result<AppConfig> UpdateConfig(const std::function<void(AppConfig&)>& change,
                               std::optional<Error>* loadError) {
  if (loadError != nullptr) loadError->reset();
  auto path = ConfigPath();
  if (!path) return std::unexpected(path.error());
  auto saved = Rewrite(*path, change, false, loadError);
  if (!saved) return saved;
  NotifySaved();
  return saved;
}

void SetFileOpsForTesting(base::FileOps* ops) { testOps.store(ops); }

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
