// The migration of the store's two tables: their descriptions (built from the schema
// declarations) and Schema, which runs the SQL layer's migrator over them on the client's
// driver, or writes the statements it would run.
// Thread-safety: run once at start-up, before the client is shared.
#pragma once

#include <memory>
#include <ostream>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/store/sqlx/schema.h"

namespace lumora::sqlx {
class Driver;
}

namespace lumora::store::migrate {

// Column lists and table descriptions: `schedules`, then `server_chan_configs`.
const std::vector<sqlx::Column>& SchedulesColumns();
const std::vector<sqlx::Column>& ServerChanConfigsColumns();
const std::vector<sqlx::Table>& Tables();

class Schema {
 public:
  explicit Schema(std::shared_ptr<sqlx::Driver> drv) : drv_(std::move(drv)) {}
  Error Create(const Context& ctx, sqlx::MigrateOptions opts = {}) const;
  // Writes each statement the migration would run, instead of running it.
  Error WriteTo(const Context& ctx, std::ostream& out, sqlx::MigrateOptions opts = {}) const;
  const std::shared_ptr<sqlx::Driver>& driver() const { return drv_; }

 private:
  std::shared_ptr<sqlx::Driver> drv_;
};

inline Schema NewSchema(std::shared_ptr<sqlx::Driver> drv) { return Schema(std::move(drv)); }

Error Create(const Context& ctx, const Schema& schema, const std::vector<sqlx::Table>& tables,
             sqlx::MigrateOptions opts = {});

}  // namespace lumora::store::migrate
