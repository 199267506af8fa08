#include "internal/httpserver/handler_pool.h"

#include <exception>
#include <utility>

#include "internal/base/log.h"

namespace orvane::httpserver {
namespace {

// Calls f, logging what it throws: an exception must not end the pool thread (and with it
// the process, through std::terminate).
template <class F>
void Guarded(F& f) noexcept {
  try {
    try {
      f();
    } catch (const std::exception& e) {
      base::LogError("http: handler pool task threw", {{"error", std::string_view(e.what())}});
    } catch (...) {
      base::LogError("http: handler pool task threw");
    }
  } catch (...) {  // the log line itself failed (out of memory): nothing more to do
  }
}

}  // namespace

HandlerPool::HandlerPool(Options options) : options_(options) {}

HandlerPool::~HandlerPool() { Join(); }

HandlerPool::Submitted HandlerPool::Submit(Task task, Task then) {
  Reap();
  // The slot is taken first, so that two submissions cannot both take the last one.
  if (running_.fetch_add(1) >= options_.maxThreads) {
    running_.fetch_sub(1);
    return Submitted::kAtLimit;  // the task (and what it owns) goes without the lock held
  }
  Job job{std::move(task), std::move(then)};
  {
    std::unique_lock lock(mu_);
    if (joining_) {
      lock.unlock();
      running_.fetch_sub(1);
      return Submitted::kJoining;
    }
    if (idle_ > tasks_.size()) {  // a waiting thread takes it
      try {
        tasks_.push_back(std::move(job));
      } catch (const std::exception& e) {
        lock.unlock();
        running_.fetch_sub(1);
        base::LogError("http: cannot queue a handler task",
                       {{"error", std::string_view(e.what())}});
        return Submitted::kNoThread;
      }
      lock.unlock();
      work_.notify_one();
      return Submitted::kTaken;
    }
    ++starting_;  // keeps Join waiting until the new thread is registered
  }
  if (!StartThread(job)) {
    running_.fetch_sub(1);
    return Submitted::kNoThread;
  }
  return Submitted::kTaken;
}

bool HandlerPool::StartThread(Job& job) {
  auto failed = [&](const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      --starting_;
    }
    done_.notify_all();
    base::LogError(
        "http: cannot start a handler thread",
        {{"error", std::string_view(e.what())}, {"threads", static_cast<uint64_t>(Threads())}});
    return false;
  };
  // The map node is allocated before the thread starts: once a thread runs, registering it
  // must not fail (a joinable std::thread destroyed unjoined ends the process).
  ThreadMap::node_type node;
  try {
    ThreadMap scratch;
    node = scratch.extract(scratch.try_emplace(std::thread::id()).first);
  } catch (const std::exception& e) {
    return failed(e);
  }
  std::thread t;
  try {
    t = std::thread([this, first = std::move(job)]() mutable { Loop(std::move(first)); });
  } catch (const std::exception& e) {  // the job went with the thread's state, unrun
    return failed(e);
  }
  {
    std::lock_guard lock(mu_);
    node.key() = t.get_id();
    node.mapped() = std::move(t);
    live_.insert(std::move(node));
    --starting_;
  }
  done_.notify_all();
  return true;
}

void HandlerPool::RunOne(Job& job) {
  Guarded(job.task);
  running_.fetch_sub(1);  // before `then` hands the result on, and before the job is destroyed
  if (job.then) Guarded(job.then);
  job = {};  // what the job owns goes before the thread waits for the next one
}

void HandlerPool::Loop(Job first) {
  RunOne(first);
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    work_.wait_for(lock, options_.idleExit, [&] { return !tasks_.empty() || joining_; });
    --idle_;
    if (tasks_.empty()) break;  // idle for too long, or joining with nothing left to do
    Job job = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    RunOne(job);
    lock.lock();
  }
  // The thread that started this one registers it right after the start; it may not have
  // done so yet.
  const std::thread::id self = std::this_thread::get_id();
  done_.wait(lock, [&] { return live_.contains(self); });
  ended_.insert(live_.extract(self));  // moves the node: nothing to allocate
  done_.notify_all();
}

void HandlerPool::Reap() {
  ThreadMap ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& [id, t] : ended) t.join();  // they have left Loop: this is quick
}

void HandlerPool::Join() {
  {
    std::unique_lock lock(mu_);
    joining_ = true;
    work_.notify_all();
    done_.wait(lock, [&] { return live_.empty() && starting_ == 0; });
  }
  Reap();
}

size_t HandlerPool::Threads() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

size_t HandlerPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace orvane::httpserver
