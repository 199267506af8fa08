#include "internal/logger/logger.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/debug/debug.h"

namespace orvane::logger {
namespace {

struct State {
  std::mutex openMu;    // guards the one opening and the two fields below
  bool opened = false;  // the opening ran (whatever its outcome)
  std::shared_ptr<base::RotatingFile> log;
  uint64_t maxBytes = kSignatureLogMaxBytes;
  std::atomic<const base::Clock*> clock{&base::SystemClock()};
};

// Never destroyed: requests may log until the process ends.
State& GetState() {
  static State* s = new State();
  return *s;
}

// The opened file, opening it on the first call; nullptr when the opening failed. Lines are
// serialised, one write each; a failed line is dropped (signing goes on).
std::shared_ptr<base::RotatingFile> OpenedLog() {
  State& s = GetState();
  std::lock_guard lock(s.openMu);
  if (!s.opened) {
    s.opened = true;
    std::filesystem::path dir = appdata::LogDir();
    (void)base::MakeDirs(dir, 0755);  // the open below tells whether the folder is usable
    if (auto file = base::RotatingFile::Open(dir / "signature.log", 0644, s.maxBytes)) {
      s.log = std::move(*file);
    }
  }
  return s.log;
}

// "2006/01/02 15:04:05.000000 ", local time.
std::string Stamp(base::TimePoint t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() %
            1'000'000;
  if (us < 0) us += 1'000'000;
  return base::FormatLocal(t, "%Y/%m/%d %H:%M:%S") + fmt::format(".{:06} ", us);
}

void EndLine(std::string& text) {
  if (text.empty() || text.back() != '\n') text += '\n';
}

}  // namespace

void InitSignatureLog() { (void)OpenedLog(); }

void LogSignatureArgs(std::string_view format, std::span<const base::FormatArg> args) {
  std::string message = base::FormatArgs(format, args, base::kLogValueFormat);
  if (auto log = OpenedLog()) {
    std::string line = Stamp(GetState().clock.load()->Now()) + message;
    EndLine(line);
    (void)log->Write(line);
  }
  if (auto writer = debug::Writer()) {
    std::string copy = "[SIG] " + message;
    EndLine(copy);
    (void)writer->Write(copy);
  }
}

namespace detail {

void ResetForTesting(const base::Clock* clock, uint64_t maxBytes) {
  State& s = GetState();
  std::lock_guard lock(s.openMu);
  s.opened = false;
  s.log.reset();
  s.maxBytes = maxBytes > 0 ? maxBytes : kSignatureLogMaxBytes;
  s.clock = clock ? clock : &base::SystemClock();
}

}  // namespace detail
}  // namespace orvane::logger
