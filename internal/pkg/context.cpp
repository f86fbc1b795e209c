#include "internal/pkg/context.h"

namespace lumora {

Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  c.values_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), values_});
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

}  // namespace lumora
