// The client side of the platform's mutual TLS, over a connected socket: the app presents its
// certificate and key, the gateway's certificate must chain to the platform's root certificate
// and carry the expected name, and HTTP/2 is agreed by ALPN, as gRPC servers require. The files
// are read at each open, so that replaced certificates take effect at the next one; what OpenSSL
// makes of them is made again only when they have changed.
//
// Thread-safety: a TlsSession belongs to the connection that made it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/pkg/error.h"
#include "internal/platform/waiter.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace lumora::platform {

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string root_cert_file;
};

// The three files in PEM, read and parsed; an error names the file that could not be used.
class TlsCredentials {
 public:
  static Result<TlsCredentials> Load(const TlsFiles& files);
  TlsCredentials(TlsCredentials&&) noexcept;
  TlsCredentials& operator=(TlsCredentials&&) = delete;
  ~TlsCredentials();

 private:
  friend class TlsSession;
  explicit TlsCredentials(SSL_CTX* context) : context_(context) {}
  SSL_CTX* context_;
};

class TlsSession {
 public:
  // Handshakes over fd (connected, non-blocking; the caller keeps owning it) under the waiter.
  // Fails when the peer's certificate does not chain to the root or does not carry server_name,
  // when it refuses the app's certificate, or when it does not speak HTTP/2; a handshake cut
  // short leaves waiter.Expired() or waiter.Cancelled() true.
  static Result<std::unique_ptr<TlsSession>> Handshake(Waiter& waiter, int fd,
                                                       const TlsCredentials& credentials,
                                                       std::string_view server_name);
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // Non-blocking, as recv and send are: the bytes moved, 0 at the peer's end of the stream, or -1
  // with `wait` set to the poll events to wait for before trying again (0 when the session has
  // failed).
  ssize_t Read(void* buffer, size_t size, short& wait);
  ssize_t Write(const void* data, size_t size, short& wait);
  // Tells the peer the session ends (close_notify), without waiting.
  void Shutdown();

 private:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  SSL* ssl_;
};

}  // namespace lumora::platform
