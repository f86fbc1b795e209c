// The platform API gateway: one connection to the appliance platform's gRPC API with the
// clients of its two services, Box (the appliance) and Users (its users).
//
// Every operation opens its own gateway with NewAPIGateway and closes it on every way out
// (Close, or the destructor). Opening waits until the connection is ready, at most
// GatewayOptions::connect_timeout (or the context's deadline when that is earlier), and fails at
// once when the connection fails; every call carries GatewayOptions::call_timeout (or the
// context's deadline when earlier), so a gateway that hangs cannot hold its caller for ever.
//
// Transport: by default the platform's unix socket with mutual TLS (the app's certificate and
// key, the platform's root certificate); when VSMAPP_API_GATEWAY_ADDRESS is not empty (read at
// each open), plaintext gRPC to that address. A literal IP address is connected directly and the
// socket handed to gRPC (see dial.h); a name goes through gRPC's resolver. The certificate files
// are read at each open.
//
// Thread-safety: an APIGateway belongs to the one operation that opened it; different gateways
// may be used on different threads at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/platform/vesmor_apis.pb.h"

namespace lumora::platform {

using cloud::vesmor::apis::common::BoxInfo;
using cloud::vesmor::apis::common::ChangePowerLedRequest;
using cloud::vesmor::apis::common::Empty;
using cloud::vesmor::apis::common::ShutdownRequest;
using cloud::vesmor::apis::common::UserID;
using cloud::vesmor::apis::common::UserInfo;

// The environment variable that switches the gateway to plaintext gRPC at its address.
inline constexpr char kGatewayAddressEnv[] = "VSMAPP_API_GATEWAY_ADDRESS";
// gRPC checks the certificate of a unix-socket target against "localhost"; the name is said
// here once so that the expected name of the gateway's certificate stays in one place.
inline constexpr char kGatewayCertificateName[] = "localhost";

struct GatewayOptions {
  // Plaintext gRPC to this address when not empty; otherwise target with mutual TLS.
  std::string address;
  std::string target = "unix:///vsmapp/run/sys/vsm-apis.socket";
  std::string cert_file = "/vsmapp/run/certs/app.crt";
  std::string key_file = "/vsmapp/run/certs/app.key";
  std::string root_cert_file = "/vsmapp/run/certs/box.crt";
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds call_timeout{10000};

  // The production options: the fixed paths, and the address from VSMAPP_API_GATEWAY_ADDRESS.
  static GatewayOptions FromEnvironment();
};

class APIGateway;
Result<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options);

// A gateway's connection: its gRPC channel and what its calls wait on (see connection.h).
class Connection;

// The appliance service.
class BoxClient {
 public:
  Result<BoxInfo> QueryInfo(const Context& ctx, const Empty& request = {});
  Error ChangePowerLed(const Context& ctx, const ChangePowerLedRequest& request);
  Error Shutdown(const Context& ctx, const ShutdownRequest& request);

 private:
  friend class APIGateway;
  friend Result<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options);
  Connection* connection_ = nullptr;  // the gateway's; none once it is closed
};

// The users service.
class UsersClient {
 public:
  Result<UserInfo> QueryUserInfo(const Context& ctx, const UserID& request);

 private:
  friend class APIGateway;
  friend Result<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options);
  Connection* connection_ = nullptr;
};

class APIGateway {
 public:
  // A gateway moved from is closed.
  APIGateway(APIGateway&& other) noexcept;
  APIGateway& operator=(APIGateway&& other) noexcept;
  ~APIGateway();

  BoxClient& Box() { return box_; }
  UsersClient& Users() { return users_; }

  // Drops the connection; the clients must not be used afterwards. Closing twice is harmless.
  void Close();

 private:
  friend Result<APIGateway> NewAPIGateway(const Context& ctx, const GatewayOptions& options);
  APIGateway() = default;

  // On the heap, so that the clients' pointers to it survive a move of the gateway.
  std::unique_ptr<Connection> connection_;
  BoxClient box_;
  UsersClient users_;
};

// Opens a gateway with GatewayOptions::FromEnvironment().
Result<APIGateway> NewAPIGateway(const Context& ctx);

// Sets gRPC up once for the process: its own log output goes through the plain channel (errors
// only), so that it keeps the service's standard-error format; and gRPC's machinery stays up
// for the life of the process. Every gateway has a channel of its own, and closing the last
// channel would otherwise stop gRPC's threads only for the next open to start them again,
// which costs more than the call itself. It also chooses gRPC's poller through the environment,
// so a program calls it before it starts threads of its own that might read the environment at
// the same time. Called by NewAPIGateway too; safe to call more than once.
void InitGrpc();

}  // namespace lumora::platform
