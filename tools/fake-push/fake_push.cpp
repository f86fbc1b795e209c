/*
 * Runs a fake HTTPS push endpoint on loopback. Start issues a leaf certificate from a fresh
 * authority, builds a TLS server context from it, binds a listener and starts a thread running
 * Serve. Serve accepts one connection at a time, and ServeConnection reads a single request,
 * records it, then answers with a copy of the current Reply or hangs. The destructor sets
 * stopping_ and shuts down both sockets so the thread wakes from accept or read, joins it, then
 * frees the sockets and context.
 */
#include "tools/fake-push/fake_push.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/pkg/text.h"
#include "tests/support/loopback.h"
#include "tools/fake-platform/test_pki.h"

namespace lumora::fakepush {

namespace {

// Loads the PEM certificate and key from memory. The context keeps its own references to them, so
// the local copies are freed either way, and any failure returns nullptr.
SSL_CTX* MakeContext(const fakeplatform::KeyPair& leaf) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  BIO* cert = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
  BIO* key = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  const bool ok =
      x && k && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Reads one request (headers and a Content-Length body) into r; false when the client left or
// sent something else.
bool ReadRequest(SSL* ssl, Received& r) {
  std::string in;
  char buf[4096];
  size_t need = std::string::npos, header_end = std::string::npos;
  // need stays npos until the headers are complete, so reading continues. For example, headers
  // ending at offset 100 with Content-Length 5 give need 109.
  while (in.size() < need) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != in.npos) {
      std::string_view head(in.data(), header_end);
      const size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      // The request line needs two distinct spaces: "POST /x HTTP/1.1" gives method "POST" and
      // target "/x".
      if (sp1 == line.npos || sp2 == sp1) return false;
      r.method = line.substr(0, sp1);
      r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      head = eol == head.npos ? std::string_view() : head.substr(eol + 2);
      while (!head.empty()) {
        const size_t end = head.find("\r\n");
        const std::string_view field = head.substr(0, end);
        head = end == head.npos ? std::string_view() : head.substr(end + 2);
        const size_t colon = field.find(':');
        // Header lines without a colon are skipped.
        if (colon == field.npos) continue;
        r.headers.emplace_back(TrimSpace(field.substr(0, colon)),
                               TrimSpace(field.substr(colon + 1)));
      }
      const std::string length = r.Header("Content-Length");
      // With no Content-Length, the request has no body.
      need = header_end + 4 + (length.empty() ? 0 : std::stoul(length));
    }
  }
  // Takes exactly Content-Length bytes and drops anything the client sent past them.
  r.body = in.substr(header_end + 4, need - header_end - 4);
  return true;
}

}  // namespace

std::string Received::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return {};
}

Result<std::unique_ptr<FakePush>> FakePush::Start(std::vector<std::string> names) {
  if (names.empty()) return Error("fake push: no server name");
  // A client that drops the connection mid-handshake must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  auto ca = fakeplatform::CertAuthority::Create("fake push test root");
  if (!ca) return ca.error();
  // Names after the first become extra subject alternative names.
  const std::vector<std::string> more(names.begin() + 1, names.end());
  auto leaf = ca->Issue(names.front(), more);
  if (!leaf) return leaf.error();

  std::unique_ptr<FakePush> fake(new FakePush());
  fake->ca_pem_ = ca->cert_pem();
  fake->ssl_ctx_ = MakeContext(*leaf);
  if (!fake->ssl_ctx_) return Error("fake push: cannot set up TLS");
  fake->listen_fd_ = testsupport::BindLoopback(fake->port_, 16);
  if (fake->listen_fd_ < 0) return Error("fake push: cannot listen on loopback");
  // The object lives on the heap, so this address stays valid after the unique_ptr is returned.
  // The destructor joins the thread before any member dies.
  FakePush* self = fake.get();
  fake->thread_ = std::thread([self] { self->Serve(); });
  return fake;
}

FakePush::~FakePush() {
  stopping_ = true;
  // Shutting the listener down makes accept fail, which ends Serve.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    // Done under mu_, because Serve closes the connection under the same lock. This way a closed
    // or reused descriptor is never shut down.
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  // Join before closing the listener and freeing the context, which the thread still uses.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakePush::SetReply(Reply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<Received> FakePush::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakePush::Serve() {
  while (!stopping_) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      conn_fd_ = fd;
    }
    // Skips a connection accepted just as stopping began.
    if (!stopping_) ServeConnection(fd);
    std::lock_guard lock(mu_);
    conn_fd_ = -1;
    ::close(fd);
  }
}

void FakePush::ServeConnection(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  Received r;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  r.server_name = sni ? sni : "";
  if (ReadRequest(ssl, r)) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      // Copied under the lock so a concurrent SetReply cannot race the write.
      reply = reply_;
    }
    if (reply.hang) {
      char buf[256];
      // Reads until the client leaves or the destructor shuts the socket down.
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    } else {
      const std::string out = fmt::format(
          "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          reply.status, reply.content_type, reply.body.size() + reply.missing_bytes, reply.body);
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
  }
  // Clears this thread's OpenSSL error queue so stale errors do not surface in later calls.
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace lumora::fakepush
