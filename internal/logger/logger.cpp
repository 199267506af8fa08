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

  // The allowance of requests that signed nothing (RequestRecord), guarded by recordMu.
  std::mutex recordMu;
  uint64_t unsignedBytes = 0;  // their bytes written since the last signing
  uint64_t unrecorded = 0;     // of them, the requests not written
  base::TimePoint unrecordedSince{};
  base::TimePoint lastNote{};
};

thread_local RequestRecord* tRecord = nullptr;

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

void WriteText(std::string_view text) {
  if (text.empty()) return;
  if (auto log = OpenedLog()) (void)log->Write(text);
}

uint64_t Allowance() { return GetState().maxBytes / 4; }

// Under recordMu: the line that counts the requests left out, when there are any; they are
// counted afresh from here.
std::string TakeNote(base::TimePoint now) {
  State& s = GetState();
  if (s.unrecorded == 0) return {};
  std::string note =
      Stamp(now) + base::Sprintf("NOT RECORDED: %d requests that signed nothing, since %s\n",
                                 s.unrecorded,
                                 base::FormatLocal(s.unrecordedSince, "%Y/%m/%d %H:%M:%S"));
  s.unrecorded = 0;
  s.lastNote = now;
  return note;
}

}  // namespace

RequestRecord::RequestRecord() : previous_(tRecord) {
  State& s = GetState();
  {
    std::lock_guard lock(s.recordMu);
    holding_ = s.unsignedBytes >= Allowance();
  }
  tRecord = this;
}

RequestRecord* RequestRecord::Current() { return tRecord; }

void RequestRecord::Line(std::string line) {
  if (holding_) {
    held_ += line;
    return;
  }
  written_ += line.size();
  WriteText(line);
}

void RequestRecord::Signed() {
  if (signed_) return;
  signed_ = true;
  State& s = GetState();
  std::string text;
  {
    std::lock_guard lock(s.recordMu);
    s.unsignedBytes = 0;
    text = TakeNote(s.clock.load()->Now()) + held_;
  }
  held_.clear();
  holding_ = false;
  WriteText(text);
}

RequestRecord::~RequestRecord() {
  tRecord = previous_;
  if (signed_) return;
  State& s = GetState();
  const base::TimePoint now = s.clock.load()->Now();
  std::string text;
  {
    std::lock_guard lock(s.recordMu);
    if (!holding_) {
      s.unsignedBytes += written_;
    } else if (held_.empty()) {
    } else if (s.unsignedBytes + held_.size() <= Allowance()) {
      // Room again (a signing since it began renewed the allowance).
      s.unsignedBytes += held_.size();
      text = TakeNote(now) + held_;
    } else {
      if (s.unrecorded++ == 0) s.unrecordedSince = now;
      if (now - s.lastNote >= std::chrono::hours(1)) text = TakeNote(now);
    }
  }
  WriteText(text);
}

void InitSignatureLog() { (void)OpenedLog(); }

void FlushSignatureLog() {
  State& s = GetState();
  std::string note;
  {
    std::lock_guard lock(s.recordMu);
    note = TakeNote(s.clock.load()->Now());
  }
  WriteText(note);
}

void LogSignatureArgs(std::string_view format, std::span<const base::FormatArg> args) {
  std::string message = base::FormatArgs(format, args, base::kLogValueFormat);
  std::string line = Stamp(GetState().clock.load()->Now()) + message;
  EndLine(line);
  if (tRecord != nullptr) {
    tRecord->Line(std::move(line));
  } else {
    WriteText(line);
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
  std::lock_guard records(s.recordMu);
  s.unsignedBytes = 0;
  s.unrecorded = 0;
  s.lastNote = {};
}

}  // namespace detail
}  // namespace orvane::logger
