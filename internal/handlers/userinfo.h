// GetUserInfo (GET "/userinfo"): who the request's user is, as the identity values that came
// with the request and the platform's record of that user.
//
// The reply, VesmorUser, is {"CurrentUserInfo": {...}, "Detail": {...} or null}: the identity
// values under "DeviceID", "DeviceVersion", "UserId", "UserRole" (always all four), and the
// platform's UserInfo under its own lower snake case keys, each left out when empty, zero or
// false; "Detail" is null when the platform did not answer for the user.
//
// Thread-safety: keeps no state; each request opens its own gateway.
#pragma once

#include "internal/pkg/http/context.h"

namespace lumora::handlers {

void GetUserInfo(http::RequestContext& c);

}  // namespace lumora::handlers
