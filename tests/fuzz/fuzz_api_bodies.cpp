// The task API's request bodies: a body read as a JSON object, then as a timed task (turned
// into a record, written as the API's schedule object, read back) and as the push settings.
// Oracles: the record keeps the requesting user as its creator; the schedule object has its
// twelve keys, and the text the task list writes straight from the record is that object's
// JSON to the byte; reading the object back gives the same task (numbers go through doubles,
// which the first reading already did); push settings read, written and read again are the
// same.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/handlers/schedule_convert.h"
#include "internal/handlers/serverchan_config.h"
#include "tests/fuzz/oracle.h"

namespace {

using lumora::fuzz::Check;
using namespace lumora::handlers;

class FixedClock final : public lumora::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  }
};

void TaskRoundTrip(const nlohmann::json& body) {
  const lumora::store::Schedule s = convertToEntSchedule(body, "alice");
  Check(s.Creator == "alice", "the creator is the requesting user");

  const FixedClock clock;
  const nlohmann::json out = convertToFrontendSchedule(s, clock);
  Check(out.is_object() && out.size() == 12, "twelve keys", out.dump());
  std::string text;
  try {
    text = out.dump();
  } catch (const nlohmann::json::exception& e) {
    Check(false, "the schedule object prints", e.what());
  }
  std::string written;
  appendFrontendSchedule(written, s, clock);
  Check(written == text, "the task list writes the object's JSON", written);

  const lumora::store::Schedule back = convertToEntSchedule(nlohmann::json::parse(text), "alice");
  Check(back.Name == s.Name && back.WeekDays == s.WeekDays && back.Hour == s.Hour &&
            back.Minute == s.Minute && back.Operation == s.Operation && back.Enabled == s.Enabled &&
            back.AllowEditByOthers == s.AllowEditByOthers &&
            back.NotifyViaServerChan == s.NotifyViaServerChan,
        "the same task read back", text);
}

void SettingsRoundTrip(const nlohmann::json& body) {
  const auto settings = readServerChanConfig(body);
  if (!settings.ok()) return;
  const auto again = readServerChanConfig(nlohmann::json::parse(toJSON(settings.value()).dump()));
  Check(again.ok(), "written settings read back");
  const ServerChanConfig& a = settings.value();
  const ServerChanConfig& b = again.value();
  Check(a.Enabled == b.Enabled && a.SendKey == b.SendKey && a.OnTemplate == b.OnTemplate &&
            a.OffTemplate == b.OffTemplate,
        "the same settings read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto body = readJsonObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body.ok()) return 0;
  TaskRoundTrip(body.value());
  SettingsRoundTrip(body.value());
  return 0;
}
