// Waiter: how one gateway operation waits for its socket. A wait ends when the socket is ready
// for what was asked, when the operation's deadline passes, or at once when the operation's
// context is cancelled: the cancellation writes to an eventfd that the wait polls beside the
// socket. Each thread keeps one such eventfd for all its waits, made when a context that can be
// cancelled first has to wait on it: making and closing one for every call cost two system calls
// of some thirty in a request that asks the platform.
//
// Thread-safety: a Waiter belongs to the thread of its operation; its context may be cancelled
// from any thread.
#pragma once

#include <chrono>

#include "internal/pkg/context.h"

namespace lumora::platform {

// The earlier of now + timeout and the context's deadline.
Context::Clock::time_point DeadlineOf(const Context& ctx, std::chrono::milliseconds timeout);

enum class Woken { kReady, kTimedOut, kCancelled };

class Waiter {
 public:
  // The context must outlive the waiter.
  Waiter(const Context& ctx, Context::Clock::time_point deadline)
      : ctx_(ctx), deadline_(deadline) {}
  Waiter(Context&& ctx, Context::Clock::time_point deadline) = delete;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Waits until fd has one of events (POLLIN, POLLOUT), until the deadline or `until`, when that
  // comes first, or until the context is cancelled. A socket that failed counts as ready: what
  // the caller does with it next tells the failure.
  Woken Wait(int fd, short events,
             Context::Clock::time_point until = Context::Clock::time_point::max());

  Context::Clock::time_point deadline() const { return deadline_; }
  bool Expired() const { return Context::Clock::now() >= deadline_; }
  bool Cancelled() const { return ctx_.Cancelled(); }
  // Whether the operation was cut short: cancelled, or past its deadline.
  bool CutShort() const { return Cancelled() || Expired(); }

 private:
  const Context& ctx_;
  const Context::Clock::time_point deadline_;
  int wake_ = -1;  // the thread's eventfd, once registered with the context
  CancelRegistration on_cancel_;
};

}  // namespace lumora::platform
