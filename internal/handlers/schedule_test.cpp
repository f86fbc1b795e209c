// The schedule routes over real HTTP on loopback, with a use case on a temporary SQLite file
// and the fake platform for the user look-up.
#include "internal/handlers/schedule.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/handlers/handler_test_util.h"
#include "internal/pkg/http/router.h"
#include "tests/support/http_client.h"
#include "tests/support/repeated.h"

namespace lumora::handlers {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::HttpClient;
using testsupport::HttpReply;

// The fixture's middleware turns this header into the session's "user_id", so tests reach the
// second source of the user without a session layer.
constexpr char kSessionHeader[] = "x-test-session";

// Each test runs the real router and handlers over loopback HTTP against a use case on a fresh
// SQLite file in its own temporary directory.
class ScheduleRoutes : public FakePlatformTest {
 protected:
  void SetUp() override {
    FakePlatformTest::SetUp();
    // mkdtemp fills in the XXXXXX in place, so afterwards the string holds the created directory's
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / "sched-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger_.emplace(zlog::NewLogger({.LogLevel = "info"}, {.console_fd = null_fd_}));
    // Sets the global directly rather than through InitScheduleUseCase, whose once flag would let
    // only the first test in the process make a use case.
    scheduleUseCase = biz::NewScheduleUseCase(dir_ + "/lumora.db", *logger_);
    ASSERT_NE(scheduleUseCase, nullptr);

    // Stands in for the session layer: a session user arrives as the context value.
    router_.Use([](http::RequestContext& c) {
      // Only a non-empty header sets the session user, so requests without it fall through to the
      // platform look-up.
      if (const auto user = c.headers().Get(kSessionHeader); !user.empty())
        c.Set("user_id", std::string(user));
    });
    // Each registration must report no error; the ":id" routes give the handlers the Param("id")
    // that pathId reads.
    ASSERT_FALSE(router_.GET("/api/schedules", GetSchedules));
    ASSERT_FALSE(router_.POST("/api/schedules", CreateSchedule));
    ASSERT_FALSE(router_.PUT("/api/schedules/:id", UpdateSchedule));
    ASSERT_FALSE(router_.DELETE("/api/schedules/:id", DeleteSchedule));
    server_ = std::make_unique<testsupport::TestServer>(router_);
    client_ = std::make_unique<HttpClient>(server_->port());
  }
  // The client and server stop first, so no handler still runs when the use case is dropped; the
  // rest is released in reverse order of SetUp.
  void TearDown() override {
    client_.reset();
    server_.reset();
    scheduleUseCase.reset();
    logger_.reset();
    close(null_fd_);
    std::filesystem::remove_all(dir_);
    FakePlatformTest::TearDown();
  }

  // An empty user sends no "x-qv-user-id" header, leaving identify to the session header or the
  // platform; a transport failure counts as a test failure and gives an empty reply.
  HttpReply Do(std::string_view method, std::string_view target, const std::string& user,
               std::string_view body = {}) {
    HttpClient::HeaderList headers;
    if (!user.empty()) headers.emplace_back("x-qv-user-id", user);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = client_->Do(method, target, headers, body);
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply.ok() ? *reply : HttpReply{};
  }
  nlohmann::json Create(const std::string& user, const nlohmann::json& body) {
    const HttpReply r = Do("POST", "/api/schedules", user, body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    // Parsing without exceptions gives a discarded value for a non-JSON reply, so a failed create
    // shows up through the status expectation instead of a throw.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  std::vector<std::string> Names(const std::string& user) {
    const HttpReply r = Do("GET", "/api/schedules", user);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const auto& t : nlohmann::json::parse(r.body)) names.push_back(t.at("name"));
    return names;
  }
  // The exact bytes of answerError's reply, so tests can compare whole bodies.
  static std::string ErrorBody(std::string_view text) {
    return nlohmann::json{{"error", text}}.dump();
  }

