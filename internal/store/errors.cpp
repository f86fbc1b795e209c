/*
 * Builds the store's four typed errors and answers which kind an error is. The validation and
 * constraint constructors keep the wrapped error as the cause, so the kind tests still reach it.
 * The not-found and not-singular constructors build a fixed text from the label and carry no
 * cause.
 */
#include "internal/store/errors.h"

namespace lumora::store {

Error NewValidationError(std::string name, Error err) {
  std::string text = err.message();
  // The copy is taken because err is moved into the kind on the next line but is also needed as
  // the cause.
  Error cause = err;
  return Error::Typed(std::move(text), ValidationError(std::move(name), std::move(err)),
                      std::move(cause));
}

Error NewNotFoundError(std::string label) {
  std::string text = "ent: " + label + " not found";
  return Error::Typed(std::move(text), NotFoundError(std::move(label)));
}

Error NewNotSingularError(std::string label) {
  std::string text = "ent: " + label + " not singular";
  return Error::Typed(std::move(text), NotSingularError(std::move(label)));
}

Error NewConstraintError(Error wrap) {
  // msg is copied out before wrap is moved into the kind. ConstraintError::msg therefore always
  // equals the wrapped text.
  std::string msg = wrap.message();
  std::string text = "ent: constraint failed: " + msg;
  Error cause = wrap;
  return Error::Typed(std::move(text), ConstraintError(std::move(msg), std::move(wrap)),
                      std::move(cause));
}

bool IsNotFound(const Error& err) { return err.As<NotFoundError>() != nullptr; }
bool IsNotSingular(const Error& err) { return err.As<NotSingularError>() != nullptr; }
bool IsValidationError(const Error& err) { return err.As<ValidationError>() != nullptr; }
bool IsConstraintError(const Error& err) { return err.As<ConstraintError>() != nullptr; }

// Wrapping the error in Abort lets a catcher recover the full Error through error(), not just the
// text from what().
void Throw(const Error& err) { throw Abort(err); }

}  // namespace lumora::store
