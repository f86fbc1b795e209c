// QueryContext: the settings of one store query, carried in a Context so that interceptors and
// traversers see (and may change) the query that is running.
// Thread-safety: a QueryContext belongs to the query that made it; the Context that carries
// it is immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/context.h"

namespace lumora::sqlx {

struct QueryContext {
  std::string Op;    // the terminal operation ("All", "First"...)
  std::string Type;  // the record type name
  std::optional<bool> Unique;
  std::optional<int> Limit;
  std::optional<int> Offset;
  std::vector<std::string> Fields;
};

// A child of ctx carrying qc under the layer's query-context key.
Context NewQueryContext(const Context& ctx, std::shared_ptr<QueryContext> qc);
// The query context that ctx carries (kept alive by ctx), or null.
QueryContext* QueryFromContext(const Context& ctx);

}  // namespace lumora::sqlx
