#include "internal/pkg/http/task_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace lumora::http {

struct TaskPool::Worker {
  std::condition_variable wake;
  std::function<void()> task;
};

TaskPool::TaskPool(std::chrono::milliseconds idle_time) : idle_time_(idle_time) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->wake.notify_one();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

bool TaskPool::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->wake.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  try {
    // Detached: the thread ends by itself once idle, and the destructor waits for the count of
    // live threads instead of joining each one.
    std::thread([this, t = std::move(task)]() mutable {
      Worker self;
      Loop(&self, std::move(t));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // Out of threads (or memory for a stack).
    lock.lock();
    if (--threads_ == 0) all_done_.notify_all();
    return false;
  }
}

void TaskPool::Loop(Worker* self, std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lock(mu_);
    idle_.push_back(self);
    self->wake.wait_for(lock, idle_time_, [&] { return self->task || stopping_; });
    if (self->task) {  // Run took it off the idle list
      task = std::move(self->task);
      self->task = nullptr;
      continue;
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), self));
    // Notified under the lock: the destructor cannot go on (and destroy the lock and this
    // condition) before this thread has let go of the lock, after which it touches nothing.
    if (--threads_ == 0) all_done_.notify_all();
    return;
  }
}

size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t TaskPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace lumora::http
