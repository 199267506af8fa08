#pragma once
// Resolving every library call of a test process as it starts. The dynamic linker otherwise
// resolves an imported function at its first call, and its resolver saves the whole vector
// register file in the calling thread's stack meanwhile. Those registers hold what the C
// library's string functions last copied or searched (on the local service's threads, the
// request being served), which then stays in that dead frame until later calls reach as deep.
// A test that scans the process's stacks for a secret runs this way, so that it sees what the
// program's own code leaves behind and not the linker's. Linking with -z now binds a program's
// own imports only; LD_BIND_NOW, which the linker reads as a program starts, binds them all.
//
// Not thread-safe: called first thing in main, before any thread starts.

namespace orvane::testing {

// Starts the program again, once, with LD_BIND_NOW set, unless it is set already (then it
// returns at once). argv is main's; the program run is /proc/self/exe, the very file that
// started. When it cannot be run, the program goes on as it was started.
void BindLibraryCallsAtStart(char** argv);

}  // namespace orvane::testing
