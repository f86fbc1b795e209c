/*
 * Runs every client of the flood on one thread that the constructor starts. Each pass of Run
 * reconnects any cut slot, polls all sockets for up to 50 ms, answers each readable one with the
 * script's again text, and sends the drip text on every open socket once its half-second tick is
 * due. The destructor stops and joins that thread before it closes the sockets, so no descriptor
 * is closed while Run may still use it.
 */
#include "tests/hostile/client_flood.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace lumora::hostile {

namespace {

void Send(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL keeps a write to a connection the service has cut from raising SIGPIPE, and
  // MSG_DONTWAIT keeps the single thread from blocking on a full socket.
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

ClientFlood::ClientFlood(int port, int count, FloodScript script)
    : port_(port), script_(std::move(script)), fds_(static_cast<size_t>(count), -1) {
  thread_ = std::thread([this] { Run(); });
}

ClientFlood::~ClientFlood() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

int ClientFlood::Connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  // Queued until the connection is up.
  Send(fd, script_.first);
  return fd;
}

void ClientFlood::Run() {
  using namespace std::chrono_literals;
  auto next_drip = std::chrono::steady_clock::now();
  while (!stop_) {
    std::vector<pollfd> polls;
    for (int& fd : fds_) {
      if (fd < 0) fd = Connect();
      polls.push_back({fd, POLLIN, 0});
    }
    ::poll(polls.data(), polls.size(), 50);
    const bool drip = std::chrono::steady_clock::now() >= next_drip;
    if (drip) next_drip += 500ms;
    for (size_t i = 0; i < fds_.size(); ++i) {
      int& fd = fds_[i];
      if (fd < 0) continue;
      if (polls[i].revents != 0) {
        // What the service sends is small enough to come in one piece.
        char buf[4096];
        // A read of zero or an error means the service cut this connection, so the slot goes to -1
        // and is reconnected on the next pass.
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          ::close(fd);
          fd = -1;
          ++reconnects_;
          continue;
        }
        Send(fd, script_.again);
      }
      if (drip) Send(fd, script_.drip);
    }
  }
}

}  // namespace lumora::hostile
