// Context: the request-scoped values and optional deadline passed first to every operation
// that takes one. A Context is immutable; With* return a new Context that shares its parent.
// Background() has no values and no deadline.
// Thread-safety: immutable, safe to share; stored values must themselves be safe to read.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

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

  // The value stored under key by the nearest WithValue, or nullptr.
  const std::any* Value(std::string_view key) const;
  // The value under key when it holds a T, else nullptr.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> values_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace lumora
