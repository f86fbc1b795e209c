/*
 * Exercises the logger end to end against captured console and error descriptors, a temporary log
 * directory and a fixed or ticking clock. The LoggerTest fixture points a config and outputs into
 * its temporary directory; each test calls NewLogger, logs, then reads back the log file and both
 * captures. Cases cover level parsing and filtering, the file and console forms of the same
 * entries, a directory that cannot be made, Fatal's exit, whole lines under concurrent rotation,
 * and a Fatal entry queued behind a stalled console pipe.
 */
#include "internal/pkg/zlog/zlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <set>
#include <thread>

#include "internal/pkg/zlog/test_util.h"
#include "tests/support/pipe.h"

namespace lumora::zlog {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Capture;
using testing::FakeClock;
using testing::Lines;
using testing::ListDir;
using testing::ReadFile;
using testing::ReadGzip;
using testing::TempDir;
using testsupport::Pipe;

// Local time of At() in the test zone (UTC+8).
constexpr char kTime[] = "2025-01-02T11:04:05+08:00";

class LoggerTest : public ::testing::Test {
 protected:
  // Set so the console lines can be matched as plain text.
  void SetUp() override { ::setenv("NO_COLOR", "1", 1); }
  void TearDown() override {
    ::unsetenv("NO_COLOR");
    // The level is process-wide, so a level set by one test (warn, error, fatal) would otherwise
    // carry into the next.
    SetLevel(Level::kInfo);
  }

  LogConfig Config(const std::string& level = "info") const {
    // The fields are the level, var/logs under the temporary directory, app.log, 10 MB files, 5
    // backups and 7 days.
    return {level, dir_ / "var/logs", "app.log", 10, 5, 7};
  }
  LogOutputs Outputs() const { return {console_.fd(), errors_.fd(), &clock_}; }

  TempDir dir_;
  Capture console_{dir_ / "console"};
  Capture errors_{dir_ / "errors"};
  // The clock is fixed at At(), whose local text is kTime.
  FakeClock clock_{At()};
};

TEST(Level, ParsesExactNamesOnly) {
  const struct {
    const char* text;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"error", Level::kError}, {"fatal", Level::kFatal}, {"INFO", Level::kInfo},
      {"Debug", Level::kInfo},  {"trace", Level::kInfo},  {"panic", Level::kInfo},
      {"", Level::kInfo},       {"warn ", Level::kInfo},
  };
  // Only exact lower-case names match; a different case, trailing whitespace, an empty string or
  // an unknown name all fall back to info.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

TEST_F(LoggerTest, EntryReachesConsoleAndFileInTheSameOrder) {
  const Logger log = NewLogger(Config(), Outputs());
  // The caller is the line of log.Info(), the statement's first line; the Warn call at line + 6
  // follows from the same count.
  const unsigned line = __LINE__ + 1;
  log.Info()
      .Str("task", "灯 on")
      .Err(Error())  // success attaches nothing
      .Bool("状态", true)
      .Err(Error("boom"))
      .Msg("saved");
  log.Warn().Msg("");

  const std::string caller = std::string(__FILE__) + ":" + std::to_string(line);
  // In the file, fields keep the order they were added, followed by time, caller and message. The
  // Warn entry's empty message leaves the message key out.
  EXPECT_EQ(ReadFile(dir_ / "var/logs/app.log"),
            std::string(R"({"level":"info","task":"灯 on","状态":true,"error":"boom","time":")") +
                kTime + R"(","caller":")" + caller + R"(","message":"saved"})" + "\n" +
                R"({"level":"warn","time":")" + kTime + R"(","caller":")" + __FILE__ + ":" +
                std::to_string(line + 6) + "\"}\n");
  const auto console = Lines(console_.Text());
  ASSERT_EQ(console.size(), 2u);
  // The console puts the time and a three-letter level first and the fields after the message,
  // here as error, task, 状态 rather than the order they were added.
  EXPECT_TRUE(console[0].starts_with(std::string(kTime) + " INF ")) << console[0];
  EXPECT_TRUE(console[0].ends_with(":" + std::to_string(line) +
                                   " > saved error=boom task=\"灯 on\" 状态=true"))
      << console[0];
  // An empty message leaves the line ending at the separator.
  EXPECT_TRUE(console[1].ends_with(" >")) << console[1];
  EXPECT_EQ(errors_.Text(), "");
}

