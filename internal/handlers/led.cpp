/*
 * Keeps the LED state cached in ledStatus in step with what the appliance reports through the
 * platform gateway. Each handler opens its own gateway and queries the box info. A gateway or
 * query failure is answered through AnswerPlatformFailure without touching the cache. The switch
 * caches its new state only once the change call succeeds, and the status handler caches whatever
 * it read.
 */
#include "internal/handlers/led.h"

#include <nlohmann/json.hpp>

#include "internal/handlers/close_after_reply.h"
#include "internal/handlers/platform_failure.h"
#include "internal/pkg/zlog/plain.h"
#include "internal/platform/gateway.h"

namespace lumora::handlers {

bool ledStatus = false;
Mutex ledMutex;

void InitLedStatus(const Context& ctx, const zlog::Logger& logger) {
  auto gateway = platform::NewAPIGateway(ctx);
  if (!gateway) {
    logger.Error()
        .Err(gateway.error())
        .Msg("Error creating API gateway for LED status initialization");
    return;
  }
  auto info = gateway->Box().QueryInfo(ctx);
  if (!info) {
    logger.Error().Err(info.error()).Msg("Error querying box info for LED status initialization");
    return;
  }
  {
    MutexLock lock(ledMutex);
    ledStatus = info->power_led();
  }
  zlog::Plainf("LED status initialized: {}", info->power_led());
}

void LedControl(http::RequestContext& c) {
  auto gateway = platform::NewAPIGateway(c.context());
  if (!gateway) return AnswerPlatformFailure(c, gateway.error());
  auto info = gateway->Box().QueryInfo(c.context());
  if (!info) return AnswerPlatformFailure(c, info.error());

  // Always the opposite of what the appliance reported, whatever the page asked for.
  MutexLock lock(ledMutex);
  // The state query ran before the lock was taken, so two switches can read the same state and
  // send the same new one.
  const bool on = !info->power_led();
  zlog::Plain(on ? "led is off, turning on" : "led is on, turning off");
  platform::ChangePowerLedRequest request;
  request.set_power_led(on);
  if (Error err = gateway->Box().ChangePowerLed(c.context(), request))
    return AnswerPlatformFailure(c, err);
  ledStatus = on;
  c.JSON(200, nlohmann::json{{"status", ledStatus}});
  CloseAfterReply(c, std::move(*gateway));
}

void GetLedStatus(http::RequestContext& c) {
  auto gateway = platform::NewAPIGateway(c.context());
  if (!gateway) return AnswerPlatformFailure(c, gateway.error());
  auto info = gateway->Box().QueryInfo(c.context());
  if (!info) return AnswerPlatformFailure(c, info.error());
  bool status;
  {
    MutexLock lock(ledMutex);
    ledStatus = info->power_led();
    status = ledStatus;
  }
  c.JSON(200, nlohmann::json{{"status", status}});
  CloseAfterReply(c, std::move(*gateway));
}

}  // namespace lumora::handlers
