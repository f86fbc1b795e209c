#include "internal/platform/gateway.h"

#include <absl/synchronization/mutex.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/grpc_posix.h>
#include <grpc/grpc_security.h>
#include <grpc/support/log.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "internal/pkg/zlog/plain.h"
#include "internal/platform/connection.h"
#include "internal/platform/dial.h"
#include "internal/platform/vesmor_apis.grpc.pb.h"

namespace lumora::platform {

namespace api = cloud::vesmor::apis::common;

namespace {

using Clock = std::chrono::system_clock;

// How often a wait that cannot be woken looks at its context.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return Error(fmt::format("cannot read {} {}", what, path));
  return text.str();
}

void LogToPlain(gpr_log_func_args* args) {
  if (args->severity == GPR_LOG_SEVERITY_ERROR) zlog::Plainf("grpc: {}", args->message);
}

grpc_arg IntArg(const char* key, int value) {
  grpc_arg arg{};
  arg.type = GRPC_ARG_INTEGER;
  arg.key = const_cast<char*>(key);
  arg.value.integer = value;
  return arg;
}

grpc_arg StringArg(const char* key, const char* value) {
  grpc_arg arg{};
  arg.type = GRPC_ARG_STRING;
  arg.key = const_cast<char*>(key);
  arg.value.string = const_cast<char*>(value);
  return arg;
}

// The channel arguments, made once: gRPC copies them into every channel it makes, and each of
// them costs every channel a little more, so only what changes gRPC's defaults is set. Every
// channel goes without what a connection that lives for one or two calls never uses:
// channelz's bookkeeping and the bandwidth probe's pings.
const grpc_channel_args* DirectArgs() {
  static grpc_arg args[] = {IntArg(GRPC_ARG_ENABLE_CHANNELZ, 0),
                            IntArg(GRPC_ARG_HTTP2_BDP_PROBE, 0)};
  static const grpc_channel_args set{std::size(args), args};
  return &set;
}

// A channel that connects by itself also goes without retries (the calls are not retried), and
// keeps a connection of its own instead of one shared behind the process's channels: a closed
// gateway really closes its connection, and gateways never share one. Over TLS, the gateway's
// certificate must carry kGatewayCertificateName.
const grpc_channel_args* ResolvedArgs(bool tls) {
  static grpc_arg args[] = {IntArg(GRPC_ARG_ENABLE_CHANNELZ, 0),
                            IntArg(GRPC_ARG_HTTP2_BDP_PROBE, 0), IntArg(GRPC_ARG_ENABLE_RETRIES, 0),
                            IntArg(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1),
                            StringArg(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, kGatewayCertificateName)};
  static const grpc_channel_args plaintext{std::size(args) - 1, args};
  static const grpc_channel_args secure{std::size(args), args};
  return tls ? &secure : &plaintext;
}

grpc_channel_credentials* InsecureCredentials() {
  static grpc_channel_credentials* const credentials = grpc_insecure_credentials_create();
  return credentials;
}

// The mutual-TLS credentials, from the options' files as they are at this open.
Result<grpc_channel_credentials*> TlsCredentials(const GatewayOptions& options) {
  auto root = ReadFile(options.root_cert_file, "root certificate");
  if (!root) return root.error();
  auto cert = ReadFile(options.cert_file, "certificate");
  if (!cert) return cert.error();
  auto key = ReadFile(options.key_file, "key");
  if (!key) return key.error();
  grpc_ssl_pem_key_cert_pair pair{key->c_str(), cert->c_str()};
  return grpc_ssl_credentials_create(root->c_str(), &pair, nullptr, nullptr);
}

// A method's path, "/<package>.<service>/<method>", made once for the life of the process.
class MethodPath {
 public:
  MethodPath(const char* service, const char* method)
      : path_(fmt::format("/{}/{}", service, method)),
        slice_(grpc_slice_from_static_buffer(path_.data(), path_.size())) {}
  MethodPath(const MethodPath&) = delete;
  MethodPath& operator=(const MethodPath&) = delete;
  const grpc_slice& slice() const { return slice_; }

 private:
  const std::string path_;
  const grpc_slice slice_;
};

struct Methods {
  MethodPath query_info{api::BoxService::service_full_name(), "QueryInfo"};
  MethodPath change_power_led{api::BoxService::service_full_name(), "ChangePowerLed"};
  MethodPath shutdown{api::BoxService::service_full_name(), "Shutdown"};
  MethodPath query_user_info{api::UserManager::service_full_name(), "QueryUserInfo"};
};

const Methods& Method() {
  static const Methods methods;
  return methods;
}

Error ConnectFailed(const std::string& target) {
  return Error(fmt::format("failed to connect to platform gateway {}", target));
}

Error ConnectTimedOut(const std::string& target, std::chrono::milliseconds bound) {
  return Error(fmt::format("timed out connecting to platform gateway {} after {}", target, bound));
}

// Waits until a channel that connects by itself is READY, but gives up at the first failed
// attempt rather than retrying until the deadline: an unreachable platform fails the operation at
// once. The wait cannot be woken, so it is taken in slices to notice a cancelled context soon.
Error AwaitReady(const Context& ctx, const Connection& connection, Clock::time_point deadline,
                 const std::string& target, std::chrono::milliseconds bound) {
  for (auto state = grpc_channel_check_connectivity_state(connection.channel(), 1);
       state != GRPC_CHANNEL_READY;
       state = grpc_channel_check_connectivity_state(connection.channel(), 1)) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return ConnectFailed(target);
    for (;;) {
      int tag = 0;
      grpc_channel_watch_connectivity_state(connection.channel(), state,
                                            GprTime(std::min(deadline, Clock::now() + kCancelPoll)),
                                            connection.queue(), &tag);
      if (grpc_completion_queue_pluck(connection.queue(), &tag, gpr_inf_future(GPR_CLOCK_REALTIME),
                                      nullptr)
              .success)
        break;
      if (ctx.Cancelled()) return Error(kCanceled);
      if (Clock::now() >= deadline) return ConnectTimedOut(target, bound);
    }
  }
  return {};
}

