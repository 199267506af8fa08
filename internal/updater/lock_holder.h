#pragma once
// Who holds the installation's update lock where it is a lock file (a file system without
// flock(2)), and whether that holder is shown gone, so that its lock may be taken over.
//
// A process id means something only on the machine and in the PID namespace that gave it out:
// a lock file in a folder that a container or a second machine shares names a process that
// this one cannot look at, and the same number here is someone else. So the record names its
// holder fully: the host name and the boot id (a restarted machine is another one), the PID
// namespace, the pid, and the process's start time (which tells the holder from a later
// process that got the same pid). A holder is shown gone only where its pid can be looked at:
// same machine and namespace, and the pid gone or running with another start time. Anywhere
// else, and wherever a start time is unknown, the lock counts as held while its holder renews
// it; one left unrenewed for far longer than the renewal period belongs to a holder that ended
// without letting go (killed, or its machine stopped).
//
// Thread-safety: plain values and functions; ThisHolder and SeenHere read /proc.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::updater {

// How often a holder renews its lock file (its modification time), and how long a lock file
// (or a takeover's claim on one) stands unrenewed before its holder counts as gone: a dozen
// periods, so that a holder slowed down by a loaded machine or a file server's pause is never
// taken for gone.
inline constexpr std::chrono::seconds kLockRenewal{5};
inline constexpr std::chrono::seconds kLockAbandoned{60};

// Where a pid means something. An empty field is not known: an older launcher's record names
// none of them.
struct LockPlace {
  std::string host;          // the host name
  std::string bootID;        // /proc/sys/kernel/random/boot_id
  std::string pidNamespace;  // the link /proc/self/ns/pid, "pid:[4026531836]"

  bool operator==(const LockPlace&) const = default;
  // All three are known.
  bool Known() const { return !host.empty() && !bootID.empty() && !pidNamespace.empty(); }
};

// What a lock file says of its holder.
struct LockHolder {
  int64_t pid = 0;
  uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat (clock ticks after boot); 0: unknown
  LockPlace place;

  bool operator==(const LockHolder&) const = default;
};

// The lock file's text: "<pid> <start time>\n" (the whole record of older launchers, which
// read this line alone), then "host <name>\n", "boot <id>\n" and "pidns <namespace>\n" for the
// fields that are known. A blank or control character in a value is written as '_', so that
// each value stays one word on its line.
std::string EncodeLockHolder(const LockHolder& holder);
// The holder that a lock file's text names: the first line as above (a pid above 0, decimal
// digits only), then lines "<key> <value>"; a key not known here (a later launcher's) is passed
// over, and the first of two lines with one key counts. nullopt when the text names no holder.
std::optional<LockHolder> ParseLockHolder(std::string_view text);

// What this process sees of a pid in its own PID namespace.
struct SeenProcess {
  bool running = false;
  uint64_t startTime = 0;  // 0: not known (gone meanwhile, or no /proc of this namespace)
};

// Everything the decision looks at, gathered by the caller.
struct LockObservation {
  std::optional<LockHolder> holder;          // what the file says; nullopt: it names none
  LockPlace here;                            // this process's place
  SeenProcess process;                       // the holder's pid as seen here
  std::chrono::nanoseconds unrenewedFor{0};  // now less the file's modification time
};

enum class LockVerdict { kHeld, kHolderGone };

// Whether the holder is shown gone: same place (all of it known on both sides) and its pid not
// running here, or running with another start time (both known). Otherwise the lock counts as
// held unless it has stood unrenewed for more than kLockAbandoned; but a record that an older
// launcher wrote (no place) whose pid runs here with its start time is held however old it is,
// since those launchers never renew. A text that names no holder is judged by its age alone.
LockVerdict JudgeLock(const LockObservation& seen);

// This process as its lock file names it. The start time is 0 when /proc is not this PID
// namespace's (a process started with `unshare -p` without a /proc of its own sees its
// parent's), since a pid looked up there would be another process.
LockHolder ThisHolder();

// A pid of this process's PID namespace, as seen here: running when kill(pid, 0) finds it; the
// start time from /proc when /proc is this namespace's.
SeenProcess SeenHere(int64_t pid);

}  // namespace orvane::updater
