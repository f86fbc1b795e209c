// A fake appliance platform: both gRPC services of the platform API (BoxService and
// UserManager) served on loopback, for tests, benchmarks and `make run`.
//
// It keeps the state the service reads and changes (the power LED, a table of users and the
// reply for an empty uid), records every call it receives (a Shutdown is only recorded: the
// fake never goes away), and can be scripted per call name
// ("QueryInfo", "ChangePowerLed", "Shutdown", "QueryUserInfo"): fail with a status, answer after
// a delay, hold calls until several have arrived, or accept a call and never answer it (the
// call then ends only when its caller gives up or the fake stops). QueryInfo reports the LED
// as it was when the call arrived; a change takes effect when its call is answered.
//
// It listens on 127.0.0.1 (plaintext) and, when asked, also on a unix socket with mutual TLS,
// the way the real gateway is reached. When asked to count connections, it accepts the
// plaintext connections itself, so that it can tell how many were opened and which of them
// their client has closed.
//
// Thread-safety: every method may be called from any thread while calls are being served.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/error.h"
#include "internal/platform/gateway.h"

namespace lumora::fakeplatform {

struct Options {
  // Plaintext listener on 127.0.0.1; port 0 picks a free one.
  bool tcp = true;
  int tcp_port = 0;
  // Also listen on this unix socket path with mutual TLS when not empty: the server's
  // certificate and key, and the authority that client certificates must be signed by.
  std::string unix_socket;
  std::string server_cert_file, server_key_file, client_ca_file;
  // Runs for each Shutdown call that is answered with success (the appliance would now restart
  // or power off); the fake itself only records the call.
  std::function<void(platform::ShutdownRequest::Action)> on_shutdown;
  // Count the plaintext listener's connections (ConnectionsOpened, ConnectionsOpen).
  bool count_connections = false;
};

// One call as received.
struct Call {
  std::string method;
  std::string request;  // the request message in protobuf text form
};

class FakePlatform {
 public:
  static Result<std::unique_ptr<FakePlatform>> Start(const Options& options = {});
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "127.0.0.1:<port>" of the plaintext listener ("" without one).
  const std::string& address() const;
  // "unix:<path>" of the TLS listener ("" without one).
  std::string unix_target() const;

  // ---- state
  void SetLed(bool on);
  bool Led() const;
  // Adds or replaces the user with info.uid(); unknown uids are answered NOT_FOUND.
  void SetUser(const platform::UserInfo& info);
  // The reply to a QueryUserInfo with an empty uid.
  void SetCurrentUser(const platform::UserInfo& info);

  // ---- scripting, per call name; each replaces the earlier script of that call
  // Answer the next `times` calls (every call when times < 0) with status.
  void Fail(const std::string& method, grpc::Status status, int times = -1);
  // Answer each call after delay.
  void Delay(const std::string& method, std::chrono::milliseconds delay);
  // Accept each call and never answer it; a call whose caller cancels it ends then (see
  // CancelledCalls).
  void Hang(const std::string& method);
  // Hold each call until `count` calls of this name are being held, then let them all go
  // (a held call gives up after 5 s).
  void Gather(const std::string& method, int count);
  // Back to answering normally.
  void Clear(const std::string& method);

  // ---- what was received
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const std::string& method) const;
  // The power_led values of the ChangePowerLed calls, in order.
  std::vector<bool> LedChanges() const;
  // The actions of the Shutdown calls, in order.
  std::vector<platform::ShutdownRequest::Action> ShutdownActions() const;
  // The calls of method held by Hang that their caller cancelled.
  int CancelledCalls(const std::string& method) const;
  // With Options::count_connections: the plaintext connections accepted so far, and how many
  // of them their client has not closed yet.
  int ConnectionsOpened() const;
  int ConnectionsOpen() const;

  void Stop();

  struct State;

 private:
  FakePlatform() = default;
  std::shared_ptr<State> state_;
};

}  // namespace lumora::fakeplatform
