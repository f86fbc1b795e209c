// The entity store's four error kinds (a failed field check, a missing record, more than one
// record where one was expected, a statement the database refused for a constraint) and the
// tests of kind that walk an error's chain of causes. Also the abort used by the operations
// whose names end in X, which throw instead of returning their error.
// Thread-safety: errors are immutable values; every function here is pure.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "internal/pkg/error.h"

namespace lumora::store {

// A field whose check failed before any statement ran. The text is err's text unchanged;
// err is the cause.
struct ValidationError : ErrorKind {
  ValidationError(std::string name, Error e) : Name(std::move(name)), err(std::move(e)) {}
  std::string Name;
  Error err;
};

// No record where one was asked for: "ent: <label> not found".
struct NotFoundError : ErrorKind {
  explicit NotFoundError(std::string l) : label(std::move(l)) {}
  std::string label;
};

// More than one record where exactly one was expected: "ent: <label> not singular".
struct NotSingularError : ErrorKind {
  explicit NotSingularError(std::string l) : label(std::move(l)) {}
  std::string label;
};

// A statement refused for a constraint: "ent: constraint failed: <msg>", wrap is the cause.
struct ConstraintError : ErrorKind {
  ConstraintError(std::string m, Error w) : msg(std::move(m)), wrap(std::move(w)) {}
  std::string msg;
  Error wrap;
};

Error NewValidationError(std::string name, Error err);
Error NewNotFoundError(std::string label);
Error NewNotSingularError(std::string label);
// msg is always the text of wrap.
Error NewConstraintError(Error wrap);

// True when err or any error along its causes is of the kind; false for success.
bool IsNotFound(const Error& err);
bool IsNotSingular(const Error& err);
bool IsValidationError(const Error& err);
bool IsConstraintError(const Error& err);

// Thrown by the X forms: they abort the calling task with the error they would have
// returned. The HTTP recovery layer and the checker loop catch std::exception.
class Abort : public std::exception {
 public:
  explicit Abort(Error err) : err_(std::move(err)) {}
  const char* what() const noexcept override { return err_.message().c_str(); }
  const Error& error() const noexcept { return err_; }

 private:
  Error err_;
};

[[noreturn]] void Throw(const Error& err);
inline void Must(const Error& err) {
  if (err) Throw(err);
}
template <class T>
T Must(Result<T> r) {
  if (!r.ok()) Throw(r.error());
  return std::move(r).value();
}

}  // namespace lumora::store
