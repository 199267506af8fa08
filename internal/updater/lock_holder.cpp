#include "internal/updater/lock_holder.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <system_error>

#include "internal/base/files.h"
#include "internal/updater/machine_id.h"

namespace orvane::updater {
namespace {

constexpr std::string_view kHost = "host";
constexpr std::string_view kBoot = "boot";
constexpr std::string_view kPidNamespace = "pidns";

// One word: a blank or a control character would end the value or the line.
std::string Word(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) c = '_';
  }
  return out;
}

template <class T>
bool ParseDecimal(std::string_view text, T& value) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// A /proc/<pid>/stat text: its field `field` (counted from 1) as a number. The command name
// (field 2) is in parentheses and may hold blanks and parentheses itself.
std::optional<uint64_t> StatField(std::string_view text, int field) {
  if (field == 1) {
    uint64_t pid = 0;
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos || !ParseDecimal(text.substr(0, blank), pid)) {
      return std::nullopt;
    }
    return pid;
  }
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  size_t pos = close + 1;
  for (int at = 3; at <= field; ++at) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const size_t end = std::min(text.find(' ', pos), text.size());
    if (at == field) {
      uint64_t value = 0;
      if (!ParseDecimal(text.substr(pos, end - pos), value)) return std::nullopt;
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

constexpr int kStartTimeField = 22;

std::optional<std::string> ReadStat(const std::string& path) {
  auto text = base::ReadFileLimited(path, 4096);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// This process's /proc/self/stat, when /proc shows this PID namespace (its "self" is this
// process under the pid that getpid() gives); nullopt otherwise.
std::optional<std::string> OwnStat() {
  auto self = ReadStat("/proc/self/stat");
  if (!self || StatField(*self, 1) != static_cast<uint64_t>(::getpid())) return std::nullopt;
  return self;
}

std::string FirstLine(std::string text) {
  if (const size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

std::string EncodeLockHolder(const LockHolder& holder) {
  std::string out = std::to_string(holder.pid) + " " + std::to_string(holder.startTime) + "\n";
  auto line = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out += std::string(key) + " " + Word(value) + "\n";
  };
  line(kHost, holder.place.host);
  line(kBoot, holder.place.bootID);
  line(kPidNamespace, holder.place.pidNamespace);
  return out;
}

std::optional<LockHolder> ParseLockHolder(std::string_view text) {
  LockHolder holder;
  bool first = true;
  bool seenHost = false, seenBoot = false, seenNamespace = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t blank = line.find(' ');
    if (first) {
      first = false;
      if (blank == std::string_view::npos || !ParseDecimal(line.substr(0, blank), holder.pid) ||
          holder.pid <= 0 || !ParseDecimal(line.substr(blank + 1), holder.startTime)) {
        return std::nullopt;
      }
      continue;
    }
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    const std::string value(line.substr(blank + 1));
    auto take = [&](bool& seen, std::string& field) {
      if (!seen) field = value;
      seen = true;
    };
    if (key == kHost) take(seenHost, holder.place.host);
    if (key == kBoot) take(seenBoot, holder.place.bootID);
    if (key == kPidNamespace) take(seenNamespace, holder.place.pidNamespace);
  }
  if (first) return std::nullopt;
  return holder;
}

LockVerdict JudgeLock(const LockObservation& seen) {
  const bool abandoned = seen.unrenewedFor > kLockAbandoned;
  const auto byAge = abandoned ? LockVerdict::kHolderGone : LockVerdict::kHeld;
  if (!seen.holder) return byAge;
  const LockHolder& holder = *seen.holder;
  const bool bothStartsKnown = holder.startTime != 0 && seen.process.startTime != 0;
  const bool sameStart = bothStartsKnown && holder.startTime == seen.process.startTime;
  if (holder.place.Known() && seen.here.Known() && holder.place == seen.here) {
    if (!seen.process.running) return LockVerdict::kHolderGone;
    if (bothStartsKnown) return sameStart ? LockVerdict::kHeld : LockVerdict::kHolderGone;
    return byAge;
  }
  // An older launcher's record, which names no place: it was meant for this machine and
  // namespace, but nothing shows it; a process that runs here with its start time is the
  // holder, and any other reading waits for the age, since such a holder never renews.
  const bool older = holder.place == LockPlace{};
  if (older && seen.process.running && sameStart) return LockVerdict::kHeld;
  return byAge;
}

LockHolder ThisHolder() {
  LockHolder holder;
  holder.pid = ::getpid();
  if (auto self = OwnStat()) holder.startTime = StatField(*self, kStartTimeField).value_or(0);
  holder.place.host = HostName();
  if (auto boot = base::ReadFileLimited("/proc/sys/kernel/random/boot_id", 256)) {
    holder.place.bootID = FirstLine(std::move(*boot));
  }
  std::error_code ec;
  holder.place.pidNamespace = std::filesystem::read_symlink("/proc/self/ns/pid", ec).string();
  if (ec) holder.place.pidNamespace.clear();
  // What the record will say: a place compared with another record's is compared as written.
  holder.place.host = Word(holder.place.host);
  holder.place.bootID = Word(holder.place.bootID);
  holder.place.pidNamespace = Word(holder.place.pidNamespace);
  return holder;
}

SeenProcess SeenHere(int64_t pid) {
  SeenProcess seen;
  if (pid <= 0 || pid > INT_MAX) return seen;  // no process of this system has it
  seen.running = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  if (!seen.running || !OwnStat()) return seen;
  if (auto stat = ReadStat("/proc/" + std::to_string(pid) + "/stat")) {
    seen.startTime = StatField(*stat, kStartTimeField).value_or(0);
  }
  return seen;
}

}  // namespace orvane::updater