  std::string dir_;
  int null_fd_ = -1;
  std::optional<zlog::Logger> logger_;
  http::Router router_;
  std::unique_ptr<testsupport::TestServer> server_;
  std::unique_ptr<HttpClient> client_;
};

// Several rows would also fail a later check, such as a bad body with no use case or a long name
// with no user, so the status shows which check runs first.
TEST_F(ScheduleRoutes, NoUseCaseThenNoUserThenTheIdThenTheBody) {
  const std::string some_id = "/api/schedules/0b3f1c2e-4a5d-4e6f-8a9b-0c1d2e3f4a5b";
  // A 257-character name, one past kMaxTaskNameLength.
  const std::string long_name = nlohmann::json{{"name", std::string(257, 'n')}}.dump();
  struct Case {
    const char* what;
    bool use_case;
    const char* user;
    const char* method;
    std::string target;
    const char* body;
    int status;
    std::string reply;  // exact body, or a part of it for the reader's messages
  };
  const Case cases[] = {
      {"no use case", false, "", "GET", "/api/schedules", "", 500, ErrorBody(kUseCaseMissing)},
      {"no use case", false, "", "POST", "/api/schedules", "[", 500, ErrorBody(kUseCaseMissing)},
      {"no use case", false, "", "PUT", "/api/schedules/abc", "[", 500, ErrorBody(kUseCaseMissing)},
      {"no use case", false, "alice", "DELETE", "/api/schedules/abc", "", 500,
       ErrorBody(kUseCaseMissing)},
      {"no user", true, "", "GET", "/api/schedules", "", 401, ErrorBody("未授权")},
      {"no user", true, "", "POST", "/api/schedules", "[", 401, ErrorBody("未授权")},
      {"no user", true, "", "PUT", "/api/schedules/abc", "[", 401, ErrorBody("未授权")},
      {"no user", true, "", "DELETE", "/api/schedules/abc", "", 401, ErrorBody("未授权")},
      {"bad id", true, "alice", "PUT", "/api/schedules/abc", "[", 400, ErrorBody("无效的任务ID")},
      {"bad id", true, "alice", "DELETE", "/api/schedules/abc", "", 400, ErrorBody("无效的任务ID")},
      {"id one digit short", true, "alice", "DELETE", some_id.substr(0, some_id.size() - 1), "",
       400, ErrorBody("无效的任务ID")},
      {"bad JSON", true, "alice", "PUT", some_id, "{", 400, "parse error"},
      {"array", true, "alice", "PUT", some_id, "[]", 400,
       ErrorBody("json: cannot read array as an object")},
      {"empty body", true, "alice", "PUT", some_id, "", 400, "parse error"},
      {"array", true, "alice", "POST", "/api/schedules", "[]", 400,
       ErrorBody("json: cannot read array as an object")},
      {"empty body", true, "alice", "POST", "/api/schedules", "", 400, "parse error"},
      {"long name, no user", true, "", "POST", "/api/schedules", long_name.c_str(), 401,
       ErrorBody("未授权")},
      {"long name, bad id", true, "alice", "PUT", "/api/schedules/abc", long_name.c_str(), 400,
       ErrorBody("无效的任务ID")},
      {"long name", true, "alice", "POST", "/api/schedules", long_name.c_str(), 400,
       ErrorBody("任务名称过长")},
      {"long name, missing task", true, "alice", "PUT", some_id, long_name.c_str(), 400,
       ErrorBody("任务名称过长")},
      {"missing task", true, "alice", "PUT", some_id, "{}", 500,
       ErrorBody("更新任务失败: failed to get schedule: ent: schedule not found")},
      {"missing task", true, "alice", "DELETE", some_id, "", 500,
       ErrorBody("删除任务失败: failed to get schedule: ent: schedule not found")},
  };
  // Holds the use case while a row needs none; the loop moves it out and back by each row's flag,
  // so rows may come in any order.
  std::unique_ptr<biz::ScheduleUsecase> held;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.what) + ": " + k.method + " " + k.target);
    if (!k.use_case && scheduleUseCase) held = std::move(scheduleUseCase);
    if (k.use_case && held) scheduleUseCase = std::move(held);
    const HttpReply r = Do(k.method, k.target, k.user, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // Replies starting with "{" are compared exactly; the others are fragments of the JSON
    // reader's messages.
    if (k.reply.starts_with("{"))
      EXPECT_EQ(r.body, k.reply);
    else
      EXPECT_THAT(r.body, HasSubstr(k.reply));
  }
  // Without a use case the platform is not asked for the user.
  EXPECT_EQ(fake_->Calls("QueryUserInfo").size(), 5u);
}

