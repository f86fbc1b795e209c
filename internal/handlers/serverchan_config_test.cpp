// The push-settings routes over real HTTP on loopback, with a use case on a temporary SQLite
// file.
#include "internal/handlers/serverchan_config.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "internal/handlers/handler_test_util.h"
#include "internal/pkg/http/router.h"
#include "tests/support/http_client.h"

namespace lumora::handlers {
namespace {

using nlohmann::json;
using testsupport::HttpClient;
using testsupport::HttpReply;

// MaskSendKey shows this key as its first four characters and six asterisks. MaskOfTheStoredKey
// shows that keys of eight characters or fewer become the asterisks alone.
constexpr char kKey[] = "SCT123456TsecretKey";
constexpr char kMasked[] = "SCT1******";

// Each test gets its own use case on a fresh temporary file, and a real server that routes both
// paths to the handlers under test.
class ServerChanConfigRoutes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(scheduleUseCase, nullptr);
    // Registration returns an error value, which must be empty for both routes.
    ASSERT_FALSE(router_.GET("/api/serverchan/config", GetServerChanConfig));
    ASSERT_FALSE(router_.POST("/api/serverchan/config", SaveServerChanConfig));
    server_ = std::make_unique<testsupport::TestServer>(router_);
    client_ = std::make_unique<HttpClient>(server_->port());
  }
  // The client goes before the server it is connected to.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  // A transport failure is recorded as a test failure and an empty HttpReply is returned, so the
  // caller's own checks fail instead of reading an absent reply.
  HttpReply Get() {
    auto reply = client_->Get("/api/serverchan/config");
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? *reply : HttpReply{};
  }
  HttpReply Post(std::string_view body) {
    auto reply =
        client_->Do("POST", "/api/serverchan/config", {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? *reply : HttpReply{};
  }
  // The stored row, read past the API (which never shows the key).
  store::ServerChanConfig Stored() {
    auto row = scheduleUseCase->GetClient().ServerChanConfig.Query().First(Context::Background());
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() ? *row : store::ServerChanConfig{};
  }
  // -1 marks a failed count, so a failure can never pass as an empty table.
  int64_t Rows() {
    auto n = scheduleUseCase->GetClient().ServerChanConfig.Query().Count(Context::Background());
    return n.ok() ? *n : -1;
  }

  TempUseCase use_case_;
  http::Router router_;
  std::unique_ptr<testsupport::TestServer> server_;
  std::unique_ptr<HttpClient> client_;
};

const std::string kSaved = json{{"message", "配置已保存"}}.dump();

// A fresh table has no row. The first GET must answer the fallback, and the first POST creates the
// row that later saves overwrite.
TEST_F(ServerChanConfigRoutes, EmptyTableAnswersTheFallbackThenSavesRoundTripMasked) {
  HttpReply r = Get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"enabled":false,"sendKey":"","onTemplate":"Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已开启",)"
      R"("offTemplate":"Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已关闭"})");
  EXPECT_EQ(Rows(), 0);  // answering the fallback stores nothing

  r = Post(json{
      {"enabled", true}, {"sendKey", kKey}, {"onTemplate", "{{.Name}} 开"}, {"offTemplate", ""}}
               .dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSaved);
  EXPECT_EQ(
      Get().body,
      R"({"enabled":true,"sendKey":"SCT1******","onTemplate":"{{.Name}} 开","offTemplate":""})");
  EXPECT_EQ(Stored().SendKey, kKey);
  EXPECT_EQ(Stored().OffTemplate, "");  // an empty template is not replaced by the default

  // Posting back what GET showed keeps the key; a new key replaces it; later saves change the
  // one row.
  ASSERT_EQ(
      Post(json{{"enabled", false}, {"sendKey", kMasked}, {"onTemplate", "a"}, {"offTemplate", "b"}}
               .dump())
          .status,
      200);
  EXPECT_EQ(Stored().SendKey, kKey);
  EXPECT_FALSE(Stored().Enabled);
  EXPECT_EQ(Stored().OnTemplate, "a");
  // Only sendKey is posted, so the same save also sets Enabled to false and both templates to
  // empty.
  ASSERT_EQ(Post(json{{"sendKey", "SCT999newKey00"}}.dump()).status, 200);
  EXPECT_EQ(Stored().SendKey, "SCT999newKey00");
  EXPECT_EQ(Rows(), 1);
}

// Keys of one and of eight characters both mask to six asterisks, while a nine-character key keeps
// its first four. The empty key stays empty because an empty post skips the mask check.
TEST_F(ServerChanConfigRoutes, MaskOfTheStoredKey) {
  const struct {
    const char* key;
    const char* shown;
  } cases[] = {{"", ""}, {"k", "******"}, {"12345678", "******"}, {"123456789", "1234******"}};
  for (const auto& c : cases) {
    // Each new key replaces the last even when it shares the old key's mask, as 12345678 does with
    // k.
    ASSERT_EQ(Post(json{{"sendKey", c.key}}.dump()).status, 200);
    EXPECT_EQ(json::parse(Get().body)["sendKey"], c.shown) << c.key;
    // A short key's mask, posted back, keeps the key as well.
    ASSERT_EQ(Post(json{{"sendKey", c.shown}}.dump()).status, 200);
    EXPECT_EQ(Stored().SendKey, c.key);
  }
  // A mask that is not the stored key's is stored as it came.
  ASSERT_EQ(Post(json{{"sendKey", "abcd******"}}.dump()).status, 200);
  EXPECT_EQ(Stored().SendKey, "abcd******");
}

