/*
 * Tests the console form: colours and the NO_COLOR switch, the level table and unknown levels, how
 * each part and value type is shown, a round trip from the JSON line encoder, and refusal of text
 * that is not one JSON object. C builds the expected escape pieces, and Console fails the test
 * when conversion is refused.
 */
#include "internal/pkg/zlog/console_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/pkg/zlog/json_line.h"

namespace lumora::zlog {
namespace {

// The local zone of the binary is UTC+8 (see json_line_test.cpp).
constexpr char kCwd[] = "/work/src";

// ESC-coloured piece, as the console writes it.
std::string C(int color, const std::string& piece) {
  return "\x1b[" + std::to_string(color) + "m" + piece + "\x1b[0m";
}

std::string Console(const std::string& json, const char* cwd = kCwd) {
  std::string out;
  EXPECT_TRUE(AppendConsoleLine(out, json, cwd)) << json;
  return out;
}

class ConsoleLine : public ::testing::Test {
 protected:
  // Cleared before and after so each test starts with colours on and leaves no setting to the
  // next.
  void SetUp() override { ::unsetenv("NO_COLOR"); }
  void TearDown() override { ::unsetenv("NO_COLOR"); }
};

// The fields are out of order and mix a non-ASCII key and value with text that needs quoting, so
// sorting, "error" first and quoting all show.
const std::string kFull =
    R"({"level":"info","状态":true,"b":"a b","error":"boom now","abc":"abc","c":"中文",)"
    R"("time":"2025-01-02T11:04:05+08:00","caller":"/work/src/internal/x.cpp:12",)"
    R"("message":"hello"})"
    "\n";

TEST_F(ConsoleLine, FullEntryPartsThenSortedFieldsErrorFirst) {
  // Parts first, then error in bold inside red, then abc, b, c and the non-ASCII key last.
  const std::string want = C(90, "2025-01-02T11:04:05+08:00") + " " + C(32, "INF") + " " +
                           C(1, "internal/x.cpp:12") + C(36, " >") + " " + C(1, "hello") + " " +
                           C(36, "error=") + C(31, C(1, "\"boom now\"")) + " " + C(36, "abc=") +
                           "abc " + C(36, "b=") + "\"a b\" " + C(36, "c=") + "\"中文\" " +
                           C(36, "状态=") + "true\n";
  EXPECT_EQ(Console(kFull), want);
  ::setenv("NO_COLOR", "", 1);  // empty: colours stay on
  EXPECT_EQ(Console(kFull), want);
}

TEST_F(ConsoleLine, NoColorLeavesOutEveryEscape) {
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_EQ(Console(kFull),
            "2025-01-02T11:04:05+08:00 INF internal/x.cpp:12 > hello error=\"boom now\" abc=abc "
            "b=\"a b\" c=\"中文\" 状态=true\n");
}

TEST_F(ConsoleLine, LevelsColourTheLevelAndBoldTheMessage) {
  // Unknown levels show upper-cased and uncoloured, and their message is not bold.
  const struct {
    std::string level, shown;
    bool bold;
  } cases[] = {
      {"trace", C(34, "TRC"), false}, {"debug", "DBG", false},       {"info", C(32, "INF"), true},
      {"warn", C(33, "WRN"), true},   {"error", C(31, "ERR"), true}, {"fatal", C(31, "FTL"), true},
      {"panic", C(31, "PNC"), true},  {"notice", "NOT", false},      {"ab", "AB", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Console(R"({"level":")" + c.level + R"(","message":"m"})"),
              c.shown + " " + (c.bold ? C(1, "m") : "m") + "\n")
        << c.level;
  }
  EXPECT_EQ(Console(R"({"message":"m"})"), "??? m\n");
}

TEST_F(ConsoleLine, PartsAndValues) {
  ::setenv("NO_COLOR", "1", 1);
  // Colours are off so each case compares plain text; the cases show strings quoted unless bare,
  // escapes for controls, non-string values as their JSON text, and a lone surrogate as the
  // replacement character.
  const struct {
    const char* name;
    std::string json, want;
  } cases[] = {
      {"time from another offset is shown in the local zone",
       R"({"level":"info","time":"2025-01-02T03:04:05Z"})", "2025-01-02T11:04:05+08:00 INF\n"},
      {"unreadable time unchanged", R"({"level":"info","time":"yesterday"})", "yesterday INF\n"},
      {"caller outside the working directory", R"({"level":"info","caller":"/other/y.cpp:3"})",
       "INF ../../other/y.cpp:3 >\n"},
      {"relative caller unchanged", R"({"level":"info","caller":"rel/z.cpp:4"})",
       "INF rel/z.cpp:4 >\n"},
      {"empty message skipped", R"({"level":"warn","message":"","k":"v"})", "WRN k=v\n"},
      {"controls and quotes are quoted",
       R"({"level":"info","a":"x\ty","b":"\u0001","c":"say \"hi\"","d":"\ufffd","e":"back\\"})",
       R"(INF a="x\ty" b="\x01" c="say \"hi\"" d="�" e="back\\")"
       "\n"},
      {"bare text and the empty text", R"({"level":"info","a":"a=b,c/[d]","b":""})",
       "INF a=a=b,c/[d] b=\n"},
      {"numbers, null, arrays and objects as JSON text",
       R"({"level":"info","n":-12.5e3,"z":null,"arr":[1,"a b",{"k":[]}],"o":{"x":"}"}})",
       R"(INF arr=[1,"a b",{"k":[]}] n=-12.5e3 o={"x":"}"} z=null)"
       "\n"},
      {"surrogate pair and lone surrogate", R"({"level":"info","s":"\ud83d\ude00 \ud800"})",
       "INF s=\"\xf0\x9f\x98\x80 \xef\xbf\xbd\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Console(c.json), c.want) << c.name;
}

TEST_F(ConsoleLine, EncodedEntryRoundTrip) {
  ::setenv("NO_COLOR", "1", 1);
  std::string json;
  // The fields are added out of console order, and "\xff" is not valid UTF-8; the console line
  // must come out sorted, error first, with that byte shown as the replacement character.
  BeginJsonLine(json, Level::kError);
  AppendStrField(json, "zeta", "状态 ok");
  AppendBoolField(json, "状态", true);
  AppendStrField(json, "error", "no \"db\"\n");
  AppendStrField(json, "bad", "\xff");
  FinishJsonLine(json, 1735787045, "/work/src/a.cpp", 7, "failed");
  EXPECT_EQ(Console(json),
            "2025-01-02T11:04:05+08:00 ERR a.cpp:7 > failed error=\"no \\\"db\\\"\\n\" "
            "bad=\"\xef\xbf\xbd\" zeta=\"状态 ok\" 状态=true\n");
}

TEST_F(ConsoleLine, RefusesWhatIsNotAnObject) {
  // Empty text, an array, a missing value, an unterminated object, a bad escape and two objects in
  // a row; each must leave out exactly as it was.
  for (const char* bad : {"", "[]", "{\"a\":}", "{\"a\":\"b\"", "{\"a\":\"\\x\"}", "{} {}"}) {
    std::string out = "kept";
    EXPECT_FALSE(AppendConsoleLine(out, bad, kCwd)) << bad;
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace lumora::zlog
