/*
 * Both handlers get the use case from RequireScheduleUseCase and stop when it yields none, then
 * reach the single stored row through readRow. GET turns the row into JSON via toJSON, or answers
 * kFallback when the read fails. POST goes from readJsonObject to readServerChanConfig, then to a
 * store record, then to the use case's save. It reads the row again only to restore a key that was
 * posted back masked. Every failure answers before the save, so a rejected request leaves the row
 * unchanged.
 */
#include "internal/handlers/serverchan_config.h"

#include <fmt/format.h>

#include "internal/handlers/schedule.h"
#include "internal/handlers/schedule_convert.h"
#include "internal/pkg/serverchan/send.h"
#include "internal/pkg/text.h"

namespace lumora::handlers {

namespace {

// Answered while no settings row can be read; never stored.
const ServerChanConfig kFallback{
    .Enabled = false,
    .SendKey = "",
    .OnTemplate = "Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已开启",
    .OffTemplate = "Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已关闭",
};

void answerError(http::RequestContext& c, int status, std::string text) {
  c.JSON(status, nlohmann::json{{"error", std::move(text)}});
}

Result<store::ServerChanConfig> readRow(const biz::ScheduleUsecase& uc) {
  return uc.GetClient().ServerChanConfig.Query().First(Context::Background());
}

// Sets *field from member value, which must have the JSON type of T or be null.
template <class T>
Error take(const std::string& name, const nlohmann::json& value, T* field) {
  // Null gives false or "", the same value a missing member keeps, since the read starts from a
  // default ServerChanConfig and not from kFallback.
  if (value.is_null()) {
    *field = T{};
    return {};
  }
  constexpr bool kBool = std::is_same_v<T, bool>;
  // T is only bool or std::string here. Example: {"enabled":"yes"} fails with json: cannot read
  // string into "enabled", which takes a boolean.
  if (kBool ? !value.is_boolean() : !value.is_string())
    return Error(fmt::format("json: cannot read {} into \"{}\", which takes a {}",
                             value.type_name(), name, kBool ? "boolean" : "string"));
  *field = value.get<T>();
  return {};
}

}  // namespace

Result<ServerChanConfig> readServerChanConfig(const nlohmann::json& object) {
  ServerChanConfig config;
  // The error names the member as it was written, e.g. "SENDKEY"; members that match no field are
  // skipped without a type check.
  for (const auto& [name, value] : object.items()) {
    Error err;
    if (EqualsIgnoreCase(name, "enabled")) {
      err = take(name, value, &config.Enabled);
    } else if (EqualsIgnoreCase(name, "sendKey")) {
      err = take(name, value, &config.SendKey);
    } else if (EqualsIgnoreCase(name, "onTemplate")) {
      err = take(name, value, &config.OnTemplate);
    } else if (EqualsIgnoreCase(name, "offTemplate")) {
      err = take(name, value, &config.OffTemplate);
    }
    // The first bad member discards everything read so far.
    if (err) return err;
  }
  return config;
}

nlohmann::ordered_json toJSON(const ServerChanConfig& config) {
  return {{"enabled", config.Enabled},
          {"sendKey", config.SendKey},
          {"onTemplate", config.OnTemplate},
          {"offTemplate", config.OffTemplate}};
}

void GetServerChanConfig(http::RequestContext& c) {
  const biz::ScheduleUsecase* uc = RequireScheduleUseCase(c);
  if (!uc) return;
  auto row = readRow(*uc);
  // Answers 200 and stores nothing, so the page always has templates to show.
  if (!row) return c.JSON(200, toJSON(kFallback));
  c.JSON(200, toJSON({.Enabled = row->Enabled,
                      // The key is a credential for sending in the user's name: only its
                      // mask leaves the service.
                      .SendKey = row->SendKey.empty() ? "" : serverchan::MaskSendKey(row->SendKey),
                      .OnTemplate = row->OnTemplate,
                      .OffTemplate = row->OffTemplate}));
}

void SaveServerChanConfig(http::RequestContext& c) {
  const biz::ScheduleUsecase* uc = RequireScheduleUseCase(c);
  if (!uc) return;
  auto body = readJsonObject(c.body());
  if (!body) return answerError(c, 400, body.error().message());
  auto config = readServerChanConfig(*body);
  if (!config) return answerError(c, 400, config.error().message());

  store::ServerChanConfig record;
  record.Enabled = config->Enabled;
  record.SendKey = config->SendKey;
  record.OnTemplate = config->OnTemplate;
  record.OffTemplate = config->OffTemplate;
  // The page posts back the key as it was shown: its mask stands for the stored key.
  if (!record.SendKey.empty()) {
    // Example: the stored SCT123456TsecretKey masks to SCT1******, so posting that mask keeps the
    // key, while abcd****** is stored as sent. An empty posted key skips this read and clears the
    // key.
    auto stored = readRow(*uc);
    if (stored && !stored->SendKey.empty() &&
        serverchan::MaskSendKey(stored->SendKey) == record.SendKey)
      record.SendKey = stored->SendKey;
  }
  if (Error err = uc->SaveServerChanConfig(Context::Background(), record))
    return answerError(c, 500, "保存配置失败: " + err.message());
  c.JSON(200, nlohmann::json{{"message", "配置已保存"}});
}

}  // namespace lumora::handlers
