// Context: the request-scoped values, optional deadline and cancellation passed first to every
// operation that takes one. A Context is immutable; With* return a new Context that shares its
// parent. Background() has no values, no deadline and is never cancelled.
//
// Cancellation: WithCancel gives a context and the Canceller that cancels it (and every context
// made from it); a context made with WithCancel from a cancellable one is also cancelled with
// its parent. An operation that waits registers what ends its wait with OnCancel for as long
// as it waits; the callback runs once, on the thread that cancels (at once, on the calling
// thread, when the context is already cancelled), and must not block.
//
// Thread-safety: immutable, safe to share; stored values must themselves be safe to read.
// Cancel, Cancelled and OnCancel may be called from any thread at any time.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

class Context;
struct CancelState;  // private to context.cpp

// What a wait cut short by its context's cancellation fails with.
inline constexpr char kCanceled[] = "context canceled";

// Cancels the context it came with. Copies cancel the same context; cancelling twice is
// harmless.
class Canceller {
 public:
  void Cancel() const;

 private:
  friend class Context;
  std::shared_ptr<CancelState> state_;
};

// Keeps a callback registered with Context::OnCancel; destroying it unregisters the callback
// and, when the callback is running on another thread at that moment, waits for it to return,
// so that what the callback touches may be destroyed right afterwards.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();

 private:
  friend class Context;
  std::shared_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background() { return Context(); }

  Context WithValue(std::string key, std::any value) const;
  // The earlier of this context's deadline and the given one.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A context that the returned Canceller cancels, also cancelled when this one is.
  std::pair<Context, Canceller> WithCancel() const;

  // The value stored under key by the nearest WithValue, or nullptr.
  const std::any* Value(std::string_view key) const;
  // The value under key when it holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Whether the context has been cancelled, and whether it ever can be.
  bool Cancelled() const;
  bool Cancellable() const { return cancel_ != nullptr; }
  // Runs callback when the context is cancelled (see the top of this file); a context that can
  // never be cancelled returns an empty registration and never runs it.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> values_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<CancelState> cancel_;
};

}  // namespace lumora
