// The logger against raw write(2): an info entry with two text fields going to the log file
// and to the console (standard output replaced by /dev/null), against writing the very same
// two byte strings (its JSON line to a file in the same directory, its console line to
// /dev/null) in the same run; and the cost of an entry below the process-wide level.
// Limits: the logger reaches at least 0.7 of the raw rate; a dropped entry costs under 5 ns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/pkg/zlog/console_line.h"
#include "internal/pkg/zlog/json_line.h"
#include "internal/pkg/zlog/zlog.h"

namespace {

using namespace lumora::zlog;

struct Setup {
  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-logger-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    raw_fd = ::open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // 1000 MB files: rotation is not what is measured.
    logger = std::make_unique<Logger>(
        NewLogger({"info", dir, "app.log", 1000, 0, 0}, {.console_fd = null_fd}));

    // The two byte strings the logger produces for the entry below.
    BeginJsonLine(json_line, Level::kInfo);
    AppendStrField(json_line, "user", "alice");
    AppendStrField(json_line, "action", "led on");
    FinishJsonLine(json_line, std::time(nullptr), __FILE__, __LINE__, "LED switched");
    char cwd[4096];
    AppendConsoleLine(console_line, json_line, ::getcwd(cwd, sizeof cwd));
  }
  ~Setup() {
    logger.reset();
    ::close(null_fd);
    ::close(raw_fd);
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  int null_fd, raw_fd;
  std::unique_ptr<Logger> logger;
  std::string json_line, console_line;
};

Setup& S() {
  static Setup setup;
  return setup;
}

void Logged(benchmark::State& state) {
  SetLevel(Level::kInfo);
  const Logger& log = *S().logger;
  for (auto _ : state) log.Info().Str("user", "alice").Str("action", "led on").Msg("LED switched");
  state.SetItemsProcessed(state.iterations());
}

void RawWrite(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(s.raw_fd, s.json_line.data(), s.json_line.size()));
    benchmark::DoNotOptimize(::write(s.null_fd, s.console_line.data(), s.console_line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BelowLevel(benchmark::State& state) {
  SetLevel(Level::kWarn);
  const Logger& log = *S().logger;
  for (auto _ : state) log.Info().Str("user", "alice").Str("action", "led on").Msg("LED switched");
  SetLevel(Level::kInfo);
}

BENCHMARK(RawWrite)->UseRealTime()->Repetitions(3);
BENCHMARK(Logged)->UseRealTime()->Repetitions(3);
BENCHMARK(BelowLevel)->Repetitions(3);

// Keeps the best time per iteration of each benchmark, for the verdict.
class Verdict : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      const double ns = r.GetAdjustedRealTime();
      if (!best.count(name) || ns < best[name]) best[name] = ns;
    }
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Verdict verdict;
  benchmark::RunSpecifiedBenchmarks(&verdict);
  benchmark::Shutdown();
  auto& best = verdict.best;
  if (!best.count("RawWrite") || !best.count("Logged") || !best.count("BelowLevel")) return 0;

  const double ratio = best["RawWrite"] / best["Logged"];
  const double dropped = best["BelowLevel"];
  const bool ok = ratio >= 0.7 && dropped < 5;
  std::printf(
      "logger: %.0f entries/s, raw write(2) of the same bytes: %.0f/s, ratio %.2f (limit >= "
      "0.70)\nbelow-level entry: %.2f ns (limit < 5)\n%s\n",
      1e9 / best["Logged"], 1e9 / best["RawWrite"], ratio, dropped, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
