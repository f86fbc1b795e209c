/*
 * Starts, ends and unwraps store transactions. Client::Tx and BeginTx refuse on a client that is
 * already in a transaction. Otherwise they have the driver begin one and hand a Tx a copied
 * configuration whose driver is a TxDriver over the original driver and the new driver
 * transaction. Commit and Rollback wrap the driver transaction's own call in the hook chain.
 * Unwrap swaps a record's driver back to the original so the record works after the transaction
 * ends.
 */
#include "internal/store/tx.h"

#include <stdexcept>

#include "internal/store/change_set.h"
#include "internal/store/errors.h"

namespace lumora::store {

const Error ErrTxStarted("ent: cannot start a transaction within a transaction");

namespace {

// A configuration belongs to a transaction exactly when its driver is a TxDriver.
bool InTx(const Config& config) { return dynamic_cast<TxDriver*>(config.driver.get()) != nullptr; }

// Steps 2 to 5 of starting a transaction, begin being the driver's way of beginning one.
template <class Begin>
Result<std::shared_ptr<Tx>> Start(const Context& ctx, const Config& config, Begin begin) {
  Result<std::shared_ptr<sqlx::DriverTx>> tx =
      config.driver ? begin(*config.driver) : Error("ent: no driver configured");
  // A failure keeps its cause after the prefix, e.g. "ent: starting a transaction: sqlx: isolation
  // level not supported by sqlite3".
  if (!tx.ok()) return Wrap("ent: starting a transaction: ", tx.error());
  Config c = config;
  c.driver = std::make_shared<TxDriver>(config.driver, std::move(tx).value());
  return std::make_shared<Tx>(std::move(c), ctx);
}

// Runs base wrapped in hooks, the first added outermost.
template <class Fn, class HookFn>
Error RunChain(const std::vector<HookFn>& hooks, Fn base, const Context& ctx, Tx& tx) {
  // Wraps from the last hook back. With hooks [A, B], base becomes B(base) and then A(B(base)), so
  // A runs first and finishes last.
  for (size_t i = hooks.size(); i-- > 0;) base = hooks[i](std::move(base));
  return base(ctx, tx);
}

template <class R>
R& UnwrapRecord(R& record, std::string_view type) {
  auto* txd = dynamic_cast<TxDriver*>(record.config.driver.get());
  if (!txd) Throw(Error("ent: " + std::string(type) + " is not a transactional entity"));
  record.config.driver = txd->drv();
  return record;
}

}  // namespace

Result<std::shared_ptr<Tx>> Client::Tx(const Context& ctx) const {
  // Returns ErrTxStarted itself so callers can compare by identity. BeginTx below makes a new
  // Error with the same text instead.
  if (InTx(config_)) return ErrTxStarted;
  return Start(ctx, config_, [&](sqlx::Driver& drv) { return drv.Tx(ctx); });
}

Result<std::shared_ptr<Tx>> Client::BeginTx(const Context& ctx, const sqlx::TxOptions& opts) const {
  if (InTx(config_)) return Error(ErrTxStarted.message());
  return Start(ctx, config_, [&](sqlx::Driver& drv) { return drv.BeginTx(ctx, opts); });
}

// The sub-clients are built from config_, which is declared above them so that it is set first.
Tx::Tx(Config config, std::optional<Context> ctx)
    : config_(std::move(config)),
      Schedule(config_),
      ServerChanConfig(config_),
      txd_(std::dynamic_pointer_cast<TxDriver>(config_.driver)),
      ctx_(std::move(ctx)) {
  if (!txd_) throw std::invalid_argument("store: a transaction needs its transaction driver");
}

Error Tx::Commit() {
  TxDriver& txd = driver();
  Committer base = [tx = txd.tx()](const Context&, store::Tx&) { return tx->Commit(); };
  // The hooks are copied under the lock so the chain runs unlocked. Hooks added during the run
  // wait for the next one.
  return RunChain(txd.CommitHooks(), std::move(base), ctx_.value_or(Context::Background()), *this);
}

Error Tx::Rollback() {
  TxDriver& txd = driver();
  Rollbacker base = [tx = txd.tx()](const Context&, store::Tx&) { return tx->Rollback(); };
  return RunChain(txd.RollbackHooks(), std::move(base), ctx_.value_or(Context::Background()),
                  *this);
}

void Tx::OnCommit(CommitHook hook) {
  TxDriver& txd = driver();
  MutexLock lock(txd.mu_);
  txd.onCommit_.push_back(std::move(hook));
}

void Tx::OnRollback(RollbackHook hook) {
  TxDriver& txd = driver();
  MutexLock lock(txd.mu_);
  txd.onRollback_.push_back(std::move(hook));
}

store::Client& Tx::Client() {
  std::call_once(clientOnce_, [this] { client_.emplace(config_); });
  return *client_;
}

template <class Traits>
Result<std::shared_ptr<Tx>> MutationBase<Traits>::Tx() const {
  if (!InTx(config_)) return Error("ent: mutation is not running in a transaction");
  // Makes a new Tx over the same TxDriver, sharing its hooks and driver transaction. With no
  // context, the chains get Context::Background().
  return std::make_shared<store::Tx>(config_, std::nullopt);
}

template Result<std::shared_ptr<Tx>> MutationBase<ScheduleTraits>::Tx() const;
template Result<std::shared_ptr<Tx>> MutationBase<ServerChanConfigTraits>::Tx() const;

Schedule& Schedule::Unwrap() { return UnwrapRecord(*this, ScheduleTraits::Type); }

ServerChanConfig& ServerChanConfig::Unwrap() {
  return UnwrapRecord(*this, ServerChanConfigTraits::Type);
}

}  // namespace lumora::store
