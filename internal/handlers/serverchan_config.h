// The push settings over HTTP, for the settings page: GetServerChanConfig (GET
// "/api/serverchan/config") and SaveServerChanConfig (POST), on the one settings row of the
// store. Neither looks at the user: every request the access layer admits may read and change
// the settings.
//
// The push-settings object is {"enabled", "sendKey", "onTemplate", "offTemplate"}. GET answers
// it with the send key masked (serverchan::MaskSendKey; an empty key stays empty), or the
// fallback object when no row can be read. POST reads it from the body (member names in any
// letter case, other members ignored, a missing member or null as false or ""; another type is
// a 400 and nothing is saved) and saves it; a "sendKey" equal to the mask of the stored key
// keeps the stored key, so that a page which shows the key as answered saves it unchanged.
//
// Thread-safety: the handlers keep no state; saves are serialised by the use case.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "internal/pkg/error.h"
#include "internal/pkg/http/context.h"

namespace lumora::handlers {

// The push-settings object.
struct ServerChanConfig {
  bool Enabled = false;
  std::string SendKey;
  std::string OnTemplate;
  std::string OffTemplate;
};

// object (a JSON object) as the push-settings object; a member of the wrong type is an error.
Result<ServerChanConfig> readServerChanConfig(const nlohmann::json& object);
nlohmann::ordered_json toJSON(const ServerChanConfig& config);

void GetServerChanConfig(http::RequestContext& c);
void SaveServerChanConfig(http::RequestContext& c);

}  // namespace lumora::handlers
