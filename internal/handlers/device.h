// The device actions of the timed tasks: switch the appliance's LED, reboot it, power it off.
// Each opens a gateway connection of its own under the given context and closes it on every
// way out; the gateway bounds both the connect and each call, so a platform that is down or
// hangs makes the action fail instead of holding its caller.
//
// These do not touch the cached LED state of the LED handlers: the next state query there
// reads the appliance again.
//
// Thread-safety: safe to call from any thread; nothing is shared between calls.
#pragma once

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"

namespace lumora::handlers {

// Sets the LED (true: on), with a plain line for the outcome.
Error SetLedStatus(const Context& ctx, bool status);
// Asks the appliance to restart.
Error Reboot(const Context& ctx);
// Asks the appliance to power off.
Error Shutdown(const Context& ctx);

}  // namespace lumora::handlers
