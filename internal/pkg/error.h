// Errors as values.
//
// An Error is a cheap, copyable handle to an immutable node holding a message, an optional
// cause and an optional typed kind. The empty Error means success. Wrapping keeps the cause,
// so callers can walk the chain to find a typed kind (see As) or a particular error value (Is).
// Thread-safety: Errors are immutable and may be shared freely between threads.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace lumora {

// Base of typed error kinds. A kind carries the structured data of an error (a record label,
// a field name...) so that callers can test for it without parsing messages.
struct ErrorKind {
  virtual ~ErrorKind() = default;
};

class Error {
 public:
  Error() noexcept = default;  // success
  explicit Error(std::string message, Error cause = {});

  // An error carrying a typed kind K (a subclass of ErrorKind).
  template <class K>
  static Error Typed(std::string message, K kind, Error cause = {}) {
    return Error(std::move(message), std::move(cause), std::make_shared<const K>(std::move(kind)));
  }

  // True when this is an error (not success).
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full message; empty for success.
  const std::string& message() const noexcept;
  // The wrapped cause; success when there is none.
  const Error& cause() const noexcept;

  // The first node in the chain, this one included, whose kind is a K.
  template <class K>
  const K* As() const noexcept;
  // Whether target (compared by identity) stands anywhere in the chain.
  bool Is(const Error& target) const noexcept;

  // Identity: two handles are equal when they share the same node (or are both success).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  Error(std::string message, Error cause, std::shared_ptr<const ErrorKind> kind);

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorKind> kind;
};

template <class K>
const K* Error::As() const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get())
    if (auto* k = dynamic_cast<const K*>(n->kind.get())) return k;
  return nullptr;
}

// prefix + cause.message(), keeping cause as the cause: Wrap("failed to x: ", err).
Error Wrap(std::string_view prefix, const Error& cause);

// Thrown by Result's value accessors when there is no value to read: reading the value of a
// failure is a programming error, and it fails the same way in every build. what() is the
// failure's text; the HTTP recovery layer and the checker loop catch it like any std::exception.
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(Error err);
  // The failure whose value was read; success for a result that holds neither.
  const Error& error() const noexcept { return err_; }

 private:
  Error err_;
};

// A value of type T, or the Error that prevented it.
//
// A Result made from the empty Error holds neither a value nor an error: ok() is true (there
// is no failure to report) while has_value() is false. Pipelines that take results from code
// they do not own (hooks, interceptors) test has_value() before reading.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const noexcept { return error_.ok(); }
  explicit operator bool() const noexcept { return ok(); }
  bool has_value() const noexcept { return value_.has_value(); }
  const Error& error() const noexcept { return error_; }

  // Each throws BadResultAccess when there is no value.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  // The value, or fallback when there is none.
  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  T& checked() {
    if (!value_) throw BadResultAccess(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) throw BadResultAccess(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace lumora
