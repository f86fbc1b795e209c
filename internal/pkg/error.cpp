/*
 * Implements the node chain behind Error, the success fallbacks returned by reference, identity
 * search through causes, and Wrap.
 */
#include "internal/pkg/error.h"

namespace lumora {

namespace {
// These are static objects so that message() and cause() on success can return references that
// outlive the call.
const std::string kEmpty;
const Error kSuccess;
}  // namespace

Error::Error(std::string message, Error cause)
    : Error(std::move(message), std::move(cause), nullptr) {}

Error::Error(std::string message, Error cause, std::shared_ptr<const ErrorKind> kind)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(cause), std::move(kind)})) {}

const std::string& Error::message() const noexcept { return node_ ? node_->message : kEmpty; }

const Error& Error::cause() const noexcept { return node_ ? node_->cause : kSuccess; }

bool Error::Is(const Error& target) const noexcept {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get())
    if (n == target.node_.get()) return true;
  // Success is found only in success: Error("x").Is(Error()) is false, and Error().Is(Error()) is
  // true.
  return !node_ && !target.node_;
}

BadResultAccess::BadResultAccess(Error err)
    : std::logic_error(err ? err.message() : "result holds neither a value nor an error"),
      err_(std::move(err)) {}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += cause.message();
  return Error(std::move(message), cause);
}

}  // namespace lumora
