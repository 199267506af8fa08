#pragma once
// Resolving every library call of the process as it starts. The dynamic linker otherwise
// resolves an imported function at its first call, and its resolver saves the whole vector
// register file in the calling thread's stack meanwhile. Those registers hold what the C
// library's string functions last copied or searched (on the local service's threads, the
// request being served, a PIN in its query), which then stays in that dead frame until later
// calls reach as deep. Linking the program with -z now binds its own imports only: the C++
// runtime and the other shared libraries still resolve theirs at first call. LD_BIND_NOW,
// which the linker reads as a program starts, binds them all.
//
// Not thread-safe: called first thing in main, before any thread starts.

namespace orvane::base {

// Starts the program again, once, with LD_BIND_NOW set, unless it is set already (then it
// returns at once). argv is main's; the program run is /proc/self/exe, the very file that
// started. When it cannot be run, the program goes on as it was started. LD_BIND_NOW stays
// set for the programs this one starts. A tool that does not follow an exec (valgrind without
// --trace-children=yes) should start the program with LD_BIND_NOW=1.
void BindLibraryCallsAtStart(char** argv);

}  // namespace orvane::base
