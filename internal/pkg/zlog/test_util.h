// Helpers shared by the logger's tests: a temporary directory, whole-file reads, line splitting,
// a settable clock, and a fixed local zone for the whole test binary.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/clock.h"
#include "internal/pkg/log_output.h"
#include "tests/support/fake_clocks.h"
#include "tests/support/pipe.h"

namespace lumora::zlog::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zlog-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadGzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  if (gz == nullptr) return out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// A file descriptor onto a fresh file in dir, for capturing what a writer puts there.
class Capture {
 public:
  explicit Capture(std::string path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {}
  ~Capture() {
    Output::For(fd_).Flush(std::chrono::seconds(10));
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // What was written so far, once the descriptor's Output has written everything queued.
  std::string Text() const {
    Output::For(fd_).Flush(std::chrono::seconds(10));
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int fd_;
};

using testsupport::Lines;

using FakeClock = testsupport::FixedClock;

// 2025-01-02T03:04:05.678Z plus the given offset.
inline std::chrono::system_clock::time_point At(std::chrono::milliseconds offset = {}) {
  using namespace std::chrono;
  return sys_days(year(2025) / January / 2) + hours(3) + minutes(4) + seconds(5) +
         milliseconds(678) + offset;
}

// Every test of the binary sees the local zone UTC+8 (China Standard Time, no summer time).
class FixedZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};

}  // namespace lumora::zlog::testing
