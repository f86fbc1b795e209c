/*
 * Makes a driver that writes each executed statement to a stream instead of running it. The
 * arguments are inlined as SQL literals and each statement ends with ";\n". Reads and the dialect
 * come from a live driver. Transactions it hands out forward to it, so their statements are
 * written the same way, and their commit and rollback change nothing.
 */
#include "internal/pkg/mutex.h"
#include "internal/store/sqlx/schema.h"

namespace lumora::sqlx {

namespace {

// The statement with each `?` outside quotes and identifiers replaced by its argument.
std::string Inline(std::string_view query, const Args& args) {
  std::string out;
  size_t next = 0;
  // This holds the quote character now open, or 0. A `?` inside single quotes, double quotes or
  // backticks is text, so "VALUES (?, 'a?')" with args {5} gives "VALUES (5, 'a?')". A doubled ''
  // inside a text closes and reopens the quote, which keeps the state right.
  char quote = 0;
  for (char c : query) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?' && next < args.size()) {
      // Arguments are used in order. Once they run out, any further `?` falls through and is
      // copied as it is.
      out += Literal(args[next++]);
      continue;
    }
    out += c;
  }
  return out;
}

class WriteTx final : public DriverTx {
 public:
  // Holds its driver by reference and forwards every statement to it, so it must not outlive that
  // driver. Commit and Rollback return no error because the statements were only written.
  explicit WriteTx(Driver& owner) : owner_(owner) {}
  Result<ExecResult> Exec(const Context& ctx, std::string_view query, const Args& args) override {
    return owner_.Exec(ctx, query, args);
  }
  Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args) override {
    return owner_.Query(ctx, query, args);
  }
  Error Commit() override { return {}; }
  Error Rollback() override { return {}; }

 private:
  Driver& owner_;
};

class WriteDriverImpl final : public Driver, public std::enable_shared_from_this<WriteDriverImpl> {
 public:
  WriteDriverImpl(std::ostream& out, std::shared_ptr<Driver> live)
      : out_(out), live_(std::move(live)) {}
  Result<ExecResult> Exec(const Context&, std::string_view query, const Args& args) override
      LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    out_ << Inline(query, args) << ";\n";
    if (!out_) return Error("sqlx: writing the statement failed");
    return ExecResult{};
  }
  Result<Rows> Query(const Context& ctx, std::string_view query, const Args& args) override {
    return live_->Query(ctx, query, args);
  }
  Result<std::shared_ptr<DriverTx>> Tx(const Context&) override {
    return std::shared_ptr<DriverTx>(std::make_shared<WriteTx>(*this));
  }
  Result<std::shared_ptr<DriverTx>> BeginTx(const Context& ctx, const TxOptions&) override {
    return Tx(ctx);
  }
  Error Close() override { return {}; }
  std::string Dialect() const override { return live_->Dialect(); }

 private:
  Mutex mu_;
  std::ostream& out_ LUMORA_GUARDED_BY(mu_);
  std::shared_ptr<Driver> live_;
};

}  // namespace

std::shared_ptr<Driver> WriteDriver(std::ostream& out, std::shared_ptr<Driver> live) {
  return std::make_shared<WriteDriverImpl>(out, std::move(live));
}

}  // namespace lumora::sqlx
