/*
 * Turns the schema declarations into table descriptions for the SQL layer and runs its migrator
 * over them. Each field kind maps to a column type, and a bool or string default becomes the
 * column default. Both column lists and the table list are built once, on first use, in
 * function-local statics. Schema::Create migrates through the client's driver, while WriteTo runs
 * the same path through a driver that writes the statements to a stream.
 */
#include "internal/store/migrate/migrate.h"

#include <string>

#include "internal/store/schema/schema.h"
#include "internal/store/sqlx/driver.h"

namespace lumora::store::migrate {

namespace {

sqlx::ColumnType TypeOf(schema::Kind kind) {
  switch (kind) {
    case schema::Kind::Uuid:
      return sqlx::ColumnType::kUuid;
    case schema::Kind::Json:
      return sqlx::ColumnType::kJson;
    case schema::Kind::Int64:
      return sqlx::ColumnType::kInt;
    case schema::Kind::Enum:
      return sqlx::ColumnType::kEnum;
    case schema::Kind::Bool:
      return sqlx::ColumnType::kBool;
    case schema::Kind::String:
      // String breaks out of the switch to the shared return below, which also serves any value
      // outside the listed kinds.
      break;
  }
  return sqlx::ColumnType::kString;
}

// The description of a declared field; a generated default (the id generator) is the store's
// own business and is not part of the table.
sqlx::Column ColumnOf(const schema::Field& f) {
  sqlx::Column c{.name = f.Column(), .type = TypeOf(f.kind), .enum_values = f.enum_values};
  // Only a bool or std::string held in the std::any becomes a column default. A default of any
  // other type leaves the column without one.
  if (auto* b = std::any_cast<bool>(&f.default_value)) {
    c.default_value = sqlx::Arg(*b);
  } else if (auto* s = std::any_cast<std::string>(&f.default_value)) {
    c.default_value = sqlx::Arg(*s);
  }
  return c;
}

template <class Declaration>
std::vector<sqlx::Column> ColumnsOf(std::vector<sqlx::Column> head = {}) {
  for (const auto& f : Declaration::Fields()) head.push_back(ColumnOf(f));
  return head;
}

}  // namespace

const std::vector<sqlx::Column>& SchedulesColumns() {
  static const std::vector<sqlx::Column> columns = ColumnsOf<schema::Schedule>();
  return columns;
}

const std::vector<sqlx::Column>& ServerChanConfigsColumns() {
  // id is not among the declared fields, so it is put first as an auto-increment integer. The
  // migration test expects it to be rendered as AUTOINCREMENT PRIMARY KEY.
  static const std::vector<sqlx::Column> columns = ColumnsOf<schema::ServerChanConfig>(
      {{.name = "id", .type = sqlx::ColumnType::kInt, .increment = true}});
  return columns;
}

const std::vector<sqlx::Table>& Tables() {
  // Each table's key is its first column.
  static const std::vector<sqlx::Table> tables = {
      {.name = "schedules", .columns = SchedulesColumns(), .primary_key = {"uuid"}},
      {.name = "server_chan_configs", .columns = ServerChanConfigsColumns(), .primary_key = {"id"}},
  };
  return tables;
}

Error Create(const Context& ctx, const Schema& schema, const std::vector<sqlx::Table>& tables,
             sqlx::MigrateOptions opts) {
  auto migrator = sqlx::Migrator::New(schema.driver(), opts);
  // A failure to build the migrator is returned with an "ent/migrate: " prefix; nothing is run.
  if (!migrator.ok()) return Wrap("ent/migrate: ", migrator.error());
  return migrator->Create(ctx, tables);
}

Error Schema::Create(const Context& ctx, sqlx::MigrateOptions opts) const {
  return migrate::Create(ctx, *this, Tables(), opts);
}

Error Schema::WriteTo(const Context& ctx, std::ostream& out, sqlx::MigrateOptions opts) const {
  // A temporary Schema over a WriteDriver built from out and drv_ sends the migration down the
  // same Create path. The tests show the file is left unchanged.
  return migrate::Create(ctx, Schema(sqlx::WriteDriver(out, drv_)), Tables(), opts);
}

}  // namespace lumora::store::migrate
