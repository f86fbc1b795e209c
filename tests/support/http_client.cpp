/*
 * An HTTP/1.1 client over one loopback connection, and a server running beside it. Do formats the
 * request, SendRaw connects lazily and writes all of it, and ReadReply parses the status line and
 * headers from pending_, then reads the body by Content-Length or until the server closes. Fill is
 * the only reader of the socket and appends to pending_, so bytes past one reply stay there for
 * the next. TestServer listens on an ephemeral port and serves on its own thread until it is
 * destroyed.
 */
#include "tests/support/http_client.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/loopback.h"

namespace lumora::testsupport {

namespace {

// ASCII case-insensitive comparison of header values; the cast to unsigned char keeps tolower
// defined for bytes above 127.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout) {}

HttpClient::~HttpClient() { Close(); }

// Dropping pending_ along with the socket keeps leftover bytes of an old connection from being
// read as the next reply.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

void HttpClient::Reset() {
  if (fd_ >= 0) {
    // SO_LINGER on with a zero timeout makes close send a reset and discard unsent data.
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  Close();
}

Error HttpClient::Connect() {
  // An open connection is reused, so Connect does nothing between kept-alive requests.
  if (fd_ >= 0) return {};
  fd_ = ConnectLoopback(port_);
  if (fd_ < 0) return Error(fmt::format("connect to port {}: {}", port_, std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

Error HttpClient::SendRaw(std::string_view bytes) {
  if (auto err = Connect()) return err;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; after a partial
    // send the next pass writes the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("send: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads more bytes into pending_, waiting at most the client's timeout.
Error HttpClient::Fill() {
  if (fd_ < 0) return Error("not connected");
  pollfd p{fd_, POLLIN, 0};
  // The timeout applies to each call, so a reply that trickles in through many small reads may
  // take longer than timeout_ in total.
  const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) return Error("timed out waiting for the reply");
  if (ready < 0) return Error(fmt::format("poll: {}", std::strerror(errno)));
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero bytes means an orderly close; Do and ReadUntilClosed compare against this exact message.
  if (n == 0) return Error("connection closed");
  if (n < 0) return Error(fmt::format("recv: {}", std::strerror(errno)));
  pending_.append(buf, static_cast<size_t>(n));
  return {};
}

Result<HttpReply> HttpClient::ReadReply(bool head) {
  size_t end;
  // Reads until the blank line that ends the headers; end is the offset of that CRLFCRLF, and its
  // 4 bytes are erased together with the head.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (auto err = Fill()) return err;
  HttpReply reply;
  const std::string head_block = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  size_t line_end = head_block.find("\r\n");
  const std::string status_line = head_block.substr(0, line_end);
  // In "HTTP/1.1 200" the three-digit status sits at offsets 9 to 11, so a line shorter than 12
  // characters cannot hold one.
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0)
    return Error("bad status line: " + status_line);
  reply.status = std::stoi(status_line.substr(9, 3));
  // Each pass takes the line after line_end; on the last line find gives npos, and substr clamps
  // npos - begin to the rest of the block. Lines without a colon are skipped.
  while (line_end != std::string::npos) {
    const size_t begin = line_end + 2;
    line_end = head_block.find("\r\n", begin);
    const std::string line = head_block.substr(begin, line_end - begin);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only leading spaces of the value are skipped; trailing ones are kept.
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    reply.headers.Add(line.substr(0, colon), line.substr(v));
  }

  // Replies to HEAD, and 204, 304 and 1xx replies, carry no body whatever their headers say, so
  // nothing more is read.
  const bool no_body = head || reply.status == 204 || reply.status == 304 ||
                       (reply.status >= 100 && reply.status < 200);
  if (no_body) return reply;
  if (reply.headers.Has("Content-Length")) {
    const size_t length = std::stoul(std::string(reply.headers.Get("Content-Length")));
    while (pending_.size() < length)
      if (auto err = Fill()) return err;
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
  } else if (IEquals(reply.headers.Get("Transfer-Encoding"), "chunked")) {
    return Error("chunked replies are not supported by the test client");
  } else {
    // Until the server closes.
    while (Fill().ok()) {
    }
    reply.body = std::move(pending_);
    pending_.clear();
    Close();
  }
  // After Connection: close, the next request opens a fresh connection.
  if (IEquals(reply.headers.Get("Connection"), "close")) Close();
  return reply;
}

Result<HttpReply> HttpClient::Do(std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port_);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  // A kept-alive connection the server has since closed: one retry on a fresh one.
  for (int attempt = 0;; ++attempt) {
    if (auto err = SendRaw(req)) return err;
    auto reply = ReadReply(method == "HEAD");
    if (reply.ok() || attempt > 0 || reply.error().message() != "connection closed") return reply;
    Close();
  }
}

Result<std::string> HttpClient::ReadUntilClosed() {
  for (;;) {
    if (Error err = Fill()) {
      // Any other error, a timeout included, is returned, and the bytes read so far stay in
      // pending_.
      if (err.message() != "connection closed") return err;
      std::string all = std::move(pending_);
      Close();
      return all;
    }
  }
}

// Data that arrives is read and thrown away; only a recv of 0 or an error counts as the peer
// closing.
bool HttpClient::ClosedByPeer(std::chrono::milliseconds within) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // An interrupted or timed-out poll loops again, and the check of the time left ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      Close();
      return true;
    }
  }
}

TestServer::TestServer(const http::Router& router, http::ServerOptions options)
    : server_(router, options) {
  // Port 0 lets the system pick a free port, which port() then reports.
  if (auto err = server_.Listen("127.0.0.1:0")) throw std::runtime_error(err.message());
  port_ = server_.port();
  thread_ = std::thread([this] { server_.Serve(); });
}

TestServer::~TestServer() {
  server_.Stop();
  thread_.join();
}

}  // namespace lumora::testsupport
