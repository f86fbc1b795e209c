#include "internal/store/sqlx/query_context.h"

namespace lumora::sqlx {

namespace {
// Short enough to be kept in the key's own string, without an allocation per query.
constexpr std::string_view kKey = "sqlx.query";
}  // namespace

Context NewQueryContext(const Context& ctx, std::shared_ptr<QueryContext> qc) {
  return ctx.WithValue(std::string(kKey), std::move(qc));
}

QueryContext* QueryFromContext(const Context& ctx) {
  auto* qc = ctx.Get<std::shared_ptr<QueryContext>>(kKey);
  return qc ? qc->get() : nullptr;
}

}  // namespace lumora::sqlx