TEST_F(LoggerTest, LevelFiltersEveryLoggerOfTheProcess) {
  const struct {
    const char* level;
    std::vector<std::string> written;
  } cases[] = {
      {"warn", {"w", "e"}},
      {"INFO", {"i", "w", "e"}},
      {"error", {"e"}},
  };
  // Each case has its own directory and console, but NewLogger sets the one process level. "INFO"
  // is not an exact name, so it falls back to info.
  for (const auto& c : cases) {
    TempDir dir;
    Capture console(dir / "console");
    const Logger log =
        NewLogger({c.level, dir.path(), "app.log", 0, 0, 0}, {console.fd(), errors_.fd(), &clock_});
    log.Info().Str("k", "v").Msg("i");
    log.Warn().Msg("w");
    log.Error().Msg("e");
    std::vector<std::string> got;
    for (const auto& l : Lines(ReadFile(dir / "app.log")))
      got.push_back(l.substr(l.rfind(":\"") + 2, 1));
    EXPECT_EQ(got, c.written) << c.level;
    EXPECT_EQ(Lines(console.Text()).size(), c.written.size()) << c.level;
  }
}

TEST_F(LoggerTest, WithoutFileNameOnlyTheConsoleIsWritten) {
  LogConfig config = Config();
  config.LogFileName.clear();
  const Logger log = NewLogger(config, Outputs());
  log.Info().Msg("hello");
  EXPECT_TRUE(ListDir(dir_ / "var/logs").empty());
  EXPECT_EQ(Lines(console_.Text()).size(), 1u);
}

TEST_F(LoggerTest, DirectoryThatCannotBeMade) {
  // A regular file where var should be makes creating var/logs fail with "Not a directory".
  testing::WriteFile(dir_ / "var", "a regular file");
  const Logger log = NewLogger(Config(), Outputs());
  // The default logger writes this on the error descriptor, with the time but without a caller.
  const std::string made = R"({"level":"error","error":"mkdir )" + dir_ / "var" +
                           R"(: Not a directory","time":")" + kTime +
                           R"(","message":"Failed to create log directory"})";
  EXPECT_EQ(errors_.Text(), made + "\n");

  log.Info().Msg("first");
  log.Info().Msg("second");
  const auto console = Lines(console_.Text());
  ASSERT_EQ(console.size(), 2u);
  EXPECT_TRUE(console[1].ends_with(" > second")) << console[1];
  // The console still gets every entry, while the file writer fails on each one and each failure
  // is reported on the error descriptor.
  const std::string failed = "zlog: could not write entry: error getting log file info: stat " +
                             dir_ / "var/logs/app.log" + ": Not a directory";
  EXPECT_EQ(Lines(errors_.Text()), (std::vector<std::string>{made, failed, failed}));
}

TEST_F(LoggerTest, DefaultLoggerLineFollowsTheProcessLevel) {
  testing::WriteFile(dir_ / "var", "a regular file");
  // The default logger's line follows the process level too, so at fatal it is filtered out.
  NewLogger(Config("fatal"), Outputs());
  EXPECT_EQ(errors_.Text(), "");
}

// The child is forked and writes into this fixture's files.
TEST_F(LoggerTest, FatalWritesBothThenExitsWithOne) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  // Send calls _exit(1) after the Fatal entry, so "never written" reaches neither output. The
  // parent then reads what the child wrote.
  EXPECT_EXIT(
      {
        const Logger log = NewLogger(Config(), Outputs());
        log.Fatal().Err(Error("address in use")).Msg("启动服务器失败");
        log.Info().Msg("never written");
      },
      ::testing::ExitedWithCode(1), "");
  const auto file = Lines(ReadFile(dir_ / "var/logs/app.log"));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_TRUE(file[0].starts_with(R"({"level":"fatal","error":"address in use","time":")"))
      << file[0];
  EXPECT_TRUE(file[0].ends_with(R"(","message":"启动服务器失败"})")) << file[0];
  const auto console = Lines(console_.Text());
  ASSERT_EQ(console.size(), 1u);
  // The error value with spaces is quoted, like task's value in the first test, while error=boom
  // was not.
  EXPECT_TRUE(console[0].ends_with(" > 启动服务器失败 error=\"address in use\"")) << console[0];
}

