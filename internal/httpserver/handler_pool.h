#pragma once
// The threads that run blocking handlers. A task never waits for another one: it goes to an
// idle thread, or to a new thread when none is idle, up to a maximum of tasks running at
// once; a thread left idle for a while ends. So a handler that waits for minutes holds one
// thread and nothing else, and a burst of requests costs thread starts only the first time.
//
// The maximum counts tasks, not threads: a thread that has returned from its task and is
// still destroying it (what a task owns may take a moment to close) no longer counts, so a
// task is refused only while maxThreads others are really running. The number of threads may
// so pass maxThreads for a moment.
//
// A task that throws is logged ("http: handler pool task threw") and its thread goes on.
//
// Thread-safety: every method may be called from any thread, except that Join must not be
// called from a task (it waits for that task). New threads are started without the lock held,
// so a burst of submissions starts its threads side by side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::httpserver {

class HandlerPool {
 public:
  using Task = std::move_only_function<void()>;

  struct Options {
    size_t maxThreads = 1024;                    // tasks that may run at once (0: none)
    std::chrono::milliseconds idleExit{30'000};  // an idle thread ends after this
  };

  // What Submit did with a task. Every outcome but kTaken destroyed the task unrun.
  enum class Submitted {
    kTaken,     // it runs (or is about to) on a pool thread
    kAtLimit,   // maxThreads tasks are running already
    kNoThread,  // no thread was idle and none could be started (the error is logged)
    kJoining,   // Join has begun
  };

  explicit HandlerPool(Options options);
  // Join().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a pool thread, then `then` (when given) on the same thread. The task counts
  // against maxThreads until it returns; `then` runs after that, whether or not task threw,
  // and is where a task's result is handed on: whoever receives it may submit again at once
  // without finding the pool still full. Never throws; a task refused is destroyed (with
  // `then`) before Submit returns, without the pool's lock held.
  Submitted Submit(Task task, Task then = nullptr);
  // Refuses new tasks, waits for those taken to end, and joins every thread. A task that
  // never returns keeps it waiting.
  void Join();

  // For tests and diagnostics.
  size_t Threads() const;
  size_t Idle() const;
  size_t Running() const { return running_.load(); }

 private:
  using ThreadMap = std::map<std::thread::id, std::thread>;

  // A task and what follows it.
  struct Job {
    Task task;
    Task then;
  };

  // A thread's life: first the job it was started for, then queued ones until it has been
  // idle for idleExit or Join has begun with nothing left to do.
  void Loop(Job first);
  // Runs one job, catching what it throws, and destroys it.
  void RunOne(Job& job);
  // Joins threads that have ended; called without the lock held.
  void Reap();
  // Starts a thread for job and registers it; false when none could be started (the job is
  // then destroyed unrun).
  bool StartThread(Job& job);

  const Options options_;
  // Tasks taken and not yet returned; compared with maxThreads without the lock.
  std::atomic<size_t> running_{0};
  mutable std::mutex mu_;
  std::condition_variable work_;  // a task was queued, or Join began
  std::condition_variable done_;  // a thread ended, or a new one was registered
  std::deque<Job> tasks_;
  size_t idle_ = 0;      // threads waiting for a task
  size_t starting_ = 0;  // threads being started (not yet in live_)
  bool joining_ = false;
  ThreadMap live_;
  ThreadMap ended_;  // threads that left Loop, to be joined (nodes moved from live_)
};

}  // namespace orvane::httpserver
