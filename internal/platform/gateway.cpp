#include "internal/platform/gateway.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "internal/platform/connection.h"
#include "internal/platform/dial.h"
#include "internal/platform/target.h"
#include "internal/platform/tls.h"

namespace lumora::platform {

namespace {

// The methods' paths, "/<package>.<service>/<method>".
#define LUMORA_METHOD(service, method) "/cloud.vesmor.apis.common." service "/" method
constexpr std::string_view kQueryInfo = LUMORA_METHOD("BoxService", "QueryInfo");
constexpr std::string_view kChangePowerLed = LUMORA_METHOD("BoxService", "ChangePowerLed");
constexpr std::string_view kShutdown = LUMORA_METHOD("BoxService", "Shutdown");
constexpr std::string_view kQueryUserInfo = LUMORA_METHOD("UserManager", "QueryUserInfo");
#undef LUMORA_METHOD

Error TimedOut(std::string_view target, std::chrono::milliseconds bound) {
  return Error(fmt::format("timed out connecting to platform gateway {} after {}", target, bound));
}

// The failure of an open: cut short by its waiter, or one of its own (cause), told as the
// gateway's client tells it.
Error OpenFailed(const Waiter& waiter, std::string_view target, std::chrono::milliseconds bound,
                 const Error& cause = {}) {
  if (waiter.Cancelled()) return Error(kCanceled);
  if (waiter.Expired()) return TimedOut(target, bound);
  const auto failed = fmt::format("failed to connect to platform gateway {}", target);
  return cause ? Wrap(failed + ": ", cause) : Error(failed);
}

}  // namespace

GatewayOptions GatewayOptions::FromEnvironment() {
  GatewayOptions options;
  if (const char* address = std::getenv(kGatewayAddressEnv)) options.address = address;
  return options;
}

Result<APIGateway> NewAPIGateway(const Context& ctx) {
  return NewAPIGateway(ctx, GatewayOptions::FromEnvironment());
}

// Plaintext to the address when one is set, else mutual TLS to the target: its name looked up,
// its addresses tried in turn, and over TLS the handshake, all within the connect bound.
Result<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options) {
  if (ctx.Cancelled()) return Error(kCanceled);
  const bool tls = options.address.empty();
  const std::string& target = tls ? options.target : options.address;
  std::optional<TlsCredentials> credentials;
  if (tls) {
    auto loaded = TlsCredentials::Load({.cert_file = options.cert_file,
                                        .key_file = options.key_file,
                                        .root_cert_file = options.root_cert_file});
    if (!loaded) return loaded.error();
    credentials.emplace(std::move(*loaded));
  }
  Waiter waiter(ctx, DeadlineOf(ctx, options.connect_timeout));
  const auto failed = [&](const Error& cause = {}) {
    return OpenFailed(waiter, target, options.connect_timeout, cause);
  };
  auto endpoint = Resolve(waiter, target);
  if (!endpoint) return failed(endpoint.error());
  int fd = -1;
  for (const SocketAddress& address : endpoint->addresses) {
    fd = Dial(waiter, address);
    if (fd >= 0 || waiter.CutShort()) break;
  }
  if (fd < 0) return failed();
  std::unique_ptr<TlsSession> session;
  if (tls) {
    auto handshake = TlsSession::Handshake(waiter, fd, *credentials, kGatewayCertificateName);
    if (!handshake) {
      close(fd);
      return failed(handshake.error());
    }
    session = std::move(*handshake);
  }

  auto connection = std::make_unique<Connection>(
      fd, std::move(session), std::move(endpoint->authority), options.call_timeout);
  // The connection is ready once the platform's first SETTINGS has come, within the connect
  // bound. Over plaintext the open does not wait for it: the first call's frames leave with the
  // connection's preface, in one segment, and that call fails as the open would have when no
  // SETTINGS has come by the open's deadline. (Waiting here cost a plaintext open, call and
  // close a fifth more processor time, with one write and one wake-up more on either side.)
  if (tls) {
    if (Error err = connection->AwaitSettings(waiter)) return failed(err);
  } else {
    connection->ExpectSettingsBy(waiter.deadline(), TimedOut(target, options.connect_timeout));
  }
  APIGateway gateway;
  gateway.connection_ = std::move(connection);
  gateway.box_.connection_ = gateway.connection_.get();
  gateway.users_.connection_ = gateway.connection_.get();
  return gateway;
}

APIGateway::APIGateway(APIGateway&& other) noexcept
    : connection_(std::move(other.connection_)),
      box_(std::exchange(other.box_, {})),
      users_(std::exchange(other.users_, {})) {}

APIGateway& APIGateway::operator=(APIGateway&& other) noexcept {
  if (this != &other) {
    Close();
    connection_ = std::move(other.connection_);
    box_ = std::exchange(other.box_, {});
    users_ = std::exchange(other.users_, {});
  }
  return *this;
}

APIGateway::~APIGateway() { Close(); }

void APIGateway::Close() {
  box_.connection_ = nullptr;
  users_.connection_ = nullptr;
  connection_.reset();
}

namespace {

Error Closed() { return Error("platform gateway is closed"); }

}  // namespace

Result<BoxInfo> BoxClient::QueryInfo(const Context& ctx, const Empty& request) {
  if (!connection_) return Closed();
  BoxInfo reply;
  if (Error err = connection_->Call(ctx, kQueryInfo, request, reply)) return err;
  return reply;
}

Error BoxClient::ChangePowerLed(const Context& ctx, const ChangePowerLedRequest& request) {
  if (!connection_) return Closed();
  Empty reply;
  return connection_->Call(ctx, kChangePowerLed, request, reply);
}

Error BoxClient::Shutdown(const Context& ctx, const ShutdownRequest& request) {
  if (!connection_) return Closed();
  Empty reply;
  return connection_->Call(ctx, kShutdown, request, reply);
}

Result<UserInfo> UsersClient::QueryUserInfo(const Context& ctx, const UserID& request) {
  if (!connection_) return Closed();
  UserInfo reply;
  if (Error err = connection_->Call(ctx, kQueryUserInfo, request, reply)) return err;
  return reply;
}

}  // namespace lumora::platform
