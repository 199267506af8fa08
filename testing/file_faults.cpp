/*
 * Logs every file call under one mutex, counts the calls that match the armed fault's text, and
 * fails the chosen one or ends the process there. Before builds each call's log line first, so the
 * matching text and the keys of the written-bytes map both use the descriptor's resolved path.
 */
#include "testing/file_faults.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace orvane::testing {
namespace {

// The path a descriptor names, from /proc/self/fd.
std::string PathOf(int fd) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // If the link cannot be read, the log line names the bare descriptor instead.
  return ec ? "fd " + std::to_string(fd) : p.string();
}

}  // namespace

int FileFaults::TypicalError(base::FileOp op) {
  switch (op) {
    case base::FileOp::kOpen:
    case base::FileOp::kWrite:
    case base::FileOp::kMakeDir:
      return ENOSPC;
    case base::FileOp::kRead:
    case base::FileOp::kSync:
    case base::FileOp::kClose:
      return EIO;
    case base::FileOp::kLock:
      return ENOLCK;
    case base::FileOp::kRename:
    case base::FileOp::kLink:
    case base::FileOp::kUnlink:
    case base::FileOp::kRemoveDir:
    case base::FileOp::kChmod:
      return EPERM;
  }
  // Reached only for a value outside the listed operations.
  return EIO;
}

void FileFaults::Arm(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  calls_ = 0;
  matched_ = 0;
  fired_ = false;
  sinceFired_ = 0;
  log_.clear();
  written_.clear();
}

size_t FileFaults::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FileFaults::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

std::vector<std::string> FileFaults::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::map<std::string, size_t> FileFaults::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

int FileFaults::Before(const base::FileCall& call) {
  std::lock_guard lock(mu_);
  ++calls_;
  std::string line(base::FileOpName(call.op));
  const std::string target = call.fd >= 0 ? PathOf(call.fd) : std::string(call.path);
  line += " " + target;
  if (!call.path2.empty()) line += " -> " + std::string(call.path2);
  log_.push_back(line);
  // Checked before counting, so the call that fired never counts toward killAfter; with killAfter
  // 1, the next call of any kind is logged and then ends the process.
  if (fired_ && fault_.killAfter != 0 && ++sinceFired_ == fault_.killAfter) {
    ::_exit(kKilledStatus);
  }
  const bool counted = fault_.matching.empty() || line.find(fault_.matching) != std::string::npos;
  // With at 3 and sticky set, the third matching call and every later matching call fail; calls
  // that do not match never fail.
  const size_t n = counted ? ++matched_ : 0;
  const bool hit =
      counted && fault_.at != 0 && (n == fault_.at || (fault_.sticky && n > fault_.at));
  if (!hit) {
    // Bytes are tallied only for writes that are let through.
    if (call.op == base::FileOp::kWrite) written_[target] += call.bytes;
    return 0;
  }
  fired_ = true;
  // An error of 0 ends the process on the hit call itself.
  if (fault_.error == 0) ::_exit(kKilledStatus);
  return fault_.error == kTypical ? TypicalError(call.op) : fault_.error;
}

}  // namespace orvane::testing