TEST_F(ServerChanConfigRoutes, ReadsMembersInAnyCaseAndMissingOnesAsEmpty) {
  // The member other is a number yet passes, since members that match no field are never checked.
  ASSERT_EQ(Post(json{{"SendKey", kKey},
                      {"ENABLED", true},
                      {"onTEMPLATE", "on"},
                      {"offtemplate", "off"},
                      {"other", 1}}
                     .dump())
                .status,
            200);
  store::ServerChanConfig s = Stored();
  EXPECT_EQ(s.SendKey, kKey);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.OnTemplate, "on");
  EXPECT_EQ(s.OffTemplate, "off");

  // The literal null is accepted like {}, so all three bodies clear the row.
  for (const char* body : {R"({"enabled":null,"sendKey":null})", "{}", "null"}) {
    ASSERT_EQ(Post(body).status, 200) << body;
    s = Stored();
    EXPECT_EQ(s.SendKey, "") << body;
    EXPECT_FALSE(s.Enabled) << body;
    EXPECT_EQ(s.OnTemplate, "") << body;
  }
  EXPECT_EQ(Rows(), 1);
}

// The row saved first must survive every rejected body. In {"sendKey":5,"enabled":false} the
// enabled member sorts first and is read before the bad one fails, yet Enabled stays true
// afterwards.
TEST_F(ServerChanConfigRoutes, BodiesThatDoNotReadChangeNothing) {
  ASSERT_EQ(Post(json{{"enabled", true}, {"sendKey", kKey}, {"onTemplate", "on"}}.dump()).status,
            200);
  const struct {
    const char* body;
    const char* error;  // a part of the answered error
  } cases[] = {
      {R"({"enabled":"yes"})", R"(json: cannot read string into "enabled", which takes a boolean)"},
      {R"({"sendKey":5,"enabled":false})", R"(cannot read number into "sendKey")"},
      {R"({"Enabled":false,"onTemplate":["x"]})", R"(cannot read array into "onTemplate")"},
      {R"({"offTemplate":{}})", R"(cannot read object into "offTemplate")"},
      {R"({"SENDKEY":true})", R"(cannot read boolean into "SENDKEY", which takes a string)"},
      {"", "parse error"},
      {"{", "parse error"},
      {"[]", "json: cannot read array as an object"},
  };
  for (const auto& c : cases) {
    const HttpReply r = Post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // Parsing without exceptions turns a reply that is not JSON into a failed assertion rather
    // than a thrown error.
    const json reply = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.size() == 1 && reply.contains("error")) << r.body;
    EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << r.body;
  }
  const store::ServerChanConfig s = Stored();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.SendKey, kKey);
  EXPECT_EQ(s.OnTemplate, "on");
}

TEST_F(ServerChanConfigRoutes, WithoutAUseCaseBothAnswer500) {
  // Clearing the shared use case makes both handlers stop at the use-case check.
  scheduleUseCase.reset();
  const std::string missing = json{{"error", "定时任务服务未初始化"}}.dump();
  HttpReply r = Get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, missing);
  r = Post(R"({"enabled":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, missing);
  r = Post("not even JSON");  // the use case is looked at first
  EXPECT_EQ(r.status, 500);
}

TEST_F(ServerChanConfigRoutes, AStoreThatFailsAnswersTheFallbackAndRefusesToSave) {
  ASSERT_EQ(Post(json{{"enabled", true}, {"sendKey", kKey}}.dump()).status, 200);
  // The table goes away under the running use case.
  sqlite3* db = nullptr;
  // A second connection renames the table behind the open use case, so every later query fails
  // while the handlers still run.
  ASSERT_EQ(sqlite3_open(use_case_.db_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "ALTER TABLE server_chan_configs RENAME TO gone", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  // GET still answers 200, with the fallback templates.
  HttpReply r = Get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["onTemplate"],
            "Vesmor{{.Name}} 任务于{{ .Time }}执行成功，灯已开启");
  // This body has no sendKey, so no stored row is reread. The failure comes from the save, whose
  // message names the missing table.
  r = Post(json{{"enabled", false}}.dump());
  EXPECT_EQ(r.status, 500);
  const std::string error = json::parse(r.body)["error"];
  EXPECT_TRUE(error.starts_with("保存配置失败: ")) << error;
  EXPECT_NE(error.find("server_chan_configs"), std::string::npos) << error;
}

}  // namespace
}  // namespace lumora::handlers
