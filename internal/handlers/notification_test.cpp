/*
 * Tests sendServerChanNotification end to end. Settings are saved through the process's
 * scheduleUseCase over a temporary database, every HTTPS connection is routed to a fake push
 * service, and the logger's JSON lines are read back from its file. Each test checks what the fake
 * received and which entries were logged: sends of both templates, the time field, silence without
 * usable settings, broken and oversized templates, and a failed send whose cause must not reveal
 * the key.
 */
#include "internal/handlers/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/handlers/handler_test_util.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/urlcode.h"
#include "tests/support/repeated.h"
#include "tools/fake-push/fake_push.h"

namespace lumora::handlers {
namespace {

using nlohmann::json;

// The key holds a slash, so its place in the request path shows the path-segment escaping.
constexpr char kKey[] = "SCT777secret/key";

// A use case over a fresh database, a logger writing JSON lines into a file, and a fake of the
// push service that every HTTPS connection of the process reaches.
class NotificationTest : public testing::Test {
 protected:
  void SetUp() override {
    // use_case_ is a member, built before SetUp runs, and its constructor is what set
    // scheduleUseCase to a fresh use case.
    ASSERT_NE(scheduleUseCase, nullptr);
    auto fake = fakepush::FakePush::Start({"sctapi.ftqq.com", "*.push.ft07.com"});
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    fake_ = std::move(*fake);
    httpclient::SetTestRoute(httpclient::TestRoute{fake_->port(), fake_->ca_pem()});
  }
  void TearDown() override { httpclient::SetTestRoute(std::nullopt); }

  void Save(bool enabled, std::string key, std::string on, std::string off) {
    store::ServerChanConfig c;
    c.Enabled = enabled;
    c.SendKey = std::move(key);
    c.OnTemplate = std::move(on);
    c.OffTemplate = std::move(off);
    ASSERT_FALSE(scheduleUseCase->SaveServerChanConfig(Context::Background(), c));
  }

  void Notify(const std::string& name, bool status) {
    sendServerChanNotification(Context::Background(), use_case_.logger(), name, status);
  }

  // The entries written since the last call, as JSON objects (the use case's own start-up
  // entry left out). A closing entry is written and waited for, so that entries on their way to
  // the file are not missed.
  std::vector<json> Entries() {
    use_case_.logger().Info().Msg("test mark");
    std::string log;
    // Polls up to 500 times, 10 ms apart (about 5 s), until the mark is in the file; the first
    // read does not wait.
    for (int i = 0; i < 500 && log.find("test mark") == std::string::npos; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(use_case_.log_path());
      std::stringstream s;
      s << in.rdbuf();
      log = s.str();
    }
    std::vector<json> out;
    std::istringstream lines(log);
    size_t n = 0;
    // seen_ counts every line read so far, marks included, so each call returns only the lines
    // after the previous call's mark.
    for (std::string line; std::getline(lines, line); ++n) {
      if (n < seen_) continue;
      json j = json::parse(line);
      if (j.value("message", "") == "数据库初始化成功，已创建必要的表结构") continue;
      if (j.value("message", "") != "test mark") out.push_back(std::move(j));
    }
    seen_ = n;
    return out;
  }

  TempUseCase use_case_{true};
  std::unique_ptr<fakepush::FakePush> fake_;
  size_t seen_ = 0;
};

TEST_F(NotificationTest, SendsTheTemplateOfTheStateAndLogsTheSend) {
  Save(true, kKey, "{{.Name}} 任务执行成功，灯已开启", "{{.Name}} off, on={{.Status}}");
  Notify("Night light", true);
  Notify("Reboot", false);

  const auto got = fake_->requests();
  ASSERT_EQ(got.size(), 2u);
  // The key is path-escaped and followed by .send in the request target.
  EXPECT_EQ(got[0].target, "/" + PathSegmentEscape(kKey) + ".send");
  // The title depends only on the state; desp is the rendered template with the task name.
  EXPECT_EQ(json::parse(got[0].body),
            (json{{"title", "设备开灯通知"}, {"desp", "Night light 任务执行成功，灯已开启"}}));
  // {{.Status}} in a light-off notification renders as false.
  EXPECT_EQ(json::parse(got[1].body),
            (json{{"title", "设备关灯通知"}, {"desp", "Reboot off, on=false"}}));

  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i]["level"], "info");
    EXPECT_EQ(entries[i]["message"], "发送Server酱通知成功");
  }
  EXPECT_EQ(entries[0]["任务名称"], "Night light");
  EXPECT_EQ(entries[0]["状态"], true);
  EXPECT_EQ(entries[1]["任务名称"], "Reboot");
  EXPECT_EQ(entries[1]["状态"], false);
}

