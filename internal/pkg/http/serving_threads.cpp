#include "internal/pkg/http/serving_threads.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace lumora::http {

namespace {

constexpr std::chrono::milliseconds kStandInLook{10};

}  // namespace

struct ServingThreads::Parked {
  CondVar wake;
  // Under the ServingThreads' mu_, which the analysis cannot name from here.
  std::optional<size_t> shard;
};

ServingThreads::ServingThreads(Loops loops, std::chrono::milliseconds idle_time)
    : loops_(std::move(loops)),
      idle_time_(idle_time),
      shards_(std::make_unique<Shard[]>(std::max<size_t>(1, loops_.shards))) {}

ServingThreads::~ServingThreads() {
  MutexLock lock(mu_);
  while (threads_ != 0) all_ended_.Wait(mu_);
}

bool ServingThreads::Serve() {
  {
    MutexLock lock(mu_);
    ++threads_;
    ++shards_[0].threads;
    for (size_t i = 1; i < loops_.shards; ++i) {
      ++threads_;
      ++shards_[i].threads;
      if (!Start(i, true)) {
        threads_ -= 2;  // this one and the thread that was not started
        return false;
      }
    }
  }
  Run(0, true);
  MutexLock lock(mu_);
  while (threads_ != 0) all_ended_.Wait(mu_);
  return true;
}

void ServingThreads::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  for (Parked* p : parked_) p->wake.NotifyOne();
}

void ServingThreads::Run(size_t shard, bool home) {
  // A shard's own thread stays with it.
  if (home) loops_.serve(shard);
  while (!loops_.done()) {
    // A stand-in looks often whether it is still needed: the wake of Held's end may have been
    // taken by another thread.
    loops_.serve_once(shard, std::min(idle_time_, kStandInLook));
    // It parks once another thread is free on the shard again: the shard's own thread, which
    // has just served a request, is the one likelier to run on a CPU that is awake.
    if (!Spare(shard)) continue;
    {
      MutexLock lock(mu_);
      Shard& s = shards_[shard];
      if (s.threads - s.held < 2) continue;
      --s.threads;
    }
    const auto next = Park();
    if (!next) break;
    shard = *next;
  }
  Ended();
}

bool ServingThreads::Spare(size_t shard) const {
  const Shard& s = shards_[shard];
  return s.threads - s.held >= 2;
}

std::optional<size_t> ServingThreads::Park() {
  MutexLock lock(mu_);
  Parked self;
  parked_.push_back(&self);
  const auto deadline = std::chrono::steady_clock::now() + idle_time_;
  while (!self.shard && !stopped_)
    if (!self.wake.WaitUntil(mu_, deadline)) break;
  if (!self.shard) parked_.erase(std::find(parked_.begin(), parked_.end(), &self));
  return self.shard;
}

bool ServingThreads::AddThread(size_t shard) {
  ++shards_[shard].threads;
  if (!parked_.empty()) {
    // The thread parked last: its stack and caches are the warmest.
    Parked* p = parked_.back();
    parked_.pop_back();
    p->shard = shard;
    p->wake.NotifyOne();
    return true;
  }
  ++threads_;
  if (Start(shard, false)) return true;
  --threads_;
  --shards_[shard].threads;
  return false;
}

bool ServingThreads::Start(size_t shard, bool home) {
  try {
    std::thread([this, shard, home] { Run(shard, home); }).detach();
    return true;
  } catch (const std::system_error&) {
    // Out of threads, or of memory for a stack.
    return false;
  }
}

void ServingThreads::Ended() {
  // Notified under the lock: the waiter cannot go on (and this object go) before this thread
  // has let go of the lock, after which it touches nothing.
  MutexLock lock(mu_);
  if (--threads_ == 0) all_ended_.NotifyAll();
}

ServingThreads::Held ServingThreads::Hold(size_t shard, bool alone) {
  MutexLock lock(mu_);
  Shard& s = shards_[shard];
  ++s.held;
  if (alone || s.threads > s.held || AddThread(shard)) return Held(this, shard);
  --s.held;
  return Held(nullptr, shard);
}

void ServingThreads::Ensure(size_t shard) {
  MutexLock lock(mu_);
  const Shard& s = shards_[shard];
  // Not started: the work waits for a held thread, as it would with one shard.
  if (s.threads == s.held) (void)AddThread(shard);
}

ServingThreads::Held::~Held() {
  if (!threads_) return;
  --threads_->shards_[shard_].held;
  // A stand-in that waits for the shard's work is told to look: it is no longer needed.
  if (threads_->Spare(shard_)) threads_->loops_.wake(shard_);
}

size_t ServingThreads::threads() const {
  MutexLock lock(mu_);
  return threads_;
}

size_t ServingThreads::parked() const {
  MutexLock lock(mu_);
  return parked_.size();
}

}  // namespace lumora::http