// Plaintext: a literal address is connected here and the socket handed to gRPC, which then
// needs no resolver, load balancer or subchannel (most of an open's cost otherwise), and whose
// first request then leaves with the HTTP/2 preface. A name goes through gRPC's resolver.
Error OpenPlaintext(const Context& ctx, const GatewayOptions& options, Clock::time_point deadline,
                    Connection& connection) {
  if (const auto literal = LiteralAddress(options.address)) {
    const Dialed dialed = Dial(ctx, *literal, deadline);
    if (dialed.fd < 0) {
      switch (dialed.failure) {
        case DialFailure::kCancelled:
          return Error(kCanceled);
        case DialFailure::kTimedOut:
          return ConnectTimedOut(options.address, options.connect_timeout);
        case DialFailure::kRefused:
          return ConnectFailed(options.address);
      }
    }
    connection.CorkUntilFirstRequest(dialed.fd);
    connection.set_channel(grpc_channel_create_from_fd(options.address.c_str(), dialed.fd,
                                                       InsecureCredentials(), DirectArgs()));
    return {};
  }
  connection.set_channel(
      grpc_channel_create(options.address.c_str(), InsecureCredentials(), ResolvedArgs(false)));
  return AwaitReady(ctx, connection, deadline, options.address, options.connect_timeout);
}

// Mutual TLS over the platform's unix socket. Each open makes its own TLS context and does a full
// handshake; that, not the channel's set-up, is most of its cost.
Error OpenTls(const Context& ctx, const GatewayOptions& options, Clock::time_point deadline,
              Connection& connection) {
  auto credentials = TlsCredentials(options);
  if (!credentials) return credentials.error();
  connection.set_channel(
      grpc_channel_create(options.target.c_str(), *credentials, ResolvedArgs(true)));
  grpc_channel_credentials_release(*credentials);
  return AwaitReady(ctx, connection, deadline, options.target, options.connect_timeout);
}

}  // namespace

GatewayOptions GatewayOptions::FromEnvironment() {
  GatewayOptions options;
  if (const char* address = std::getenv(kGatewayAddressEnv)) options.address = address;
  return options;
}

void InitGrpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(LogToPlain);
    // The system's abseil is built with its debug checks, which record the order of every pair
    // of mutexes gRPC takes (a graph updated on each lock) to report deadlocks; per gateway
    // that bookkeeping costs more than the call's own work.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    // Every operation waits for its call on a completion queue of its own. With gRPC's default
    // poller one thread at a time waits for all the process's connections and hands each event
    // to the waiting thread it belongs to; with "poll" each waiting thread watches its own
    // connection and takes its events itself. Measured with 64 LED requests at once against the
    // fake gateway, on three CPUs: 2.6 thread switches a request instead of 3.5, 392-395 us of
    // CPU instead of 406-444, 4,360-4,380 requests a second instead of 3,960-4,250; one
    // request at a time, the same. Read by grpc_init; a value in the environment still decides.
    setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0);
    // Never undone, and a channel that is never used and never closed (see the header): every
    // channel holds gRPC's event engine, whose threads would otherwise stop with the last
    // gateway's channel. The target can never exist, and it connects only if asked to.
    grpc_init();
    static grpc_channel* const idle =
        grpc_channel_create("unix:/dev/null/lumora-idle", InsecureCredentials(), nullptr);
    (void)idle;
  });
}

Result<APIGateway> NewAPIGateway(const Context& ctx) {
  return NewAPIGateway(ctx, GatewayOptions::FromEnvironment());
}

Result<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options) {
  if (ctx.Cancelled()) return Error(kCanceled);
  InitGrpc();
  auto connection = std::make_unique<Connection>(options.call_timeout);
  const auto deadline = DeadlineOf(ctx, options.connect_timeout);
  if (Error err = options.address.empty() ? OpenTls(ctx, options, deadline, *connection)
                                          : OpenPlaintext(ctx, options, deadline, *connection))
    return err;

  APIGateway gateway;
  gateway.box_.connection_ = connection.get();
  gateway.users_.connection_ = connection.get();
  gateway.connection_ = std::move(connection);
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
  if (Error err = connection_->Call(ctx, Method().query_info.slice(), request, reply)) return err;
  return reply;
}

Error BoxClient::ChangePowerLed(const Context& ctx, const ChangePowerLedRequest& request) {
  if (!connection_) return Closed();
  Empty reply;
  return connection_->Call(ctx, Method().change_power_led.slice(), request, reply);
}

Error BoxClient::Shutdown(const Context& ctx, const ShutdownRequest& request) {
  if (!connection_) return Closed();
  Empty reply;
  return connection_->Call(ctx, Method().shutdown.slice(), request, reply);
}

Result<UserInfo> UsersClient::QueryUserInfo(const Context& ctx, const UserID& request) {
  if (!connection_) return Closed();
  UserInfo reply;
  if (Error err = connection_->Call(ctx, Method().query_user_info.slice(), request, reply))
    return err;
  return reply;
}

}  // namespace lumora::platform
