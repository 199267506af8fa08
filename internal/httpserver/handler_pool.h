#pragma once
// The threads that run blocking handlers. A task never waits for another one: it goes to an
// idle thread, or to a new thread when none is idle, up to a maximum; a thread left idle for
// a while ends. So a handler that waits for minutes holds one thread and nothing else, and a
// burst of requests costs thread starts only the first time.
//
// Thread-safety: every method may be called from any thread, except that Join must not be
// called from a task (it waits for that task).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::httpserver {

class HandlerPool {
 public:
  using Task = std::move_only_function<void()>;

  struct Options {
    size_t maxThreads = 1024;                    // tasks that may run at once
    std::chrono::milliseconds idleExit{30'000};  // an idle thread ends after this
  };

  explicit HandlerPool(Options options);
  // Join().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a pool thread. False, with the task destroyed unrun, when maxThreads tasks
  // are running already, when no thread could be started, or after Join.
  bool Submit(Task task);
  // Refuses new tasks, waits for those submitted to end, and joins every thread. A task that
  // never returns keeps it waiting.
  void Join();

  // For tests and diagnostics.
  size_t Threads() const;
  size_t Idle() const;

 private:
  void Loop();
  // Joins threads that have ended; called without the lock held.
  void Reap();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a task was queued, or Join began
  std::condition_variable done_;  // a thread ended
  std::deque<Task> tasks_;
  size_t idle_ = 0;  // threads waiting for a task
  bool joining_ = false;
  std::map<std::thread::id, std::thread> live_;
  std::vector<std::thread> ended_;
};

}  // namespace orvane::httpserver
