#include "internal/store/sqlx/query_context.h"

namespace lumora::sqlx {

namespace {
constexpr std::string_view kKey = "lumora.sqlx.query_context";
}

Context NewQueryContext(const Context& ctx, std::shared_ptr<QueryContext> qc) {
  return ctx.WithValue(std::string(kKey), std::move(qc));
}

std::shared_ptr<QueryContext> QueryFromContext(const Context& ctx) {
  auto* qc = ctx.Get<std::shared_ptr<QueryContext>>(kKey);
  return qc ? *qc : nullptr;
}

}  // namespace lumora::sqlx
