// A timed task from end to end: the whole service started through its own start-up (app::Run,
// as main runs it) with a ticker and a wall clock that the test moves, the fake platform and a
// fake of the push service. A task saved over the API for the current minute switches the
// LED at the next tick and posts one notification with the rendered text, once per minute.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cmd/lumora/app.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/platform/gateway.h"
#include "tests/support/fake_clocks.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback.h"
#include "tools/fake-platform/fake_platform.h"
#include "tools/fake-push/fake_push.h"

namespace lumora {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Polls until done() holds, for at most `limit` of real time.
template <class Fn>
bool Eventually(Fn&& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TimedTaskE2E, ADueTaskSwitchesTheLedAndPostsItsNotification) {
  for (const char* name : {"VESMOR_AUTH_OIDC_CLIENT_ID", "VESMOR_AUTH_OIDC_CLIENT_SECRET",
                           "VESMOR_AUTH_OIDC_AUTH_URI", "VESMOR_AUTH_OIDC_TOKEN_URI"})
    unsetenv(name);
  auto platform = fakeplatform::FakePlatform::Start();
  ASSERT_TRUE(platform.ok()) << platform.error().message();
  setenv(platform::kGatewayAddressEnv, (*platform)->address().c_str(), 1);
  auto push = fakepush::FakePush::Start({"sctapi.ftqq.com", "*.push.ft07.com"});
  ASSERT_TRUE(push.ok()) << push.error().message();
  httpclient::SetTestRoute(httpclient::TestRoute{(*push)->port(), (*push)->ca_pem()});

  // The service is never stopped, so it and what it uses live as long as the test process.
  static auto* ticks = new testsupport::ManualMonotonicClock();
  // Monday 6 January 2025, 07:30:20 local time.
  static auto* wall = new testsupport::FixedClock(testsupport::LocalTime(2025, 1, 6, 7, 30, 20));
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const int port = testsupport::ClosedLoopbackPort();
  app::Options options = app::DefaultOptions();
  options.listen_address = "127.0.0.1:" + std::to_string(port);
  options.log.LogDir = dir + "/logs";
  options.database_path = dir + "/lumora.db";
  options.scheduler_clocks = {.ticks = ticks, .wall = wall};
  std::thread([options] { app::Run(options); }).detach();

  testsupport::HttpClient client(port);
  const testsupport::HttpClient::HeaderList alice = {{"x-qv-user-id", "alice"},
                                                     {"Content-Type", "application/json"}};
  ASSERT_TRUE(Eventually([&] {
    auto r = client.Get("/api/led-status", alice);
    return r.ok() && r->status == 200;
  }));
  auto saved = client.Do("POST", "/api/serverchan/config", alice,
                         json{{"enabled", true},
                              {"sendKey", "SCT123test"},
                              {"onTemplate", "{{.Name}}: 灯亮了 ({{.Status}})"},
                              {"offTemplate", "{{.Name}}: 灯灭了"}}
                             .dump());
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto created = client.Do("POST", "/api/schedules", alice,
                           json{{"name", "Morning light"},
                                {"hour", 7},
                                {"minute", 30},
                                {"repeatDays", {1}},
                                {"operation", "on"},
                                {"enabled", true},
                                {"allowEdit", false},
                                {"notifyViaServerChan", true}}
                               .dump());
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_EQ(created->status, 201) << created->body;

  // Nothing runs before the first tick, 60 s after start-up.
  EXPECT_FALSE((*platform)->Led());
  EXPECT_THAT((*push)->requests(), IsEmpty());
  const auto started = ticks->Now();
  const auto first = ticks->WakeNextSleeper();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first - started, std::chrono::seconds(60));

  // The check has ended once the checker sleeps towards its next tick.
  ASSERT_TRUE(ticks->WaitForSleeper());
  EXPECT_TRUE((*platform)->Led());
  EXPECT_THAT((*platform)->LedChanges(), ElementsAre(true));
  const auto sent = (*push)->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].server_name, "sctapi.ftqq.com");
  EXPECT_EQ(sent[0].target, "/SCT123test.send");
  EXPECT_EQ(json::parse(sent[0].body),
            (json{{"title", "设备开灯通知"}, {"desp", "Morning light: 灯亮了 (true)"}}));

  const std::string log = ReadFile(dir + "/logs/app.log");
  const size_t ran = log.find(R"("任务名称":"Morning light","状态":true)");
  ASSERT_NE(ran, std::string::npos) << log;
  EXPECT_THAT(log.substr(ran), HasSubstr(R"("message":"执行任务成功"})"));
  EXPECT_THAT(log.substr(ran), HasSubstr(R"("message":"发送Server酱通知成功"})"));

  // A tick that falls in the same local minute (after a late check) runs nothing; the same
  // time a week later runs the task again.
  for (const auto& [at, runs] :
       {std::pair{testsupport::LocalTime(2025, 1, 6, 7, 30, 55), size_t{1}},
        std::pair{testsupport::LocalTime(2025, 1, 13, 7, 30, 5), size_t{2}}}) {
    wall->Set(at);
    ASSERT_TRUE(ticks->WakeNextSleeper());
    ASSERT_TRUE(ticks->WaitForSleeper());
    EXPECT_EQ((*platform)->LedChanges().size(), runs);
    EXPECT_EQ((*push)->requests().size(), runs);
  }
  httpclient::SetTestRoute(std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumora
