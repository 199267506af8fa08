#pragma once
// Resolving every library call of a process as it starts. The dynamic linker otherwise
// resolves an imported function at its first call, and its resolver
// (_dl_runtime_resolve_xsavec) saves the whole vector register file in the calling thread's
// stack meanwhile. Those registers hold what the C library's string functions last copied or
// searched (on the local service's threads, the request being served, PIN included), which
// then stays in that dead frame until later calls reach as deep. Linking with -z now binds a
// program's own imports only, not those between its libraries; LD_BIND_NOW, which the linker
// reads as a program starts, binds them all. PKCS#11 modules are loaded with RTLD_NOW in any
// case, so binding at start asks nothing more of them.
//
// Not thread-safe: called first thing in main, before any thread starts.

namespace orvane::base {

// Starts the program again, once, with LD_BIND_NOW set, unless it is set already (then it
// returns at once). argv is main's; the program run is /proc/self/exe, the very file that
// started, with the same arguments and process. When it cannot be run, the program goes on as
// it was started.
void BindLibraryCallsAtStart(char** argv);

}  // namespace orvane::base
