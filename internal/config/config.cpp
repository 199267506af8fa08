#include "internal/config/config.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <mutex>
#include <variant>

#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"
#include "internal/base/log.h"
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
using List = std::optional<std::vector<std::string>>;
using Field = std::variant<std::string AppConfig::*, bool AppConfig::*, List AppConfig::*>;
struct Member {
  std::string_view key;
  Field field;
};
const Member kMembers[] = {
    {"relay_url", &AppConfig::RelayURL},
    {"timestamp_server", &AppConfig::TimestampServer},
    {"signature_level", &AppConfig::SignatureLevel},
    {"auto_connect", &AppConfig::AutoConnect},
    {"default_driver", &AppConfig::DefaultDriver},
    {"language", &AppConfig::Language},
    {"selected_certificate", &AppConfig::SelectedCertificate},
    {"allowed_remote_ips", &AppConfig::AllowedRemoteIPs},
};

const Member* Find(std::string_view key) {
  for (const Member& m : kMembers) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The value of the record's member.
void WriteValue(base::JsonWriter& w, const Member& m, const AppConfig& cfg) {
  std::visit(Overload{[&](std::string AppConfig::*f) { w.String(cfg.*f); },
                      [&](bool AppConfig::*f) { w.Bool(cfg.*f); },
                      [&](List AppConfig::*f) {
                        if (!(cfg.*f)) {
                          w.Null();
                          return;
                        }
                        w.BeginArray();
                        for (const auto& ip : *(cfg.*f)) w.String(ip);
                        w.EndArray();
                      }},
             m.field);
}

bool SameValue(const Member& m, const AppConfig& a, const AppConfig& b) {
  return std::visit([&](auto f) { return a.*f == b.*f; }, m.field);
}

// Gives the member a value other than the one it holds.
void MakeDiffer(const Member& m, AppConfig& c) {
  std::visit(Overload{[&](std::string AppConfig::*f) { (c.*f) += '\x01'; },
                      [&](bool AppConfig::*f) { c.*f = !(c.*f); },
                      [&](List AppConfig::*f) {
                        c.*f = c.*f ? List() : List(std::vector<std::string>());
                      }},
             m.field);
}

void CopyValue(const Member& m, const AppConfig& from, AppConfig& to) {
  std::visit([&](auto f) { to.*f = from.*f; }, m.field);
}

// A member of the file that the record cannot hold (a value of the wrong type) and why.
struct Unread {
  const Member* member;
  Error error;
};

// Reads each known member of object into c (one the object lacks stays as c has it); those of
// the wrong type stay too, and are returned, in the record's order.
std::vector<Unread> ReadMembers(const nlohmann::json& object, AppConfig& c) {
  std::vector<Unread> unread;
  for (const Member& m : kMembers) {
    Result<void> r = std::visit(
        Overload{[&](std::string AppConfig::*f) { return base::ReadText(object, m.key, c.*f); },
                 [&](bool AppConfig::*f) { return base::ReadBool(object, m.key, c.*f); },
                 [&](List AppConfig::*f) { return base::ReadTextList(object, m.key, c.*f); }},
        m.field);
    if (!r) unread.push_back({&m, std::move(r.error())});
  }
  return unread;
}

// What a file's bytes hold, as far as they decode: its record, with the members it does not
// understand; an error only for bytes that hold no JSON object (nor null).
struct Decoded {
  AppConfig record;
  std::vector<Unread> unread;
};
Result<Decoded> DecodeMembers(std::string_view text) {
  auto doc = base::ParseJson(text, kConfigLimits);
  if (!doc) return std::unexpected(doc.error());
  Decoded d;
  if (doc->is_null()) return d;  // "null" decodes into an untouched record
  if (!doc->is_object()) {
    return Fail(base::Sprintf("expected a JSON object, got %s", doc->type_name()));
  }
  d.unread = ReadMembers(*doc, d.record);
  return d;
}

// The key of a member as the file writes it, decoded; empty for one that does not decode.
std::string MemberKey(std::string_view quoted) {
  auto key = base::ParseJson(quoted, kConfigLimits);
  return key && key->is_string() ? key->get<std::string>() : std::string();
}

// The file's bytes for `after` over a file that holds the members `kept` (in their order):
// each member keeps its place; one the record does not know keeps its key and value as the
// file wrote them, and so does a known one that the write does not take from `after`
// (rewrites false), while the others are written from `after`, once, where the file had them
// first (a decoder keeps the last of duplicates, and so does the record read from the file).
// Known keys the file lacks follow, in the record's order.
std::string Encode(const AppConfig& after, const std::vector<base::JsonMemberText>& kept,
                   const std::function<bool(const Member&)>& rewrites) {
  base::JsonWriter w(base::JsonWriter::Layout::kIndented);
  w.BeginObject();
  std::vector<std::string> keys;
  for (const auto& m : kept) keys.push_back(MemberKey(m.key));
  std::vector<std::string_view> written;
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string& key = keys[i];
    const Member* member = Find(key);
    if (member == nullptr) {
      w.Key(key).Raw(kept[i].value);
      continue;
    }
    if (std::find(written.begin(), written.end(), member->key) != written.end()) continue;
    written.push_back(member->key);
    w.Key(key);
    if (!rewrites(*member)) {
      size_t last = i;
      for (size_t j = i + 1; j < kept.size(); ++j) {
        if (keys[j] == key) last = j;
      }
      w.Raw(kept[last].value);
    } else {
      WriteValue(w, *member, after);
    }
  }
  for (const Member& m : kMembers) {
    if (std::find(written.begin(), written.end(), m.key) != written.end()) continue;
    w.Key(m.key);
    WriteValue(w, m, after);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string EncodeConfig(const AppConfig& cfg) {
  return Encode(cfg, {}, [](const Member&) { return true; });
}

Result<AppConfig> DecodeConfig(std::string_view text) {
  auto decoded = DecodeMembers(text);
  if (!decoded) return std::unexpected(decoded.error());
  if (!decoded->unread.empty()) return std::unexpected(decoded->unread.front().error);
  return std::move(decoded->record);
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

// The members the write takes from `after`: every one for a writer that owns them all
// (ownsAll); else those the change made differ from `before`, the record as read from the file,
// and those of the file's that the record could not hold (unread) which the change sets. Such
// a member holds its default in `before`, and a change may set it to just that: the change is
// applied once more to a record where they hold other values, and a member that it sets comes
// out changed in one of the two.
std::vector<const Member*> Rewritten(const AppConfig& before, const AppConfig& after,
                                     const std::vector<Unread>& unread,
                                     const std::function<void(AppConfig&)>& change, bool ownsAll) {
  std::vector<const Member*> out;
  for (const Member& m : kMembers) {
    if (ownsAll || !SameValue(m, before, after)) out.push_back(&m);
  }
  if (ownsAll || unread.empty()) return out;
  AppConfig probe = before;
  for (const Unread& u : unread) MakeDiffer(*u.member, probe);
  AppConfig probed = probe;
  change(probed);
  for (const Unread& u : unread) {
    if (!SameValue(*u.member, probe, probed) &&
        std::find(out.begin(), out.end(), u.member) == out.end()) {
      out.push_back(u.member);
    }
  }
  return out;
}

// Under the settings lock: config.json as it is now, change applied to its record, and the
// result written in its place (a temporary file renamed, so a concurrent load never sees half
// a file), keeping the members the change does not touch (Encode, Rewritten). A missing file
// reads as the defaults; so does one that holds no JSON object, with *loadError telling why,
// and is replaced. In a file whose known member has a value of the wrong type, that member
// reads as its default (logged, and *loadError telling why) and stays as it stands unless the
// change sets it; every other member is kept as ever. A file that cannot be read fails the
// call and stays. ownsAll: every known member is the writer's.
Result<AppConfig> Rewrite(const std::filesystem::path& path,
                          const std::function<void(AppConfig&)>& change, bool ownsAll,
                          std::optional<Error>* loadError) {
  std::lock_guard lock(SettingsLock());
  auto stored = ReadStored(path);
  if (!stored) return std::unexpected(stored.error());
  AppConfig before = DefaultConfig();
  std::vector<base::JsonMemberText> kept;
  std::vector<Unread> unread;
  if (*stored) {
    if (auto decoded = DecodeMembers(**stored)) {
      const AppConfig defaults = DefaultConfig();
      for (const Unread& u : decoded->unread) {
        CopyValue(*u.member, defaults, decoded->record);
        base::LogWarn("config member not understood",
                      {{"member", u.member->key}, {"error", u.error}});
      }
      if (!decoded->unread.empty() && loadError != nullptr) {
        *loadError = Error::Wrap("failed to parse config", decoded->unread.front().error);
      }
      before = std::move(decoded->record);
      unread = std::move(decoded->unread);
      kept = base::JsonObjectMembers(**stored);
    } else if (loadError != nullptr) {
      *loadError = Error::Wrap("failed to parse config", decoded.error());
    }
  }
  AppConfig after = before;
  change(after);
  const std::vector<const Member*> rewritten = Rewritten(before, after, unread, change, ownsAll);
  const auto rewrites = [&](const Member& m) {
    return std::find(rewritten.begin(), rewritten.end(), &m) != rewritten.end();
  };
  if (auto w = base::WriteFileAtomic(path, Encode(after, kept, rewrites), 0644, Ops()); !w) {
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