TEST_F(NotificationTest, TheTimeIsTheTimeOfSending) {
  Save(true, kKey, "at {{ .Time }}", "");
  const auto before = std::chrono::system_clock::now();
  Notify("n", true);
  const auto got = fake_->requests();
  ASSERT_EQ(got.size(), 1u);
  const std::string desp = json::parse(got[0].body)["desp"];
  // Matches a date and time, an optional fraction, a numeric zone offset, a zone name and a
  // monotonic reading after m=+.
  static const std::regex form(
      R"(at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(desp, m, form)) << desp;
  // The printed second is the local time of sending, give or take the send itself.
  const auto printed = [&](std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(out);
  };
  // Plain string comparison works because the zero-padded, fixed-width layout sorts like the time,
  // e.g. 09:59:59 before 10:00:00.
  EXPECT_GE(m[1].str(), printed(before));
  EXPECT_LE(m[1].str(), printed(std::chrono::system_clock::now()));
}

TEST_F(NotificationTest, SilentWithoutUsableSettings) {
  // Four ways to stay silent, in turn: no settings row, disabled, an empty key, and no use case at
  // all once scheduleUseCase is reset.
  Notify("no row yet", true);
  Save(false, kKey, "on", "off");
  Notify("disabled", true);
  Save(true, "", "on", "off");
  Notify("no key", false);
  scheduleUseCase.reset();
  Notify("no use case", true);
  EXPECT_EQ(fake_->requests().size(), 0u);
  EXPECT_EQ(Entries().size(), 0u);
}

TEST_F(NotificationTest, BrokenTemplatesAreLoggedAndNothingIsSent) {
  const struct {
    const char* on;
    const char* off;
    const char* cause;
  } cases[] = {
      // a light-off text that does not parse stops light-on notifications too
      {"fine {{.Name}}", "{{.Name", "template: close:1: unclosed action"},
      {"{{if .Status}}x{{end}}", "fine",
       "template: open:1: {{if .Status}} is not a field action: a text template takes only "
       "fields, as in {{.Name}}"},
      {"{{.name}}", "{{.STATUS}}", "can't evaluate field"},
  };
  // Each case logs two errors, one per notification. In the first two cases a template that fails
  // to parse stops both states, since the pusher is made from both templates.
  for (const auto& c : cases) {
    Save(true, kKey, c.on, c.off);
    Notify("n", true);
    Notify("n", false);
    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u) << c.on;
    for (const json& e : entries) {
      EXPECT_EQ(e["level"], "error");
      EXPECT_EQ(e["message"], "发送Server酱通知失败");
      EXPECT_NE(e["error"].get<std::string>().find(c.cause), std::string::npos) << e.dump();
    }
  }
  EXPECT_EQ(fake_->requests().size(), 0u);
}

TEST_F(NotificationTest, ATextPastTheBoundIsLoggedAndNotSent) {
  // A settings body of about 900 kB: the name 100,000 times.
  Save(true, kKey, testsupport::Repeated("{{.Name}}", 100000), "{{.Name}}");
  // A 256-byte name rendered 100,000 times is 25.6 MB, far past the 65536-byte bound, so the text
  // is refused before sending.
  Notify(std::string(256, 'n'), true);
  EXPECT_EQ(fake_->requests().size(), 0u);
  auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "error");
  EXPECT_EQ(entries[0]["message"], "发送Server酱通知失败");
  EXPECT_EQ(entries[0]["error"], "notification text is too long: more than 65536 bytes");

  // The settings are as saved: a text within the bound still goes out whole.
  const std::string at_bound(65536, 'x');
  // Light-off renders just the name, exactly 65536 bytes, which the bound lets through since only
  // more is refused.
  Notify(at_bound, false);
  const auto got = fake_->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0].body)["desp"], at_bound);
  entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"], "发送Server酱通知成功");
}

TEST_F(NotificationTest, AFailedSendIsLoggedWithoutTheKey) {
  const std::string encoded = PathSegmentEscape(kKey);
  // An HTTP 200 carrying code 40001 counts as a failed send; its message quotes the key both raw
  // and path-escaped.
  fake_->SetReply({.status = 200,
                   .body = json{{"code", 40001},
                                {"message", std::string("bad key ") + kKey + " at /" + encoded}}
                               .dump()});
  Save(true, kKey, "on", "off");
  Notify("n", false);
  ASSERT_EQ(fake_->requests().size(), 1u);
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"], "发送Server酱通知失败");
  const std::string cause = entries[0]["error"];
  // The cause keeps the service's code and message, with the key cut to its first four characters
  // and asterisks.
  EXPECT_NE(cause.find("code 40001: bad key SCT7******"), std::string::npos) << cause;
  EXPECT_EQ(cause.find(kKey), std::string::npos) << cause;
  EXPECT_EQ(cause.find(encoded), std::string::npos) << cause;

  // Nor does the whole log file, whatever else reached it.
  std::ifstream in(use_case_.log_path());
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str().find(kKey), std::string::npos);
  EXPECT_EQ(s.str().find(encoded), std::string::npos);
}

}  // namespace
}  // namespace lumora::handlers
