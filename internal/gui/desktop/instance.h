#pragma once
// One desktop application per machine: a listening abstract Unix-domain stream socket (Linux's
// abstract namespace: no file, shared by every process of the network namespace, whatever the
// user) is the lock. Nothing ever accepts on it; only the end of the process closes it. A
// second start asks the running instance, over the local signing service, to bring its window
// to the front.
//
// Thread-safety: main thread, at start-up.
#include <chrono>
#include <string>

namespace orvane::gui {

// Listens on the abstract socket lockName; on success keeps the listener for the rest of the
// process and returns true. On any failure (another instance holds the name, or listening
// failed for another reason) calls bringExistingWindowToFront and returns false.
bool checkSingleInstance(const std::string& lockName, int port,
                         std::chrono::milliseconds showWindowTimeout);

// One GET of http://localhost:<port>/show-window within timeout; the reply is not read and
// its status not looked at; errors are ignored.
void bringExistingWindowToFront(int port, std::chrono::milliseconds timeout);

}  // namespace orvane::gui