// Names are bounded by code points, not bytes: 256 four-byte characters (1024 bytes) fit, while
// 256 Chinese characters plus one ASCII letter, 257 code points, are refused. Each case tries
// create and update with the same body.
TEST_F(ScheduleRoutes, ANameOfMoreThan256CharactersIsRefusedAndNothingIsStored) {
  using testsupport::Repeated;
  // The task kept throughout: a fitting PUT renames it, and a refused one must leave it as "原名".
  const std::string kept = Create("alice", {{"name", "原名"}, {"hour", 7}}).at("id");
  const std::string path = "/api/schedules/" + kept;
  const struct {
    const char* what;
    std::string name;
    bool fits;
  } cases[] = {
      {"256 ASCII", std::string(256, 'a'), true},
      {"256 Chinese, three bytes each", Repeated("灯", 256), true},
      {"256 of four bytes each", Repeated("\xF0\x9F\x92\xA1", 256), true},
      {"257 ASCII", std::string(257, 'a'), false},
      {"257 Chinese", Repeated("灯", 257), false},
      {"256 Chinese and one ASCII", Repeated("灯", 256) + "x", false},
      {"a million bytes", std::string(1000000, 'a'), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string body = nlohmann::json{{"name", k.name}, {"hour", 9}}.dump();
    const HttpReply created = Do("POST", "/api/schedules", "alice", body);
    const HttpReply updated = Do("PUT", path, "alice", body);
    // After a fitting name the list holds the renamed kept task, then the newly created one.
    std::vector<std::string> want = {k.fits ? k.name : "原名"};
    if (k.fits) {
      ASSERT_EQ(created.status, 201) << created.body.substr(0, 200);
      ASSERT_EQ(updated.status, 200) << updated.body.substr(0, 200);
      EXPECT_EQ(nlohmann::json::parse(created.body).at("name"), k.name);
      EXPECT_EQ(nlohmann::json::parse(updated.body).at("name"), k.name);
      want.push_back(k.name);
    } else {
      for (const HttpReply& r : {created, updated}) {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, ErrorBody("任务名称过长"));
      }
    }
    EXPECT_EQ(Names("alice"), want);
    // Back to the one task as it was.
    for (const auto& t : nlohmann::json::parse(Do("GET", "/api/schedules", "alice").body))
      if (t.at("id") != kept)
        Do("DELETE", "/api/schedules/" + t.at("id").get<std::string>(), "alice");
    // Restores the kept task's name and hour, so the next case starts from the same single task.
    Do("PUT", path, "alice", R"({"name":"原名","hour":7})");
  }
  // Reads the store directly, past the handlers, to show that refused requests left nothing
  // behind.
  const auto stored = scheduleUseCase->GetAllSchedules(Context::Background());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0).Name, "原名");
  EXPECT_EQ(stored->at(0).Hour, 7);
}

// Created through the use case, past the handlers' name bound, to stand for a task stored before
// the bound.
TEST_F(ScheduleRoutes, ATaskStoredWithALongerNameIsListedAndCanBeRenamed) {
  store::Schedule old;
  old.Name = std::string(5000, 'o');
  old.Creator = "alice";
  old.AllowEditByOthers = true;
  old.Operation = store::schedule::OperationOn;
  const auto created = scheduleUseCase->CreateSchedule(Context::Background(), old);
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::string path = "/api/schedules/" + created->ID.String();

  EXPECT_THAT(Names("alice"), ElementsAre(old.Name));
  // Listed to a second user as well, because the task allows edits by others; the long name is
  // listed untouched.
  EXPECT_THAT(Names("bob"), ElementsAre(old.Name));
  // A change that keeps the long name is refused like any other; a shorter name is taken.
  EXPECT_EQ(Do("PUT", path, "alice", nlohmann::json{{"name", old.Name}}.dump()).status, 400);
  EXPECT_THAT(Names("alice"), ElementsAre(old.Name));
  // The second user may rename the task because it allows edits by others.
  EXPECT_EQ(Do("PUT", path, "bob", R"({"name":"短名"})").status, 200);
  EXPECT_THAT(Names("alice"), ElementsAre("短名"));
}

