#include "internal/platform/gateway.h"

#include <absl/synchronization/mutex.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/pkg/zlog/plain.h"
#include "internal/platform/dial.h"

namespace lumora::platform {

namespace {

using Clock = std::chrono::system_clock;

constexpr char kCanceled[] = "context canceled";
// How often a wait that cannot be woken looks at its context.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return Error(fmt::format("cannot read {} {}", what, path));
  return text.str();
}

// The earlier of now + timeout and the context's deadline, on gRPC's clock.
Clock::time_point DeadlineOf(const Context& ctx, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<Clock::duration>(*d - Context::Clock::now());
    deadline = std::min(deadline, Clock::now() + left);
  }
  return deadline;
}

// The mutual-TLS credentials, from the options' files as they are at this open.
Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(const GatewayOptions& options) {
  auto root = ReadFile(options.root_cert_file, "root certificate");
  if (!root) return root.error();
  auto cert = ReadFile(options.cert_file, "certificate");
  if (!cert) return cert.error();
  auto key = ReadFile(options.key_file, "key");
  if (!key) return key.error();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = std::move(*root);
  ssl.pem_cert_chain = std::move(*cert);
  ssl.pem_private_key = std::move(*key);
  return grpc::SslCredentials(ssl);
}

void LogToPlain(gpr_log_func_args* args) {
  if (args->severity == GPR_LOG_SEVERITY_ERROR) zlog::Plainf("grpc: {}", args->message);
}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// One unary call under the context and the gateway's call bound, with no metadata.
template <class Stub, class Request, class Reply>
Error Call(Stub* stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
           const Context& ctx, std::chrono::milliseconds timeout, const Request& request,
           Reply* reply) {
  if (!stub) return Error("platform gateway is closed");
  grpc::ClientContext call;
  call.set_deadline(DeadlineOf(ctx, timeout));
  // A cancelled context (a client that has left) ends the call at once, and the platform sees
  // it cancelled.
  const CancelRegistration on_cancel = ctx.OnCancel([&call] { call.TryCancel(); });
  grpc::Status status = (stub->*method)(&call, request, reply);
  if (!status.ok()) {
    if (ctx.Cancelled())
      return Error(fmt::format("rpc error: code = Canceled desc = {}", kCanceled));
    return StatusError(status);
  }
  return {};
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
Error AwaitReady(const Context& ctx, grpc::Channel& channel, Clock::time_point deadline,
                 const std::string& target, std::chrono::milliseconds bound) {
  for (auto state = channel.GetState(true); state != GRPC_CHANNEL_READY;
       state = channel.GetState(true)) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return ConnectFailed(target);
    while (!channel.WaitForStateChange(state, std::min(deadline, Clock::now() + kCancelPoll))) {
      if (ctx.Cancelled()) return Error(kCanceled);
      if (Clock::now() >= deadline) return ConnectTimedOut(target, bound);
    }
  }
  return {};
}

// Plaintext: a literal address is connected here and the socket handed to gRPC, which then
// needs no resolver, load balancer or subchannel (most of an open's cost otherwise); the HTTP/2
// preface goes out with the first call. A name goes through gRPC's resolver.
Result<std::shared_ptr<grpc::Channel>> OpenPlaintext(const Context& ctx,
                                                     const GatewayOptions& options,
                                                     Clock::time_point deadline,
                                                     const grpc::ChannelArguments& args) {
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
    return grpc::CreateCustomInsecureChannelFromFd(options.address, dialed.fd, args);
  }
  auto channel =
      grpc::CreateCustomChannel(options.address, grpc::InsecureChannelCredentials(), args);
  if (Error err = AwaitReady(ctx, *channel, deadline, options.address, options.connect_timeout))
    return err;
  return channel;
}

// Mutual TLS over the platform's unix socket. Each open makes its own TLS context and does a full
// handshake; that, not the channel's set-up, is most of its cost.
Result<std::shared_ptr<grpc::Channel>> OpenTls(const Context& ctx, const GatewayOptions& options,
                                               Clock::time_point deadline,
                                               grpc::ChannelArguments args) {
  auto credentials = TlsCredentials(options);
  if (!credentials) return credentials.error();
  args.SetSslTargetNameOverride(kGatewayCertificateName);
  auto channel = grpc::CreateCustomChannel(options.target, *credentials, args);
  if (Error err = AwaitReady(ctx, *channel, deadline, options.target, options.connect_timeout))
    return err;
  return channel;
}

}  // namespace

GatewayOptions GatewayOptions::FromEnvironment() {
  GatewayOptions options;
  if (const char* address = std::getenv(kGatewayAddressEnv)) options.address = address;
  return options;
}

Error StatusError(const grpc::Status& status) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                           status.error_message()));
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
    // A channel that is never used and never closed keeps gRPC up (see the header); its
    // target can never exist, and it connects only if asked to.
    static auto* idle = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/dev/null/lumora-idle", grpc::InsecureChannelCredentials()));
    (void)idle;
  });
}

Result<APIGateway> NewAPIGateway(const Context& ctx) {
  return NewAPIGateway(ctx, GatewayOptions::FromEnvironment());
}

Result<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options) {
  if (ctx.Cancelled()) return Error(kCanceled);
  InitGrpc();
  grpc::ChannelArguments args;
  // A connection of its own for every gateway, instead of one shared behind the process's
  // channels: a closed gateway really closes its connection, and gateways never share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // What a connection that lives for one or two calls never uses: channelz's bookkeeping,
  // retries (the calls are not retried) and the bandwidth probe's pings.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  const auto deadline = DeadlineOf(ctx, options.connect_timeout);
  auto channel = options.address.empty() ? OpenTls(ctx, options, deadline, args)
                                         : OpenPlaintext(ctx, options, deadline, args);
  if (!channel) return channel.error();

  APIGateway gateway;
  gateway.box_.stub_ = cloud::vesmor::apis::common::BoxService::NewStub(*channel);
  gateway.box_.call_timeout_ = options.call_timeout;
  gateway.users_.stub_ = cloud::vesmor::apis::common::UserManager::NewStub(*channel);
  gateway.users_.call_timeout_ = options.call_timeout;
  gateway.channel_ = std::move(*channel);
  return gateway;
}

void APIGateway::Close() {
  box_.stub_.reset();
  users_.stub_.reset();
  channel_.reset();
}

Result<BoxInfo> BoxClient::QueryInfo(const Context& ctx, const Empty& request) {
  BoxInfo reply;
  if (Error err = Call(stub_.get(), &cloud::vesmor::apis::common::BoxService::Stub::QueryInfo, ctx,
                       call_timeout_, request, &reply))
    return err;
  return reply;
}

Error BoxClient::ChangePowerLed(const Context& ctx, const ChangePowerLedRequest& request) {
  Empty reply;
  return Call(stub_.get(), &cloud::vesmor::apis::common::BoxService::Stub::ChangePowerLed, ctx,
              call_timeout_, request, &reply);
}

Error BoxClient::Shutdown(const Context& ctx, const ShutdownRequest& request) {
  Empty reply;
  return Call(stub_.get(), &cloud::vesmor::apis::common::BoxService::Stub::Shutdown, ctx,
              call_timeout_, request, &reply);
}

Result<UserInfo> UsersClient::QueryUserInfo(const Context& ctx, const UserID& request) {
  UserInfo reply;
  if (Error err = Call(stub_.get(), &cloud::vesmor::apis::common::UserManager::Stub::QueryUserInfo,
                       ctx, call_timeout_, request, &reply))
    return err;
  return reply;
}

}  // namespace lumora::platform