// Each call is a second later, so that every rotation gets a backup name of its own.
class TickingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    // Because fetch_add is atomic, every call, from any thread, is one second after the last.
    return At(std::chrono::seconds(ticks_.fetch_add(1)));
  }

 private:
  mutable std::atomic<int> ticks_{0};
};

TEST_F(LoggerTest, ConcurrentEntriesStayWholeAcrossRotations) {
  // This comes to 20,000 entries in all.
  constexpr int kThreads = 8, kEach = 2500;
  TickingClock ticking;
  {
    // About 4 MB of file lines with 1 MB files: several rotations while threads write.
    const Logger log = NewLogger({"info", dir_ / "var/logs", "app.log", 1, 0, 0},
                                 {console_.fd(), errors_.fd(), &ticking});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        const std::string pad(120, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i)
          log.Info().Str("thread", std::to_string(t)).Str("pad", pad).Msg(std::to_string(i));
      });
    }
    for (auto& th : threads) th.join();
  }  // the last clean-up run finishes here

  const std::regex whole(
      R"re(\{"level":"info","thread":"(\d)","pad":"([a-h])\2{119}","time":"[^"]+","caller":"[^"]+:\d+","message":"(\d+)"\})re");
  std::set<std::pair<int, int>> seen;
  size_t files = 0;
  for (const auto& name : ListDir(dir_ / "var/logs")) {
    const std::string path = dir_ / "var/logs/" + name;
    // Rotated backups may be gzip-compressed.
    const std::string text = name.ends_with(".gz") ? ReadGzip(path) : ReadFile(path);
    ++files;
    for (const auto& l : Lines(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, whole)) << name << ": " << l;
      // (thread, index) pairs collapse duplicates, so a size of 20,000 means every entry was found
      // at least once.
      seen.emplace(std::stoi(m[1]), std::stoi(m[3]));
    }
  }
  // The current file plus at least three rotations.
  EXPECT_GE(files, 4u);
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
  const auto console = Lines(console_.Text());
  // The console does not rotate, so it must hold every entry.
  EXPECT_EQ(console.size(), size_t{kThreads * kEach});
  for (const auto& l : console) ASSERT_TRUE(l.find(" INF ") != std::string::npos) << l;
  EXPECT_EQ(errors_.Text(), "");
}

// The fatal entry of a process whose console reader stalled still reaches the console once the
// reader reads again, after everything that was queued before it.
TEST(Output, FatalEntryWaitsForAStalledConsole) {
#if defined(__SANITIZE_THREAD__)
  // The forked child starts the output's thread, which ThreadSanitizer does not allow.
  GTEST_SKIP() << "no threads in a forked child under ThreadSanitizer";
#endif
  ::testing::FLAGS_gtest_death_test_style = "fast";
  ::setenv("NO_COLOR", "1", 1);
  Pipe console;
  Pipe errors;
  std::string got;
  // The reader starts a second late, so the child's roughly 1 MB of console lines fills the pipe
  // and the Output has to drop some before the Fatal entry.
  std::thread reader([&] {
    std::this_thread::sleep_for(1s);
    got = console.ReadAll(3s);
  });
  EXPECT_EXIT(
      {
        const Logger log =
            NewLogger({"info", "", "", 0, 0, 0}, {console.writer(), errors.writer()});
        const std::string pad(200, 'x');
        for (int i = 0; i < 5000; ++i) log.Info().Str("pad", pad).Msg("filler");
        log.Fatal().Msg("the last words");
      },
      ::testing::ExitedWithCode(1), "");
  reader.join();
  ::unsetenv("NO_COLOR");
  const auto lines = Lines(got);
  ASSERT_GE(lines.size(), 2u);
  // The Output accounts for what it dropped with a line of its own.
  EXPECT_NE(got.find(" lines dropped while the output was blocked\n"), std::string::npos);
  // The Fatal entry still arrives last, because Send waits up to five seconds for the outputs to
  // drain before exiting.
  EXPECT_NE(lines.back().find(" FTL "), std::string::npos) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" > the last words")) << lines.back();
}

}  // namespace
}  // namespace lumora::zlog
