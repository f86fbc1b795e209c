#include "internal/pkg/zlog/json_line.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/pkg/zlog/test_util.h"

namespace lumora::zlog {
namespace {

// Registers the fixed-zone environment so local times come out at +08:00.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new testing::FixedZone);

// 2025-01-02T03:04:05Z, shown in the test zone (UTC+8).
constexpr std::time_t kTime = 1735787045;
// 03:04:05Z plus eight hours is 11:04:05 local.
constexpr char kTimeText[] = R"("time":"2025-01-02T11:04:05+08:00")";

TEST(JsonLine, Golden) {
  const struct {
    const char* name;
    Level level;
    std::function<void(std::string&)> fields;
    const char* caller;
    std::string message;
    std::string want;
  } cases[] = {
      {"bare entry", Level::kInfo, [](std::string&) {}, "/src/a.cpp", "hello",
       std::string(R"({"level":"info",)") + kTimeText +
           R"(,"caller":"/src/a.cpp:12","message":"hello"})"},
      {"fields keep their order, boolean bare", Level::kWarn,
       [](std::string& b) {
         AppendStrField(b, "task", "abc");
         // A non-ASCII key passes through unescaped.
         AppendBoolField(b, "状态", true);
         AppendStrField(b, "error", "boom");
         AppendBoolField(b, "on", false);
       },
       "/src/a.cpp", "m",
       std::string(R"({"level":"warn","task":"abc","状态":true,"error":"boom","on":false,)") +
           kTimeText + R"(,"caller":"/src/a.cpp:12","message":"m"})"},
      {"empty message leaves the key out", Level::kError, [](std::string&) {}, "/src/a.cpp", "",
       std::string(R"({"level":"error",)") + kTimeText + R"(,"caller":"/src/a.cpp:12"})"},
      {"no caller", Level::kFatal, [](std::string&) {}, "", "x",
       std::string(R"({"level":"fatal",)") + kTimeText + R"(,"message":"x"})"},
      {"escapes in keys, values, caller and message", Level::kDebug,
       [](std::string& b) { AppendStrField(b, "k\"ey", "q\" b\\ \b\f\n\r\t \x01\x1f\x7f"); },
       "/src/a \"b\".cpp", "line\nnext",
       std::string(R"({"level":"debug","k\"ey":"q\" b\\ \b\f\n\r\t \u0001\u001f)") + "\x7f" +
           R"(",)" + kTimeText + R"(,"caller":"/src/a \"b\".cpp:12","message":"line\nnext"})"},
      {"NUL and invalid UTF-8", Level::kInfo,
       [](std::string& b) {
         AppendStrField(b, "t", std::string("a\0b", 3));
         AppendStrField(b, "u", "\xff|\xe4\xbb|\xc0\xaf|\xed\xa0\x80");
         AppendStrField(b, "v", "状态 \xef\xbf\xbd \xf0\x9f\x98\x80 </>");
       },
       "/src/a.cpp", "",
       std::string(R"({"level":"info","t":"a\u0000b",)") +
           R"("u":"\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd",)" +
           "\"v\":\"状态 \xef\xbf\xbd \xf0\x9f\x98\x80 </>\"," + kTimeText +
           R"(,"caller":"/src/a.cpp:12"})"},
  };
  for (const auto& c : cases) {
    std::string buf;
    BeginJsonLine(buf, c.level);
    c.fields(buf);
    FinishJsonLine(buf, kTime, c.caller, 12, c.message);
    EXPECT_EQ(buf, c.want + "\n") << c.name;
  }
}

}  // namespace
}  // namespace lumora::zlog
