// Compiled by CTest only, with clang's -Wthread-safety (see CMakeLists.txt): guarded state
// touched with its lock held, and, with LUMORA_TOUCH_UNGUARDED, without it.
#include "internal/pkg/mutex.h"

namespace lumora {

class Counter {
 public:
  void Add() LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    AddLocked();
    while (count_ > 10) changed_.Wait(mu_);
    lock.Unlock();
    lock.Lock();
    ++count_;
  }
  int count() LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }
#ifdef LUMORA_TOUCH_UNGUARDED
  void AddUnguarded() { ++count_; }
  void AddLockedUnguarded() { AddLocked(); }
#endif

 private:
  void AddLocked() LUMORA_REQUIRES(mu_) {
    ++count_;
    changed_.NotifyAll();
  }

  Mutex mu_;
  CondVar changed_;
  int count_ LUMORA_GUARDED_BY(mu_) = 0;
};

}  // namespace lumora
