// Mutex, MutexLock and CondVar: std::mutex, a scoped lock and std::condition_variable as types
// clang's thread-safety analysis knows (see thread_annotations.h). libstdc++'s own carry no
// annotations, so state guarded by a std::mutex cannot be checked. These add nothing at run
// time: each call is the standard library's, inlined.
//
// Mutex has lock() and unlock() under the standard's names, so std::lock_guard and
// std::unique_lock also take one (tests do; the analysis does not see through those). A
// condition waits on the Mutex itself, held, as in:
//
//   MutexLock lock(mu_);
//   while (queue_.empty()) work_.Wait(mu_);
//
// which the analysis checks whole, where a predicate handed to a wait would run out of its
// sight.
//
// Thread-safety: Mutex and CondVar are meant to be shared between threads; a MutexLock belongs
// to the scope that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/pkg/thread_annotations.h"

namespace lumora {

class LUMORA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() LUMORA_ACQUIRE() { mu_.lock(); }
  void unlock() LUMORA_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from its making to the end of its scope. Unlock lets it go for a while and Lock
// takes it again; the end of the scope lets go only of a mutex still held.
class LUMORA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) LUMORA_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() LUMORA_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() LUMORA_RELEASE() { lock_.unlock(); }
  void Lock() LUMORA_ACQUIRE() { lock_.lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

class CondVar {
 public:
  // Lets go of mu until notified (or woken spuriously), then takes it again.
  void Wait(Mutex& mu) LUMORA_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // The same, waiting at most until deadline; false when it has passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) LUMORA_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace lumora
