/*
 * Gives the three device actions of the timed tasks. Each one opens a gateway under the caller's
 * context and sends one call. The LED action reports every outcome as a plain line. Reboot and
 * power-off share SendShutdown, differ only in the action they send, and return any failure
 * without a line.
 */
#include "internal/handlers/device.h"

#include "internal/pkg/zlog/plain.h"
#include "internal/platform/gateway.h"

namespace lumora::handlers {

namespace {

// If the gateway cannot be opened, its error is returned and nothing is sent. The request carries
// only the action.
Error SendShutdown(const Context& ctx, platform::ShutdownRequest::Action action) {
  auto gateway = platform::NewAPIGateway(ctx);
  if (!gateway) return gateway.error();
  platform::ShutdownRequest request;
  request.set_action(action);
  return gateway->Box().Shutdown(ctx, request);
}

}  // namespace

Error SetLedStatus(const Context& ctx, bool status) {
  auto gateway = platform::NewAPIGateway(ctx);
  if (!gateway) {
    zlog::Plainf("Error creating API gateway: {}", gateway.error().message());
    return gateway.error();
  }
  platform::ChangePowerLedRequest request;
  request.set_power_led(status);
  if (Error err = gateway->Box().ChangePowerLed(ctx, request)) {
    zlog::Plainf("Error changing LED status to {}: {}", status, err.message());
    return err;
  }
  zlog::Plainf("LED status changed to: {}", status);
  return {};
}

Error Reboot(const Context& ctx) { return SendShutdown(ctx, platform::ShutdownRequest::Reboot); }

Error Shutdown(const Context& ctx) {
  return SendShutdown(ctx, platform::ShutdownRequest::Poweroff);
}

}  // namespace lumora::handlers
