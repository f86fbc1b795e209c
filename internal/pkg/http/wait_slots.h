// WaitSlots: how many requests may wait at once (on the platform, the database, an outgoing
// call), and the line of those that come while every slot is taken. A request that waits holds
// descriptors beside its connection's (connection_limit.h), so the slots bound what waiting can
// take of the descriptor limit, whatever the number of clients. A request that finds no slot
// free is not refused: it waits in line, holding nothing but its connection, and is started as
// soon as a slot is given back, first come first served.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "internal/pkg/mutex.h"

namespace lumora::http {

class WaitSlots {
 public:
  explicit WaitSlots(size_t slots) : free_(slots) {}
  WaitSlots(const WaitSlots&) = delete;
  WaitSlots& operator=(const WaitSlots&) = delete;

  // Takes a slot when one is free.
  bool TryTake() LUMORA_EXCLUDES(mu_);
  // Gets in line for a slot: start runs with it, at once on this thread when one has come free
  // meanwhile, else on the thread whose Release hands it on. Whoever holds a slot gives it back.
  void Queue(std::function<void()> start) LUMORA_EXCLUDES(mu_);
  // Gives a slot back; the first in line, if any, gets it and starts on this thread.
  void Release() LUMORA_EXCLUDES(mu_);

  // Requests in line now (for tests).
  size_t queued() const LUMORA_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  size_t free_ LUMORA_GUARDED_BY(mu_);
  std::deque<std::function<void()>> line_ LUMORA_GUARDED_BY(mu_);
};

}  // namespace lumora::http
