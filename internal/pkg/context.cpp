/*
 * Implements the shared cancellation state behind Context and its immutable value chain. Each
 * WithCancel makes one CancelState that the Context, its Canceller and every CancelRegistration
 * made from it share. Cancel sets the flag once and drains callbacks one at a time with the mutex
 * released, while Unregister waits on the condition variable for a callback still running on
 * another thread. Values form a linked list searched newest first, and deadlines only ever move
 * earlier.
 */
#include "internal/pkg/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "internal/pkg/mutex.h"

namespace lumora {

struct CancelState {
  std::atomic<bool> cancelled{false};
  Mutex mu;
  std::map<uint64_t, std::function<void()>> callbacks LUMORA_GUARDED_BY(mu);
  uint64_t next_id LUMORA_GUARDED_BY(mu) = 1;
  // The callback being run by Cancel, and on which thread, so that unregistering it waits for
  // it unless it is unregistered from inside itself.
  uint64_t running LUMORA_GUARDED_BY(mu) = 0;
  std::thread::id running_on LUMORA_GUARDED_BY(mu);
  CondVar done;
  // Keeps this context registered with its parent's for as long as it lives.
  CancelRegistration parent;

  void Cancel() LUMORA_EXCLUDES(mu) {
    MutexLock lock(mu);
    // exchange lets only the first Cancel drain callbacks. Because the flag is set under mu and
    // OnCancel tests it under mu, no callback can be added after the drain starts.
    if (cancelled.exchange(true)) return;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      running_on = std::this_thread::get_id();
      std::function<void()> callback = std::move(it->second);
      callbacks.erase(it);
      // The callback is erased before the unlock, so an Unregister of it finds nothing left to
      // erase. The unlock lets it call OnCancel, Unregister or another Cancel without deadlocking
      // on mu.
      lock.Unlock();
      callback();
      lock.Lock();
      running = 0;
      done.NotifyAll();
    }
  }

  void Unregister(uint64_t id) LUMORA_EXCLUDES(mu) {
    MutexLock lock(mu);
    callbacks.erase(id);
    // On the cancelling thread the unregistering code is the callback itself, or something it
    // calls. Waiting there would never end, because running is only cleared after the callback
    // returns.
    if (running_on != std::this_thread::get_id())
      while (running == id) done.Wait(mu);
  }
};

void Canceller::Cancel() const {
  if (state_) state_->Cancel();
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // The registration held before the move is released first, so it is not leaked when this one
    // takes over other's.
    if (state_) state_->Unregister(id_);
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (state_) state_->Unregister(id_);
}

Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  c.values_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), values_});
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // With a deadline of now+1s, asking for now+9s keeps now+1s, while asking for now replaces it.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

std::pair<Context, Canceller> Context::WithCancel() const {
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    // The parent holds the child only weakly: a child that is gone needs no cancelling.
    state->parent = OnCancel([weak = std::weak_ptr<CancelState>(state)] {
      if (auto child = weak.lock()) child->Cancel();
    });
  }
  Context c = *this;
  c.cancel_ = state;
  Canceller canceller;
  canceller.state_ = std::move(state);
  return {std::move(c), std::move(canceller)};
}

const std::any* Context::Value(std::string_view key) const {
  // The walk starts at the newest node, so the nearest WithValue shadows earlier ones with the
  // same key.
  for (const Node* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

bool Context::Cancelled() const { return cancel_ && cancel_->cancelled.load(); }

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  CancelRegistration registration;
  if (!cancel_) return registration;
  {
    MutexLock lock(cancel_->mu);
    // A callback is either stored here before the drain, which then runs it, or run below because
    // cancellation already happened. It is never lost between the two.
    if (!cancel_->cancelled.load()) {
      registration.state_ = cancel_;
      registration.id_ = cancel_->next_id++;
      cancel_->callbacks.emplace(registration.id_, std::move(callback));
      return registration;
    }
  }
  // This runs outside the lock because the callback may itself use this context's OnCancel or
  // Unregister.
  callback();
  return registration;
}

}  // namespace lumora
