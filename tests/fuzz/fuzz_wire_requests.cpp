// What a client sends on one connection, as bytes on the wire: read by the server's transport
// (the parser, the framing and Host checks, the head and body limits, pipelining) and served by
// a route table of the service's shape (service_table.h) whose protected handlers check the
// request that reached them. "$SESSION" in the input stands for a valid session cookie, so that
// the fuzzer can reach the session paths.
// Oracles: no protected handler runs for a request without an identity (a non-empty
// "x-qv-user-id" header or the valid session cookie), whatever came before it on the
// connection; every access line is whole, with no line break inside; no Location in a reply
// leaves the site; the server closes the connection once the client has finished sending.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/pkg/http/http_server.h"
#include "internal/pkg/http/router.h"
#include "tests/fuzz/oracle.h"
#include "tests/fuzz/request_text.h"
#include "tests/fuzz/service_table.h"
#include "tests/support/loopback.h"

namespace {

using lumora::fuzz::Check;
using lumora::http::RequestContext;

std::atomic<bool> anonymous_reached{false};

void Protected(RequestContext& c) {
  const bool identity =
      !c.headers().Get("x-qv-user-id").empty() ||
      c.headers().Get("Cookie").find(lumora::fuzz::SessionCookieHeader()) != std::string::npos;
  if (!identity) anonymous_reached = true;
  c.Data(200, "text/plain", "protected");
}

struct Service {
  lumora::fuzz::ServiceTable table{Protected};
  lumora::http::HttpServer server;

  static lumora::http::ServerOptions Options() {
    lumora::http::ServerOptions o;
    // Inputs that stop halfway end soon.
    o.header_timeout = o.read_timeout = o.idle_timeout = std::chrono::seconds(2);
    return o;
  }
  Service() : server(table.router(), Options()) {
    if (server.Listen("127.0.0.1:0")) std::abort();
    std::thread([this] { (void)server.Serve(); }).detach();
  }
};

// Sends bytes, then ends the sending side, reading what comes back meanwhile; returns everything
// the server sent until it closed, and whether it closed in time. Nothing when the harness
// cannot connect: a failure of its own (out of descriptors or ports), not the server's.
std::optional<std::pair<std::string, bool>> Exchange(int port, std::string_view bytes) {
  // The connect waits out the fuzzer's timer signals.
  const int fd = lumora::testsupport::ConnectLoopback(port);
  if (fd < 0) {
    std::fprintf(stderr, "fuzz_wire_requests: input skipped, cannot connect: %s\n",
                 std::strerror(errno));
    return std::nullopt;
  }
  std::string replies;
  bool sending = true, closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    if (sending && bytes.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        replies.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
    }
    if (sending && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        bytes = {};  // the server closed first; what it sent is still read
      }
    }
  }
  ::close(fd);
  return std::pair(std::move(replies), closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* service = new Service();  // serves until the process ends
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (size_t at; (at = bytes.find("$SESSION")) != std::string::npos;)
    bytes.replace(at, 8, lumora::fuzz::SessionCookieHeader());

  anonymous_reached = false;
  const auto exchange = Exchange(service->server.port(), bytes);
  if (!exchange) return 0;
  const auto& [replies, closed] = *exchange;
  Check(closed, "the server closes the connection after the client's end", bytes);
  Check(!anonymous_reached, "a protected handler ran for a request without an identity", bytes);
  for (size_t at = replies.find("\r\nLocation: "); at != std::string::npos;
       at = replies.find("\r\nLocation: ", at + 1)) {
    const size_t begin = at + 12;
    const std::string location = replies.substr(begin, replies.find("\r\n", begin) - begin);
    Check(lumora::fuzz::IsLocalLocation(location), "the Location stays on the site", location);
  }
  const std::string lines = service->table.ReadAccessLines();
  for (size_t begin = 0; begin < lines.size();) {
    const size_t end = lines.find('\n', begin);
    Check(end != std::string::npos, "access lines end in a line feed", lines);
    const std::string_view line(lines.data() + begin, end - begin);
    Check(line.starts_with("[ACCESS] ") || line.starts_with("Error #"),
          "every access line is whole", lines);
    Check(line.find('\r') == std::string_view::npos, "no line break inside an access line", lines);
    begin = end + 1;
  }
  return 0;
}
