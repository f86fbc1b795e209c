/*
 * Opens a platform gateway for each request and takes the user from the x-qv headers, or else from
 * the session. It asks the gateway's users service for that user's record and answers both
 * together. A gateway failure is answered by AnswerPlatformFailure before any header is read, and
 * a request with no user gets 401 without a query. After a 200 reply is written, the gateway is
 * handed to CloseAfterReply.
 */
#include "internal/handlers/userinfo.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/handlers/close_after_reply.h"
#include "internal/handlers/platform_failure.h"
#include "internal/platform/gateway.h"

namespace lumora::handlers {

namespace {

// The "Detail" object of a platform user record.
nlohmann::ordered_json UserDetail(const platform::UserInfo& info) {
  // Starts as an empty object, so a record with nothing set gives {} rather than null.
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  if (!info.uid().empty()) detail["uid"] = info.uid();
  if (!info.nickname().empty()) detail["nickname"] = info.nickname();
  if (!info.avatar().empty()) detail["avatar"] = info.avatar();
  // The role is written as its enum number; 0 is left out like the empty strings.
  if (info.role() != 0) detail["role"] = static_cast<int>(info.role());
  if (info.phone_number_size() > 0)
    detail["phone_number"] =
        std::vector<std::string>(info.phone_number().begin(), info.phone_number().end());
  if (info.has_app_install_permission()) detail["has_app_install_permission"] = true;
  return detail;
}

}  // namespace

void GetUserInfo(http::RequestContext& c) {
  // The gateway comes first: without the platform there is no answer, even for a known user.
  auto gateway = platform::NewAPIGateway(c.context());
  if (!gateway) return AnswerPlatformFailure(c, gateway.error());

  std::string user_id(c.headers().Get("x-qv-user-id"));
  std::string role(c.headers().Get("x-qv-user-role"));
  const std::string device_id(c.headers().Get("x-qv-device-id"));
  const std::string device_version(c.headers().Get("x-qv-device-version"));
  if (user_id.empty()) {
    // The session is looked at only when there is no header user. Its role then replaces the
    // header role only when it is set.
    if (const std::string* session_user = c.Get("user_id")) user_id = *session_user;
    if (const std::string* session_role = c.Get("user_role")) role = *session_role;
  }
  if (user_id.empty()) {
    c.JSON(401, nlohmann::json{{"error", "Unauthorized"}});
    return;
  }

  platform::UserID request;
  request.set_uid(user_id);
  auto info = gateway->Users().QueryUserInfo(c.context(), request);

  nlohmann::ordered_json reply;
  reply["CurrentUserInfo"] = {{"DeviceID", device_id},
                              {"DeviceVersion", device_version},
                              {"UserId", user_id},
                              {"UserRole", role}};
  // A failed look-up is not reported: the page shows the user without the platform's record.
  reply["Detail"] = info ? UserDetail(*info) : nullptr;
  c.JSON(200, reply);
  CloseAfterReply(c, std::move(*gateway));
}

}  // namespace lumora::handlers
