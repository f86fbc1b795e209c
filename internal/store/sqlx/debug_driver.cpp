/*
 * Wraps another Driver so that each Exec and Query, and each transaction's start, statements,
 * commit and rollback, is written through a log callback before the call is passed on unchanged.
 * DebugDriverImpl numbers the transactions it starts from a shared atomic counter and hands each
 * one to a DebugTx that carries that number, so the lines of one transaction can be matched up.
 * Close and Dialect pass through without logging.
 */
#include <atomic>

#include "internal/store/sqlx/driver.h"

namespace lumora::sqlx {

namespace {

// Builds the text after the prefix. For example, query "SELECT ?" with one argument 3 gives
// "query=SELECT ? args=[3]"; each argument is rendered by Literal, and they are separated by ", ".
std::string Describe(std::string_view query, const Args& args) {
  std::string line = "query=";
  line += query;
  line += " args=[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ", ";
    line += Literal(args[i]);
  }
  return line + "]";
}

using Log = std::function<void(const std::string&)>;

class DebugTx final : public DriverTx {
 public:
  DebugTx(std::shared_ptr<DriverTx> tx, Log log, std::string id)
      : tx_(std::move(tx)), log_(std::move(log)), id_(std::move(id)) {}
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, const Args& args) override {
    log_("sqlx: Tx(" + id_ + ").Exec: " + Describe(query, args));
    return tx_->Exec(ctx, query, args);
  }
  Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args) override {
    log_("sqlx: Tx(" + id_ + ").Query: " + Describe(query, args));
    return tx_->Query(ctx, query, args);
  }
  Error Commit() override {
    log_("sqlx: Tx(" + id_ + "): committed");
    return tx_->Commit();
  }
  Error Rollback() override {
    log_("sqlx: Tx(" + id_ + "): rolled back");
    return tx_->Rollback();
  }

 private:
  std::shared_ptr<DriverTx> tx_;
  Log log_;
  std::string id_;
};

class DebugDriverImpl final : public Driver {
 public:
  DebugDriverImpl(std::shared_ptr<Driver> drv, Log log)
      : drv_(std::move(drv)), log_(std::move(log)) {}
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, const Args& args) override {
    log_("sqlx: Exec: " + Describe(query, args));
    return drv_->Exec(ctx, query, args);
  }
  Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args) override {
    log_("sqlx: Query: " + Describe(query, args));
    return drv_->Query(ctx, query, args);
  }
  Result<std::shared_ptr<DriverTx>> Tx(const Context& ctx) override {
    return Wrap(drv_->Tx(ctx), "Tx");
  }
  Result<std::shared_ptr<DriverTx>> BeginTx(const Context& ctx, const TxOptions& opts) override {
    return Wrap(drv_->BeginTx(ctx, opts), "BeginTx");
  }
  Error Close() override { return drv_->Close(); }
  std::string Dialect() const override { return drv_->Dialect(); }

 private:
  // A failed inner begin is returned with no log line and no number. Only a started transaction
  // takes the next id, so with the counter starting at 0 the first id is "1".
  Result<std::shared_ptr<DriverTx>> Wrap(Result<std::shared_ptr<DriverTx>> tx, const char* how) {
    if (!tx) return tx.error();
    std::string id = std::to_string(++next_id_);
    log_("sqlx: " + std::string(how) + "(" + id + "): started");
    return std::shared_ptr<DriverTx>(std::make_shared<DebugTx>(std::move(*tx), log_, id));
  }

  std::shared_ptr<Driver> drv_;
  Log log_;
  // Atomic so that concurrent begins on one driver get distinct ids.
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace

std::shared_ptr<Driver> DebugDriver(std::shared_ptr<Driver> drv, Log log) {
  return std::make_shared<DebugDriverImpl>(std::move(drv), std::move(log));
}

}  // namespace lumora::sqlx
