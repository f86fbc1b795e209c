// Clients that never end a part of their request's head that comes after the header block:
// a chunk's extensions, or the trailer lines. Each is refused once the head passes the header
// limit, and the service's memory stays where it was however much they send.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/service.h"
#include "tests/support/loopback.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Sends prefix, then more() for as long as the server reads (at most limit bytes), until the
// server answers; returns the status of its answer, or 0 when none came.
int FeedUntilAnswered(int port, const std::string& prefix, const std::function<std::string()>& more,
                      size_t limit) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return 0;
  std::string pending = prefix;
  size_t sent = 0;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < limit ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
    if (pending.empty()) pending = more();
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
    }
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.find("\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

TEST(EndlessHead, ChunkExtensionsAndTrailersAreRefusedAndMemoryStaysPut) {
  hostile::ServiceOnLoopback service;
  {
    testsupport::HttpClient warm(service.port());
    ASSERT_TRUE(warm.Get("/static/css/style.css").ok());
  }
  const long idle = ResidentKiB();
  ASSERT_GT(idle, 0);

  const std::string head = "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string kib(1024, 'e');
  struct Case {
    std::string name, prefix;
    std::function<std::string()> more;
  };
  const std::vector<Case> cases = {
      {"one chunk's endless extension", head + "1;a=", [&] { return std::string(65536, 'b'); }},
      {"an extension on every chunk", head,
       [&] {
         std::string chunks;
         for (int i = 0; i < 16; ++i) chunks += "1;" + kib + "\r\nx\r\n";
         return chunks;
       }},
      {"endless trailer lines", head + "1\r\nx\r\n0\r\n",
       [&] {
         std::string lines;
         for (int i = 0; i < 64; ++i) lines += "X-T: " + kib + "\r\n";
         return lines;
       }},
  };
  // However much each client sends, the server holds at most a read buffer of it: several
  // times more than this would have shown as hundreds of MiB.
  constexpr size_t kSendLimit = 64 << 20;
  // AddressSanitizer keeps freed memory in quarantine, so every buffer the transport and the
  // clients let go of stays resident; a wider bound still separates a bounded server from one
  // that holds what three clients sent (192 MiB).
#ifdef __SANITIZE_ADDRESS__
  constexpr long kMemoryBoundKiB = 48 * 1024;
#else
  constexpr long kMemoryBoundKiB = 8 * 1024;
#endif
  std::vector<int> statuses(cases.size());
  std::atomic<long> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), ResidentKiB());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> clients;
  for (size_t i = 0; i < cases.size(); ++i)
    clients.emplace_back([&, i] {
      statuses[i] = FeedUntilAnswered(service.port(), cases[i].prefix, cases[i].more, kSendLimit);
    });
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();
  peak = std::max(peak.load(), ResidentKiB());

  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(statuses[i], 431) << cases[i].name;
  EXPECT_LT(peak - idle, kMemoryBoundKiB)
      << "resident memory went from " << idle << " KiB to " << peak << " KiB";
  testsupport::HttpClient after(service.port());
  auto reply = after.Get("/static/css/style.css");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace lumora
