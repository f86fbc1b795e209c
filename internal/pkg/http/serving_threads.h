// ServingThreads: the threads that serve the server's connections, as many as the work needs.
//
// The connections are spread over a few shards, one event loop each (as many as the CPUs the
// process may use), and every shard has a thread of its own that waits for the loop's next piece
// of work (a connection readable, a reply written, a timer) and runs it: quick requests, which
// never wait, are served there and cost no thread switch at all.
//
// A request whose handler may wait (on the platform, the database, an outgoing HTTPS call) is
// served on the thread that read it too, so no hand-off to another thread and back costs it
// time: it holds its thread (Hold), and while it does, another thread stands in for it on the
// shard's loop, serving the shard's other connections: a parked one woken, or a new one started.
// Once another thread is free on the shard again, a stand-in parks; a thread parked for the idle
// time ends. So nothing one request waits for delays another, the threads grow with the
// requests that wait at the same time and shrink again, and there is no queue and no cap: what
// bounds the threads is the caller (at most one request per connection is served at a time, and
// connections are capped).
//
// Measured on this 8-core machine (bench/led: GET /api/led-status one request after another on
// one connection, against the bare open+call+close loop, both then through gRPC's own client):
// handing each waiting request to a pool thread and its reply back to the connection's I/O
// thread made 0.46 of the bare loop, two thread wake-ups on every request's critical path; one
// event loop run by all the threads at once woke a thread for nearly every step of every request
// (3.5 futex calls a request) and made 0.51-0.60; a shard per CPU with stand-ins made 0.66-0.73,
// as much as the same handler run right on the I/O thread (0.66-0.88 in the same runs, which
// would hold every other request).
//
// Thread-safety: Hold, Stop and the counts may be called from any thread; Serve once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/pkg/mutex.h"

namespace lumora::http {

class ServingThreads {
 public:
  struct Loops {
    size_t shards = 1;
    // Serves a shard until serving ends: what the shard's own thread does. Several threads may
    // run a shard's loop at once; work queued by one of them must reach the others.
    std::function<void(size_t shard)> serve;
    // Runs one piece of a shard's work, waiting at most `wait` for it: what a stand-in does.
    std::function<void(size_t shard, std::chrono::milliseconds wait)> serve_once;
    // Makes a thread that waits for the shard's work come back from serve_once soon.
    std::function<void(size_t shard)> wake;
    // Whether serving has ended; every thread returns once it says so (see Stop).
    std::function<bool()> done;
  };

  ServingThreads(Loops loops, std::chrono::milliseconds idle_time);
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;
  // Waits for every thread to end: serving must have ended (done says so, and Stop was called).
  ~ServingThreads();

  // Serves shard 0 on the calling thread and every other shard on a thread of its own, until
  // done; returns true once every thread has ended. False at once when a shard's thread could
  // not be started: the caller ends serving, and the threads started end with it.
  bool Serve() LUMORA_EXCLUDES(mu_);
  // Serving has ended (done says so now): parked threads end too.
  void Stop() LUMORA_EXCLUDES(mu_);

  // The calling thread, one of the shard's, is held by a request whose handler may wait; while
  // it is, another thread serves the shard. Unless the caller knows that nothing else needs the
  // shard meanwhile (alone): then none is woken for it, until Ensure says that something does.
  class Held {
   public:
    Held(Held&& other) noexcept : threads_(other.threads_), shard_(other.shard_) {
      other.threads_ = nullptr;
    }
    Held& operator=(Held&&) = delete;
    ~Held();
    // False when no other thread could be started for the shard (the system's limit on threads
    // or memory): the request must not be served.
    explicit operator bool() const { return threads_ != nullptr; }

   private:
    friend class ServingThreads;
    Held(ServingThreads* threads, size_t shard) : threads_(threads), shard_(shard) {}
    ServingThreads* threads_;
    size_t shard_;
  };
  Held Hold(size_t shard, bool alone = false) LUMORA_EXCLUDES(mu_);
  // New work has come to the shard (a connection): when all its threads are held, another one is
  // woken or started for it.
  void Ensure(size_t shard) LUMORA_EXCLUDES(mu_);

  // Threads alive right now, and those parked (for tests and benchmarks).
  size_t threads() const LUMORA_EXCLUDES(mu_);
  size_t parked() const LUMORA_EXCLUDES(mu_);

 private:
  struct Shard {
    // Changed under mu_; read without it where a stale count does no harm.
    std::atomic<size_t> threads{0};
    std::atomic<size_t> held{0};
  };
  struct Parked;

  // Serves shard (for good when it is the shard's own thread; else shard after shard, as it is
  // handed them) until serving ends or it has been parked for the idle time.
  void Run(size_t shard, bool home) LUMORA_EXCLUDES(mu_);
  // Whether the calling thread, one of shard's, may leave it: another one is free there.
  bool Spare(size_t shard) const;
  // Hands shard to a parked thread, or starts one for it. False when none could be.
  bool AddThread(size_t shard) LUMORA_REQUIRES(mu_);
  bool Start(size_t shard, bool home);
  // The shard the thread is handed next, or none when it is to end.
  std::optional<size_t> Park() LUMORA_EXCLUDES(mu_);
  void Ended() LUMORA_EXCLUDES(mu_);

  const Loops loops_;
  const std::chrono::milliseconds idle_time_;
  std::unique_ptr<Shard[]> shards_;
  mutable Mutex mu_;
  CondVar all_ended_;
  std::vector<Parked*> parked_ LUMORA_GUARDED_BY(mu_);
  size_t threads_ LUMORA_GUARDED_BY(mu_) = 0;
  bool stopped_ LUMORA_GUARDED_BY(mu_) = false;
};

}  // namespace lumora::http
