#include "internal/httpserver/handler_pool.h"

#include <exception>
#include <utility>

namespace orvane::httpserver {

HandlerPool::HandlerPool(Options options) : options_(options) {}

HandlerPool::~HandlerPool() { Join(); }

bool HandlerPool::Submit(Task task) {
  Reap();
  std::unique_lock lock(mu_);
  if (joining_) return false;
  if (idle_ > tasks_.size()) {  // a waiting thread takes it
    tasks_.push_back(std::move(task));
    lock.unlock();
    work_.notify_one();
    return true;
  }
  if (live_.size() >= options_.maxThreads) {
    lock.unlock();  // the task (and what it owns) goes without the lock held
    return false;
  }
  tasks_.push_back(std::move(task));
  try {
    std::thread t([this] { Loop(); });
    live_.emplace(t.get_id(), std::move(t));
  } catch (const std::exception&) {
    Task refused = std::move(tasks_.back());
    tasks_.pop_back();
    lock.unlock();
    return false;
  }
  return true;
}

void HandlerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    work_.wait_for(lock, options_.idleExit, [&] { return !tasks_.empty() || joining_; });
    --idle_;
    if (tasks_.empty()) break;  // idle for too long, or joining with nothing left to do
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task owns goes before the next one starts
    lock.lock();
  }
  auto self = live_.extract(std::this_thread::get_id());
  ended_.push_back(std::move(self.mapped()));
  done_.notify_all();
}

void HandlerPool::Reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();  // they have left Loop: this is quick
}

void HandlerPool::Join() {
  {
    std::unique_lock lock(mu_);
    joining_ = true;
    work_.notify_all();
    done_.wait(lock, [&] { return live_.empty(); });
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
