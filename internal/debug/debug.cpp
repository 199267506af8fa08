#include "internal/debug/debug.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <stop_token>
#include <system_error>
#include <thread>

#include "internal/appdata/appdata.h"
#include "internal/base/log.h"

namespace orvane::debug {
namespace {

using std::chrono::duration_cast;

// Levels of the structured logger: above every level outside a session, debug during one.
constexpr int kLevelOff = 100;
constexpr int kLevelDebug = static_cast<int>(base::LogLevel::kDebug);
// Keeps now + d far from the limits of the clocks' representation.
constexpr base::Duration kLongestSession = std::chrono::hours(24 * 365 * 100);

struct State {
  std::mutex mu;  // the session mutex: file, timer, generation, start and end of a session
  std::atomic<bool> enabled{false};
  std::atomic<int> level{kLevelOff};
  std::atomic<int64_t> expiryNanos{0};  // since the Unix epoch
  std::atomic<const base::Clock*> clock{&base::SystemClock()};
  std::shared_ptr<detail::SwitchWriter> switchWriter = std::make_shared<detail::SwitchWriter>();
  std::shared_ptr<LogWriter> file;
  // Every start and end of a session counts one up, so a timer started for an earlier session
  // can tell that the session it was made for is over.
  uint64_t generation = 0;
  std::jthread timer;
  std::atomic<uint64_t> maxLogBytes{kDebugLogMaxBytes};
};

// Never destroyed: the structured logger may write through it from any thread until the
// process ends.
State& GetState() {
  static State* s = new State();
  return *s;
}

std::string SessionTime(base::TimePoint t) { return base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

std::string Header(base::TimePoint t) {
  return "\n=== DEBUG SESSION STARTED: " + SessionTime(t) + " ===\n";
}

std::string Footer(base::TimePoint t) {
  return "=== DEBUG SESSION ENDED: " + SessionTime(t) + " ===\n\n";
}

int64_t Millis(base::TimePoint t) {
  auto ms = duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return ms < 0 ? ms + 1000 : ms;
}

// The timer thread of the caller's session, unless the caller is that thread (the timer
// ending its own session cannot join itself; it stays until the next start or end reaps it).
// Joined by the caller after the session mutex is released, because a firing timer waits for
// that mutex.
std::jthread TakeTimer(State& s) {
  if (s.timer.joinable() && s.timer.get_id() == std::this_thread::get_id()) return {};
  return std::move(s.timer);
}

// Ends the running session; the caller holds s.mu.
void EndSessionLocked(State& s) {
  if (!s.enabled.load()) return;
  // No record is taken from here on. A batch takes a record under its own lock, reading the
  // level there (base/log.cpp), and FlushLogs takes each batch's lock: every record that a
  // thread keeps in a batch (the local service's I/O threads) was taken before the flush
  // reached its batch, and goes to the session's file ahead of its end; none is taken after
  // it, to be handed later to a writer that has no file.
  s.level = kLevelOff;
  base::FlushLogs();
  const base::Clock& clock = *s.clock.load();
  if (s.file)
    (void)s.file->Write(
        base::FormatLogRecord(clock.Now(), base::LogLevel::kInfo, "debug mode disabled", {}));
  s.enabled = false;
  ++s.generation;
  s.switchWriter->SetDest(nullptr);
  if (s.file) {
    s.file->Close(Footer(clock.Now()));
    s.file.reset();
  }
}

void RunTimer(std::stop_token stop, base::Duration d, uint64_t generation) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  if (stop.stop_requested()) return;
  lock.unlock();
  detail::ExpireSession(generation);
}

// Joins a timer still waiting when the program ends, so no thread outlives main's statics.
void StopTimerAtExit() {
  State& s = GetState();
  std::jthread timer;
  {
    std::lock_guard lock(s.mu);
    timer = TakeTimer(s);
  }
}

}  // namespace

void Init(const base::Clock& clock) {
  State& s = GetState();
  std::jthread oldTimer;
  {
    std::lock_guard lock(s.mu);
    EndSessionLocked(s);
    oldTimer = TakeTimer(s);
    s.clock = &clock;
    s.level = kLevelOff;
    s.switchWriter = std::make_shared<detail::SwitchWriter>();
    std::shared_ptr<detail::SwitchWriter> sink = s.switchWriter;
    base::InstallStructuredLogger({
        .sink = [sink](std::string_view text) { (void)sink->Write(text); },
        .minLevel = &s.level,
        .clock = &clock,
    });
  }
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(StopTimerAtExit); });
}