// Own tasks come first, in creation order, then the tasks of others that allow edits; others'
// tasks without that flag are left out.
TEST_F(ScheduleRoutes, CreatedTasksAreListedOwnFirstThenOthersSharedOnes) {
  EXPECT_EQ(Do("GET", "/api/schedules", "alice").body, "[]");
  const nlohmann::json a1 = Create("alice", {{"name", "A1"},
                                             {"hour", 7},
                                             {"minute", 30},
                                             {"enabled", true},
                                             {"repeatDays", {1, 2, 3, 4, 5}},
                                             {"operation", "off"}});
  EXPECT_EQ(a1.size(), 12u);
  EXPECT_EQ(a1.at("creatorId"), "alice");
  EXPECT_EQ(a1.at("hour"), 7);
  EXPECT_EQ(a1.at("minute"), 30);
  EXPECT_EQ(a1.at("enabled"), true);
  // allowEdit was absent from the body, so it is false.
  EXPECT_EQ(a1.at("allowEdit"), false);
  EXPECT_EQ(a1.at("operation"), "off");
  EXPECT_EQ(a1.at("repeatDays"), nlohmann::json({1, 2, 3, 4, 5}));
  // The reply's id is already canonical: parsing and printing it again gives the same text.
  EXPECT_EQ(Uuid::Parse(a1.at("id").get<std::string>())->String(), a1.at("id"));
  Create("bob", {{"name", "B1"}});
  Create("alice", {{"name", "A2"}, {"allowEdit", true}});
  Create("bob", {{"name", "B2"}, {"allowEdit", true}});
  // Creators compare case-sensitively, so this creator is another user and C1 is listed as someone
  // else's shared task.
  Create("Alice", {{"name", "C1"}, {"allowEdit", true}});

  EXPECT_THAT(Names("alice"), ElementsAre("A1", "A2", "B2", "C1"));
  EXPECT_THAT(Names("bob"), ElementsAre("B1", "B2", "A2", "C1"));
  // A user with no tasks of their own sees only the shared ones.
  EXPECT_THAT(Names("carol"), ElementsAre("A2", "B2", "C1"));

  const HttpReply list = Do("GET", "/api/schedules", "alice");
  const auto first = nlohmann::json::parse(list.body).at(0);
  EXPECT_EQ(first.at("id"), a1.at("id"));
  EXPECT_EQ(first.at("repeatDays"), a1.at("repeatDays"));
}

// A JSON null body reads as the empty object, so every field takes its default and the creator is
// the caller.
TEST_F(ScheduleRoutes, ANullBodyCreatesADefaultTask) {
  const HttpReply r = Do("POST", "/api/schedules", "alice", "null");
  ASSERT_EQ(r.status, 201) << r.body;
  auto t = nlohmann::json::parse(r.body);
  // Removed because the id is new on each run and the times come from the clock.
  for (const char* key : {"id", "createdAt", "lastModified"}) t.erase(key);
  EXPECT_EQ(t.dump(),
            R"({"allowEdit":false,"creatorId":"alice","enabled":false,"hour":0,"minute":0,)"
            R"("name":"","notifyViaServerChan":false,"operation":"on","repeatDays":null})");
}

