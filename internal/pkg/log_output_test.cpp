#include "internal/pkg/log_output.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pipe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using testsupport::Lines;
using testsupport::Pipe;

class OutputOver : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Descriptors, OutputOver, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "Pipe"; });

TEST_P(OutputOver, ManyThreadsLinesStayWholeAndInOrderPerThread) {
  Pipe pipe(GetParam());
  constexpr int kThreads = 6, kEach = 3000;
  std::string got;
  std::thread reader([&] { got = pipe.ReadAll(10s); });
  {
    Output out(pipe.writer(), 16 * 1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&out, t] {
        const std::string pad(static_cast<size_t>(50 + t * 40), static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i)
          ASSERT_FALSE(out.Write(std::to_string(t) + " " + std::to_string(i) + " " + pad + "\n"));
      });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(out.Flush(10s));
    // A reader that keeps reading loses nothing, however small the queue.
    EXPECT_EQ(out.dropped(), 0u);
  }
  pipe.CloseWriter();
  reader.join();
  std::vector<int> next(kThreads, 0);
  const std::regex shape(R"((\d) (\d+) ([a-f])\3+)");
  for (const auto& line : Lines(got)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    ASSERT_EQ(line.size(), m[1].length() + m[2].length() + 2 + 50 + t * 40u) << line;
    ASSERT_EQ(std::stoi(m[2]), next[t]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST(Output, StalledReaderHoldsUpNoWriterAndLearnsWhatWasDropped) {
  Pipe pipe;
  Output out(pipe.writer(), 4096);
  constexpr int kLines = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) (void)out.Write("line " + std::to_string(i) + "\n");
  // The pipe and the queue are full after a few thousand lines; the writer waited for the
  // stalled reader once, not for every line.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const uint64_t dropped = out.dropped();
  EXPECT_GT(dropped, 0u);

  std::string got;
  std::thread reader([&] { got = pipe.ReadAll(); });
  EXPECT_TRUE(out.Flush(10s));
  (void)out.Write("after the stall\n");
  EXPECT_TRUE(out.Flush(10s));
  reader.join();

  const auto lines = Lines(got);
  ASSERT_GE(lines.size(), 3u);
  // Every line that was kept came whole and in order, the notice stands where the lines were
  // lost, and what came after the reader drained follows it.
  size_t i = 0;
  for (; i < lines.size() && lines[i] == "line " + std::to_string(i); ++i) {
  }
  ASSERT_LT(i + 1, lines.size()) << got.substr(0, 200);
  EXPECT_EQ(lines[i],
            "zlog: " + std::to_string(dropped) + " lines dropped while the output was blocked");
  EXPECT_EQ(i + dropped, size_t{kLines});
  EXPECT_EQ(lines[i + 1], "after the stall");
  EXPECT_EQ(lines.size(), i + 2);
}

// What has arrived at the pipe's reader so far, without waiting for more.
std::string ReadNow(const Pipe& pipe) { return pipe.ReadAll(0ms); }

TEST(Output, GatheredLinesWaitForTheirReleaseAndKeepTheirOrder) {
  Pipe pipe;
  Output& out = Output::For(pipe.writer());
  {
    const Gathering gathering;
    ASSERT_FALSE(out.Write("one\n"));
    ASSERT_FALSE(out.Write("two\n"));
    EXPECT_EQ(ReadNow(pipe), "");
    ReleaseGathered();
    EXPECT_EQ(ReadNow(pipe), "one\ntwo\n");
    ASSERT_FALSE(out.Write("three\n"));
  }
  // A write that is not gathered sends what was gathered ahead of itself, and so does a flush.
  std::thread([&] { ASSERT_FALSE(out.Write("four\n")); }).join();
  EXPECT_EQ(ReadNow(pipe), "three\nfour\n");
  {
    const Gathering gathering;
    ASSERT_FALSE(out.Write("five\n"));
  }
  EXPECT_TRUE(FlushOutputs(1s));
  EXPECT_EQ(ReadNow(pipe), "five\n");

  // Only the outputs made with For gather: an output of the caller's own has nobody to release it.
  Pipe other;
  Output own(other.writer());
  {
    const Gathering gathering;
    ASSERT_FALSE(own.Write("six\n"));
  }
  EXPECT_EQ(ReadNow(other), "six\n");
}

TEST(Output, WriteErrorIsReported) {
  Pipe pipe;
  Output out(pipe.writer(), 4096);
  ::signal(SIGPIPE, SIG_IGN);
  pipe.CloseReader();  // the write end now fails with EPIPE
  for (const char* line : {"first\n", "second\n"}) {
    const Error err = out.Write(line);
    ASSERT_TRUE(err) << line;
    EXPECT_EQ(err.message(), "write fd " + std::to_string(pipe.writer()) + ": Broken pipe");
  }
  EXPECT_TRUE(out.Flush(10s));
}

}  // namespace
}  // namespace lumora
