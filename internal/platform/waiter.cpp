#include "internal/platform/waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace lumora::platform {

namespace {

// Without an eventfd (the system refused one), how often a wait looks at its context.
constexpr std::chrono::milliseconds kCancelPoll{20};

// The calling thread's eventfd for cancellations (-1 when the system refused one).
int ThreadWake() {
  static thread_local const struct Wake {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Wake() {
      if (fd >= 0) close(fd);
    }
  } wake;
  return wake.fd;
}

// Empties the eventfd, so that the thread's next wait does not wake for an old cancellation.
void Drain(int wake) {
  uint64_t count;
  (void)!read(wake, &count, sizeof count);
}

}  // namespace

Context::Clock::time_point DeadlineOf(const Context& ctx, std::chrono::milliseconds timeout) {
  const auto bound = Context::Clock::now() + timeout;
  const auto deadline = ctx.Deadline();
  return deadline ? std::min(bound, *deadline) : bound;
}

Waiter::~Waiter() {
  // Unregistered first: the callback may be writing to the eventfd right now.
  on_cancel_ = {};
  if (wake_ >= 0 && ctx_.Cancelled()) Drain(wake_);
}

Woken Waiter::Wait(int fd, short events, Context::Clock::time_point until) {
  until = std::min(until, deadline_);
  if (wake_ < 0 && ctx_.Cancellable()) {
    wake_ = ThreadWake();
    if (wake_ >= 0) {
      on_cancel_ = ctx_.OnCancel([wake = wake_] {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
      });
    }
  }
  for (;;) {
    if (ctx_.Cancelled()) return Woken::kCancelled;
    const auto now = Context::Clock::now();
    if (now >= until) return Woken::kTimedOut;
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    slice = std::min<std::chrono::milliseconds>(slice, std::chrono::minutes(1));
    if (wake_ < 0 && ctx_.Cancellable()) slice = std::min(slice, kCancelPoll);
    pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    const int n = poll(fds, wake_ >= 0 ? 2 : 1, static_cast<int>(slice.count()));
    if (n < 0 && errno != EINTR) return Woken::kReady;
    if (n > 0 && fds[0].revents != 0) return Woken::kReady;
    // Another waiter of this thread, under another context, was cancelled and has not yet
    // emptied the eventfd.
    if (n > 0 && !ctx_.Cancelled()) Drain(wake_);
  }
}

}  // namespace lumora::platform
