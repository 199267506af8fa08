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

// The opened signature.log. Writes are serialised, one write per line.
class LineLogger {
 public:
  explicit LineLogger(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    (void)base::WriteAll(fd_.get(), line);  // a failed line is dropped; signing goes on
  }

 private:
  std::mutex mu_;
  base::UniqueFd fd_;
};

struct State {
  std::mutex openMu;    // guards the one opening and the two fields below
  bool opened = false;  // the opening ran (whatever its outcome)
  std::shared_ptr<LineLogger> log;
  std::atomic<const base::Clock*> clock{&base::SystemClock()};
};

// Never destroyed: requests may log until the process ends.
State& GetState() {
  static State* s = new State();
  return *s;
}

// The line logger, opening the file on the first call; nullptr when the opening failed.
std::shared_ptr<LineLogger> OpenedLog() {
  State& s = GetState();
  std::lock_guard lock(s.openMu);
  if (!s.opened) {
    s.opened = true;
    std::filesystem::path dir = appdata::LogDir();
    (void)base::MakeDirs(dir, 0755);  // the open below tells whether the folder is usable
    if (auto fd = base::OpenAppend(dir / "signature.log", 0644)) {
      s.log = std::make_shared<LineLogger>(std::move(*fd));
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
  std::string message = base::FormatArgs(format, args, {.escapeControls = true});
  if (auto log = OpenedLog()) {
    std::string line = Stamp(GetState().clock.load()->Now()) + message;
    EndLine(line);
    log->Write(line);
  }
  if (auto writer = debug::Writer()) {
    std::string copy = "[SIG] " + message;
    EndLine(copy);
    (void)writer->Write(copy);
  }
}

namespace detail {

void ResetForTesting(const base::Clock* clock) {
  State& s = GetState();
  std::lock_guard lock(s.openMu);
  s.opened = false;
  s.log.reset();
  s.clock = clock ? clock : &base::SystemClock();
}

}  // namespace detail
}  // namespace orvane::logger
