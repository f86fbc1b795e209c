// The appliance's power LED as the browser sees it: InitLedStatus reads the state once at
// start-up, LedControl (GET "/ledcontrol") switches the LED to the opposite of what the
// appliance reports, and GetLedStatus (GET "/api/led-status") reports it. All three ask the
// appliance through the platform gateway and keep the last known state in ledStatus.
//
// Thread-safety: ledStatus is read and written only under ledMutex. LedControl holds the mutex
// from before its change call until its reply is set, so switch requests never send their change
// calls at the same time; its state query runs before it takes the mutex.
#pragma once

#include "internal/pkg/context.h"
#include "internal/pkg/http/context.h"
#include "internal/pkg/mutex.h"
#include "internal/pkg/zlog/zlog.h"

namespace lumora::handlers {

extern Mutex ledMutex;
// The cached LED state, true when on; off when the process starts.
extern bool ledStatus LUMORA_GUARDED_BY(ledMutex);

// Reads the LED state into ledStatus; failures are logged and leave it as it was.
void InitLedStatus(const Context& ctx, const zlog::Logger& logger) LUMORA_EXCLUDES(ledMutex);

void LedControl(http::RequestContext& c) LUMORA_EXCLUDES(ledMutex);
void GetLedStatus(http::RequestContext& c) LUMORA_EXCLUDES(ledMutex);

}  // namespace lumora::handlers
