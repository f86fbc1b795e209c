/*
 * Tracks free slots and a first-come line of start callbacks under mu_; every start callback runs
 * after the lock is let go, on the thread of Queue or Release.
 */
#include "internal/pkg/http/wait_slots.h"

#include <utility>

namespace lumora::http {

bool WaitSlots::TryTake() {
  MutexLock lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void WaitSlots::Queue(std::function<void()> start) {
  {
    MutexLock lock(mu_);
    if (free_ == 0) {
      line_.push_back(std::move(start));
      return;
    }
    --free_;
  }
  start();
}

void WaitSlots::Release() {
  std::function<void()> next;
  {
    MutexLock lock(mu_);
    // When someone waits, the slot is handed on and free_ stays as it is, so a TryTake meanwhile
    // cannot take it.
    if (line_.empty()) {
      ++free_;
      return;
    }
    next = std::move(line_.front());
    line_.pop_front();
  }
  next();
}

size_t WaitSlots::queued() const {
  MutexLock lock(mu_);
  return line_.size();
}

}  // namespace lumora::http
