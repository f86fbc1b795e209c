// HangupWatch: tells when the client of a request that is being served leaves. While a handler
// waits, its connection's own reads cannot run (the handler holds the connection's strand), so
// the socket is watched apart, in an epoll set of its own for the peer's end of stream
// (EPOLLRDHUP) or a reset (EPOLLHUP, EPOLLERR), which asio's reactor waits on beside the
// sockets; the request's context is then cancelled. Bytes the client sends meanwhile (a
// pipelined next request) stay in the socket for later.
//
// A socket joins the set with its connection's first watched request and stays in it, one-shot,
// until it is closed: each later request only arms it again, one system call instead of an add
// and a removal. An event that comes between two requests finds no request to cancel.
//
// Thread-safety: tickets may be taken and left on any thread; the events are taken on the
// thread that runs the event loop given to the watch. The loop must outlive the watch.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <unordered_map>

#include "internal/pkg/context.h"
#include "internal/pkg/mutex.h"

namespace lumora::http {

class HangupWatch {
  struct Entry {
    Canceller cancel;
    // Set under the watch's mu_ while the entry is watched; the analysis cannot name another
    // object's mutex here.
    bool left = false;
  };

 public:
  explicit HangupWatch(boost::asio::io_context& ioc);

  // Watches one socket while it is held; cancels the request when its client leaves.
  class Ticket {
   public:
    // in_set: whether the socket has joined the set; kept by its connection.
    Ticket(HangupWatch& watch, int fd, bool& in_set, Canceller cancel);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { (void)Leave(); }

    // Ends the watch; whether the client left meanwhile.
    bool Leave() LUMORA_EXCLUDES(watch_.mu_);

   private:
    HangupWatch& watch_;
    bool left_ = false;
    uint64_t id_ = 0;
    Entry entry_;
  };

 private:
  void Arm();
  void Take() LUMORA_EXCLUDES(mu_);

  boost::asio::posix::stream_descriptor epoll_;
  Mutex mu_;
  uint64_t last_id_ LUMORA_GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, Entry*> watched_ LUMORA_GUARDED_BY(mu_);
};

}  // namespace lumora::http
