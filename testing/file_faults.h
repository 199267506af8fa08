#pragma once
// A FileOps for tests (internal/base/file_ops.h): counts the calls that go through it and,
// when armed, fails one of them (or every one from it on, as a full disk does) with an errno
// value, or ends the process there with _exit, as a SIGKILL would (no destructors, nothing
// flushed), so that a test can sweep a fault over every file operation of a transaction. A
// "kill" is meant for a fork()ed child whose parent then plays the next run.
//
// Thread-safety: Before may be called from several threads at once.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file_ops.h"

namespace orvane::testing {

class FileFaults : public base::FileOps {
 public:
  // The exit status of a process ended by a kill fault.
  static constexpr int kKilledStatus = 86;
  // For Fault::error: the errno value a failing or full device gives for the kind of call
  // (TypicalError).
  static constexpr int kTypical = -1;

  struct Fault {
    size_t at = 0;        // the call's number, counted from 1; 0: no fault
    int error = 0;        // an errno value, kTypical, or 0 to end the process
    bool sticky = false;  // every call from `at` on fails too
    // Non-empty: only the calls whose Log line holds this text are counted for `at` (and hit
    // by a sticky fault).
    std::string matching;
    // Not 0: the killAfter-th call after the one that failed (any call, 1 for the very next)
    // ends the process: an error and then a kill before the code could repair it.
    size_t killAfter = 0;
  };

  // ENOSPC for open, write and mkdir; EIO for read, fsync and close; EPERM for rename, link,
  // unlink, rmdir and chmod; ENOLCK for flock.
  static int TypicalError(base::FileOp op);

  // Sets the fault and starts counting anew.
  void Arm(Fault fault);
  // The calls seen since Arm (a failed call counts).
  size_t Calls() const;
  // Whether the fault has hit a call.
  bool Fired() const;
  // One line per call: "rename <path> -> <path2>", "write <path of the descriptor>", ...
  std::vector<std::string> Log() const;
  // The bytes offered to write(2) per file, by the path the descriptor names.
  std::map<std::string, size_t> Written() const;

 protected:
  int Before(const base::FileCall& call) override;

 private:
  mutable std::mutex mu_;
  Fault fault_;
  size_t calls_ = 0;
  size_t matched_ = 0;
  bool fired_ = false;
  size_t sinceFired_ = 0;  // calls since the fault hit
  std::vector<std::string> log_;
  std::map<std::string, size_t> written_;
};

}  // namespace orvane::testing