void Enable(base::Duration d) {
  if (d <= base::Duration::zero()) return;
  d = std::min(d, kLongestSession);
  State& s = GetState();
  std::jthread oldTimer;
  std::lock_guard lock(s.mu);
  const base::Clock& clock = *s.clock.load();
  base::TimePoint now = clock.Now();
  base::TimePoint expiry = now + duration_cast<base::TimePoint::duration>(d);
  if (!s.file) {
    std::filesystem::path dir = appdata::LogDir();
    (void)base::MakeDirs(dir, 0755);  // the open below tells whether the folder is usable
    auto file = base::RotatingFile::Open(dir / "debug.log", 0644, s.maxLogBytes.load());
    if (!file) return;
    s.file = std::move(*file);
    (void)s.file->Write(Header(now));
    s.switchWriter->SetDest(s.file);
  }
  s.expiryNanos = duration_cast<std::chrono::nanoseconds>(expiry.time_since_epoch()).count();
  s.enabled = true;
  s.level = kLevelDebug;
  ++s.generation;
  oldTimer = TakeTimer(s);
  try {
    s.timer = std::jthread(RunTimer, d, s.generation);
  } catch (const std::system_error&) {
    // Without a timer the session would never end: do not start it.
    EndSessionLocked(s);
    return;
  }
  (void)s.file->Write(base::FormatLogRecord(
      clock.Now(), base::LogLevel::kInfo, "debug mode enabled",
      {{"duration", base::FormatDuration(d)}, {"expires", base::FormatLocal(expiry, "%H:%M:%S")}}));
  // oldTimer is joined after the lock is released (declared before it).
}

void Disable() {
  State& s = GetState();
  std::jthread oldTimer;
  std::lock_guard lock(s.mu);
  EndSessionLocked(s);
  oldTimer = TakeTimer(s);
}

bool IsEnabled() { return GetState().enabled.load(); }

base::Duration RemainingTime() {
  State& s = GetState();
  if (!s.enabled.load()) return base::Duration::zero();
  int64_t now =
      duration_cast<std::chrono::nanoseconds>(s.clock.load()->Now().time_since_epoch()).count();
  int64_t left = s.expiryNanos.load() - now;
  return left > 0 ? base::Duration(left) : base::Duration::zero();
}

std::shared_ptr<LogWriter> Writer() {
  State& s = GetState();
  if (!s.enabled.load()) return nullptr;
  std::lock_guard lock(s.mu);
  return s.file;
}

void LogfArgs(std::string_view format, std::span<const base::FormatArg> args) {
  State& s = GetState();
  if (!s.enabled.load()) return;
  base::TimePoint now = s.clock.load()->Now();
  std::string line = base::FormatLocal(now, "%H:%M:%S") + fmt::format(".{:03} ", Millis(now));
  line += base::FormatArgs(format, args, base::kLogValueFormat);
  line += '\n';
  // A writer taken just before the session ends refuses the write, so no line follows the
  // footer.
  if (auto w = Writer()) (void)w->Write(line);
}

void LogText(std::string_view text) {
  State& s = GetState();
  if (!s.enabled.load()) return;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  base::TimePoint now = s.clock.load()->Now();
  std::string line = base::FormatLocal(now, "%H:%M:%S") + fmt::format(".{:03} ", Millis(now));
  line += base::LogSafe(text, base::kLogMessageMaxBytes);
  line += '\n';
  if (auto w = Writer()) (void)w->Write(line);
}

namespace {

class StandardSink final : public base::ProgressSink {
 public:
  void Write(std::string_view text, bool toDebugLog) override {
    base::StdoutProgress().Write(text, false);
    if (toDebugLog) LogText(text);
  }
};

}  // namespace

base::ProgressSink& StandardProgress() {
  static StandardSink sink;
  return sink;
}

namespace detail {

Result<size_t> SwitchWriter::Write(std::string_view text) {
  std::shared_ptr<LogWriter> dest;
  {
    std::lock_guard lock(mu_);
    dest = dest_;
  }
  if (!dest) return text.size();
  if (auto r = dest->Write(text); !r) return std::unexpected(r.error());
  return text.size();
}

void SwitchWriter::SetDest(std::shared_ptr<LogWriter> dest) {
  std::lock_guard lock(mu_);
  dest_ = std::move(dest);
}

void SetMaxLogBytesForTesting(uint64_t maxBytes) {
  GetState().maxLogBytes = maxBytes > 0 ? maxBytes : kDebugLogMaxBytes;
}

const base::Clock& CurrentClock() { return *GetState().clock.load(); }

uint64_t TimerGeneration() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.generation;
}

void ExpireSession(uint64_t generation) {
  State& s = GetState();
  std::jthread oldTimer;
  std::lock_guard lock(s.mu);
  if (generation != s.generation) return;
  EndSessionLocked(s);
  oldTimer = TakeTimer(s);
}

}  // namespace detail
}  // namespace orvane::debug
