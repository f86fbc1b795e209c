// The platform API gateway: one connection to the appliance platform's gRPC API with the
// clients of its two services, Box (the appliance) and Users (its users).
//
// Every operation opens its own gateway with NewAPIGateway and closes it on every way out
// (Close, or the destructor). Opening waits until the connection is ready (the platform has said
// its first SETTINGS), at most GatewayOptions::connect_timeout (or the context's deadline when
// that is earlier), and fails at once when the connection fails; over plaintext the wait for
// the SETTINGS is left to the first call, within the same bound and with the open's failure.
// Every call carries GatewayOptions::call_timeout (or the context's deadline when earlier), so a
// gateway that hangs cannot hold its caller for ever. A cancelled context ends an open or a call
// at once, and the platform sees the call cancelled.
//
// Transport: by default the platform's unix socket with mutual TLS (the app's certificate and
// key, the platform's root certificate); when VSMAPP_API_GATEWAY_ADDRESS is not empty (read at
// each open), plaintext gRPC to that address, read as gRPC reads a target (target.h). The
// certificate files are read at each open. The calls themselves: connection.h.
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
// The name the gateway's certificate must carry: the one gRPC checks for a unix-socket target,
// said here once.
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

// A gateway's connection and its calls (see connection.h).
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

}  // namespace lumora::platform