// Uuid::Parse takes several spellings: upper case, no hyphens, braces (sent percent-encoded in the
// path) and urn:uuid: in either case; each reply carries the canonical lower-case id.
TEST_F(ScheduleRoutes, PutReachesTheTaskByEveryFormOfItsId) {
  const std::string id = Create("alice", {{"name", "原名"}}).at("id");
  std::string upper = id, bare;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  for (char ch : id)
    if (ch != '-') bare += ch;
  const std::pair<std::string, std::string> forms[] = {
      {"upper case", upper},
      {"no hyphens", bare},
      {"braces, percent-encoded", "%7B" + id + "%7D"},
      {"urn", "urn:uuid:" + id},
      {"upper-case urn", "URN:UUID:" + upper},
  };
  // Each PUT renames the same task, so the list holds just that one task under the latest name.
  for (const auto& [what, form] : forms) {
    SCOPED_TRACE(what);
    const HttpReply r = Do("PUT", "/api/schedules/" + form, "alice",
                           nlohmann::json{{"name", what}, {"hour", 8}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const auto t = nlohmann::json::parse(r.body);
    EXPECT_EQ(t.at("id"), id);
    EXPECT_EQ(t.at("name"), what);
    EXPECT_THAT(Names("alice"), ElementsAre(what));
  }
}

TEST_F(ScheduleRoutes, OwnershipOverHttp) {
  const std::string mine = Create("alice", {{"name", "私有"}}).at("id");
  const std::string shared = Create("alice", {{"name", "共享"}, {"allowEdit", true}}).at("id");

  // Without allowEdit the use case refuses another user's update, and the handler passes its
  // message on as a 500.
  HttpReply r = Do("PUT", "/api/schedules/" + mine, "bob", R"({"name":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("更新任务失败: you don't have permission to edit this schedule"));

  // The body tries to clear allowEdit; the reply shows it still true and the creator unchanged, so
  // a non-creator's edit keeps these fields.
  r = Do("PUT", "/api/schedules/" + shared, "bob",
         R"({"name":"改名","allowEdit":false,"enabled":true,"hour":9})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body).at("allowEdit"), true);
  EXPECT_EQ(nlohmann::json::parse(r.body).at("creatorId"), "alice");

  // Sharing allows editing but not deleting; only the creator may delete.
  r = Do("DELETE", "/api/schedules/" + shared, "bob");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, ErrorBody("删除任务失败: only the creator can delete this schedule"));
  r = Do("DELETE", "/api/schedules/" + shared, "alice");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"任务已删除"})");
  EXPECT_THAT(Names("alice"), ElementsAre("私有"));
}

// The three sources are tried in order: the header, the session value, then the platform asked
// with an empty uid; the platform's call counts show when the third one is used.
TEST_F(ScheduleRoutes, TheUserComesFromTheHeaderTheSessionOrThePlatform) {
  Create("dave", {{"name", "D1"}});
  platform::UserInfo dave;
  dave.set_uid("dave");

  // The header and the session user are taken without asking the platform.
  EXPECT_THAT(Names("dave"), ElementsAre("D1"));
  auto session = client_->Do("GET", "/api/schedules", {{kSessionHeader, "dave"}});
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session->status, 200);
  EXPECT_THAT(session->body, HasSubstr("D1"));
  // Neither the header nor the session user led to a platform call.
  EXPECT_TRUE(fake_->Calls("QueryUserInfo").empty());

  // The platform names the caller for an empty uid.
  fake_->SetCurrentUser(dave);
  EXPECT_THAT(Names(""), ElementsAre("D1"));
  auto calls = fake_->Calls("QueryUserInfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, "");

  // An empty uid, a failed call, or no platform at all: 401.
  fake_->SetCurrentUser(platform::UserInfo());
  // The platform answering with an empty uid counts as no user.
  EXPECT_EQ(Do("GET", "/api/schedules", "").status, 401);
  // The user is set again, so only the failed call can cause the 401.
  fake_->Fail("QueryUserInfo", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  fake_->SetCurrentUser(dave);
  EXPECT_EQ(Do("GET", "/api/schedules", "").status, 401);
  // One call from the look-up that succeeded and one for each of the two refusals.
  EXPECT_EQ(fake_->Calls("QueryUserInfo").size(), 3u);

  // With the platform stopped, opening the gateway or making the call fails; the handler must
  // still answer 401, within ten seconds.
  StopPlatform();
  const auto start = std::chrono::steady_clock::now();
  const HttpReply r = Do("POST", "/api/schedules", "", "{}");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, ErrorBody("未授权"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A fresh process: the use case is made once, whatever the first call gave.
TEST(InitScheduleUseCase, OnceOnlyAndAMissingDirectoryLeavesNoUseCase) {
  // The death test runs the block in a child process, where the once flag and scheduleUseCase
  // start fresh; "threadsafe" runs the test binary again for that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string tmp = std::filesystem::temp_directory_path();
  const std::string ok_path = tmp + "/sched-init-ok-" + std::to_string(getpid()) + ".db";
  // The first call fails on a directory that does not exist; the second, with a good path, does
  // nothing because the once flag has run, so the global stays null and the child exits 0. The
  // expected output is the failure message written on the plain channel.
  EXPECT_EXIT(
      {
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const zlog::Logger logger = zlog::NewLogger({.LogLevel = "info"}, {.console_fd = null_fd});
        InitScheduleUseCase(tmp + "/sched-init-missing/lumora.db", logger);
        const bool none = scheduleUseCase == nullptr;
        InitScheduleUseCase(ok_path, logger);
        std::exit(none && scheduleUseCase == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "初始化scheduleUseCase失败");
  // The good path's file was never created, so the second call made no use case on it.
  EXPECT_FALSE(std::filesystem::exists(ok_path));
}

}  // namespace
}  // namespace lumora::handlers
