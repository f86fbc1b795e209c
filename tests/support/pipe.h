// Reading, in a test, what the code under test wrote to a descriptor: a pipe or a connected pair
// of stream sockets whose reading end the test reads, and the lines of the text read.
// Thread-safety: a Pipe's reader and writer ends may be used from different threads; Lines is a
// plain function.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumora::testsupport {

// A pipe, or a connected pair of stream sockets (which, unlike a pipe, may take a line in part).
class Pipe {
 public:
  explicit Pipe(bool socket = false) {
    EXPECT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_)
                     : ::pipe2(fds_, O_CLOEXEC),
              0);
  }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void CloseWriter() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseReader() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Reads until end of file, or until nothing came for quiet.
  std::string ReadAll(std::chrono::milliseconds quiet = std::chrono::seconds(2)) const {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The lines of text, without their line feeds; the last line must end with one.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "unterminated last line";
  return lines;
}

}  // namespace lumora::testsupport
