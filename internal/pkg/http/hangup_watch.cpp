#include "internal/pkg/http/hangup_watch.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace lumora::http {

HangupWatch::HangupWatch(boost::asio::io_context& ioc) : epoll_(ioc) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  epoll_.assign(fd);
  Arm();
}

HangupWatch::Ticket::Ticket(HangupWatch& watch, int fd, bool& in_set, Canceller cancel)
    : watch_(watch) {
  entry_.cancel = std::move(cancel);
  {
    MutexLock lock(watch_.mu_);
    id_ = ++watch_.last_id_;
    watch_.watched_.emplace(id_, &entry_);
  }
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id_;
  // Not watched (out of kernel memory): the request runs to its end, as it would for a client
  // that stays.
  if (::epoll_ctl(watch_.epoll_.native_handle(), in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd,
                  &event) == 0)
    in_set = true;
}

bool HangupWatch::Ticket::Leave() {
  if (std::exchange(left_, true)) return entry_.left;
  MutexLock lock(watch_.mu_);
  watch_.watched_.erase(id_);
  return entry_.left;
}

// Asio waits for the epoll set to become readable, then its events are taken here. Armed again
// before they are taken, so that an event that comes meanwhile is never missed (its wake-up at
// worst finds nothing left).
void HangupWatch::Arm() {
  epoll_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [this](boost::system::error_code ec) {
                      if (ec) return;
                      Arm();
                      Take();
                    });
}

void HangupWatch::Take() {
  std::array<epoll_event, 64> events;
  int n;
  do {
    n = ::epoll_wait(epoll_.native_handle(), events.data(), events.size(), 0);
    for (int i = 0; i < n; ++i) {
      // Copied out: epoll_event is packed on x86-64, so its u64 is not aligned for a reference.
      const uint64_t id = events[i].data.u64;
      Canceller cancel;
      {
        MutexLock lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        it->second->left = true;
        cancel = it->second->cancel;
      }
      cancel.Cancel();
    }
  } while (n == static_cast<int>(events.size()));
}

}  // namespace lumora::http
