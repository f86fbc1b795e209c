#include "internal/platform/tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "internal/pkg/mutex.h"
#include "internal/pkg/text.h"

namespace lumora::platform {

namespace {

// The ALPN list the client offers: HTTP/2 only.
constexpr unsigned char kAlpn[] = {2, 'h', '2'};

Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  auto text = ReadWholeFile(path);
  if (!text) return Error("cannot read " + std::string(what) + " " + path);
  return std::move(*text);
}

Error Unusable(std::string_view what, const std::string& path) {
  ERR_clear_error();
  return Error("cannot use " + std::string(what) + " " + path);
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate in pem, in order, each passed to take (which takes ownership); false when
// there is none or one does not parse.
template <class Take>
bool ForEachCertificate(const std::string& pem, Take take) {
  const Bio bio = MemoryBio(pem);
  if (!bio) return false;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (!take(cert)) return false;
    ++count;
  }
  // The end of the input reads as an error too.
  ERR_clear_error();
  return count > 0;
}

// The session's socket, written with MSG_NOSIGNAL: OpenSSL's own socket BIO writes with write(2),
// whose SIGPIPE at a peer that has gone would end the process.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do n = send(SocketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do n = recv(SocketOf(bio), buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumora socket");
    if (m) {
      BIO_meth_set_write(m, SocketWrite);
      BIO_meth_set_read(m, SocketRead);
      BIO_meth_set_ctrl(m, SocketControl);
      BIO_meth_set_create(m, [](BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
      });
    }
    return m;
  }();
  return method;
}

// The poll events a failed SSL call waits for, or 0 when the session has failed.
short WaitFor(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      ERR_clear_error();
      return 0;
  }
}

// The context made from the files' texts last time, kept for the next open while the texts stay
// the same: OpenSSL takes a few milliseconds of processor time to make one (its decoders look up
// every algorithm's name to parse a key), a file's read and digest some microseconds. Only the
// texts' digest is kept, so no copy of the key's text outlives the open that read it.
class LastContext {
 public:
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

  // The digest of the three texts, each after its length so that no other three share it; none
  // when the digest cannot be made (then nothing is kept or found).
  static std::optional<Digest> Of(const std::string& root, const std::string& cert,
                                  const std::string& key) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool made = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    for (const std::string* text : {&root, &cert, &key}) {
      const uint64_t size = text->size();
      made = made && EVP_DigestUpdate(md, &size, sizeof size) == 1 &&
             EVP_DigestUpdate(md, text->data(), text->size()) == 1;
    }
    Digest digest;
    made = made && EVP_DigestFinal_ex(md, digest.data(), nullptr) == 1;
    EVP_MD_CTX_free(md);
    if (!made) {
      ERR_clear_error();
      return std::nullopt;
    }
    return digest;
  }

  // A reference to the context made from the texts of this digest, if it is the last one made.
  SSL_CTX* Find(const std::optional<Digest>& digest) LUMORA_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!context_ || !digest || *digest != digest_) return nullptr;
    SSL_CTX_up_ref(context_);
    return context_;
  }

  void Keep(SSL_CTX* context, const std::optional<Digest>& digest) LUMORA_EXCLUDES(mu_) {
    if (!digest) return;
    MutexLock lock(mu_);
    SSL_CTX_up_ref(context);
    if (context_) SSL_CTX_free(context_);
    context_ = context;
    digest_ = *digest;
  }

 private:
  Mutex mu_;
  SSL_CTX* context_ LUMORA_GUARDED_BY(mu_) = nullptr;
  Digest digest_ LUMORA_GUARDED_BY(mu_){};
};

LastContext& Last() {
  static LastContext* const last = new LastContext;  // used until the process ends
  return *last;
}

}  // namespace

Result<TlsCredentials> TlsCredentials::Load(const TlsFiles& files) {
  auto root = ReadFile(files.root_cert_file, "root certificate");
  if (!root) return root.error();
  auto cert = ReadFile(files.cert_file, "certificate");
  if (!cert) return cert.error();
  auto key = ReadFile(files.key_file, "key");
  if (!key) return key.error();
  // Read afresh at every open: the key's text is wiped once it has been digested and used.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{*key};
  const auto digest = LastContext::Of(*root, *cert, *key);
  if (SSL_CTX* last = Last().Find(digest)) return TlsCredentials(last);

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return Error("cannot set up TLS");
  TlsCredentials credentials(context);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_alpn_protos(context, kAlpn, sizeof kAlpn);

  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!ForEachCertificate(*root, [&](X509* c) {
        const bool added = X509_STORE_add_cert(store, c) == 1;
        X509_free(c);
        return added;
      }))
    return Unusable("root certificate", files.root_cert_file);
  // The app's certificate, then the chain that may follow it in the same file.
  bool first = true;
  if (!ForEachCertificate(*cert, [&](X509* c) {
        const bool used = first ? SSL_CTX_use_certificate(context, c) == 1
                                : SSL_CTX_add_extra_chain_cert(context, c) == 1;
        // The extra chain takes the certificate over; use_certificate takes its own reference.
        if (first || !used) X509_free(c);
        first = false;
        return used;
      }))
    return Unusable("certificate", files.cert_file);
  const Bio key_bio = MemoryBio(*key);
  EVP_PKEY* pkey =
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr;
  const bool key_used =
      pkey && SSL_CTX_use_PrivateKey(context, pkey) == 1 && SSL_CTX_check_private_key(context) == 1;
  EVP_PKEY_free(pkey);
  if (!key_used) return Unusable("key", files.key_file);
  Last().Keep(context, digest);
  return credentials;
}

TlsCredentials::TlsCredentials(TlsCredentials&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

TlsCredentials::~TlsCredentials() { SSL_CTX_free(context_); }

Result<std::unique_ptr<TlsSession>> TlsSession::Handshake(Waiter& waiter, int fd,
                                                          const TlsCredentials& credentials,
                                                          std::string_view server_name) {
  SSL* ssl = SSL_new(credentials.context_);
  if (!ssl) return Error("cannot set up TLS");
  std::unique_ptr<TlsSession> session(new TlsSession(ssl));
  const std::string name(server_name);
  BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    ERR_clear_error();
    return Error("cannot set up TLS");
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);  // the session owns it from here
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return Error("cannot set up TLS");
  }
  for (;;) {
    const int result = SSL_connect(ssl);
    if (result == 1) break;
    const short wait = WaitFor(ssl, result);
    if (wait == 0) {
      const long verify = SSL_get_verify_result(ssl);
      return Error(verify == X509_V_OK ? std::string("TLS handshake failed")
                                       : std::string("TLS handshake failed: ") +
                                             X509_verify_cert_error_string(verify));
    }
    if (waiter.Wait(fd, wait) != Woken::kReady) return Error("TLS handshake cut short");
  }
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  if (length != kAlpn[0] || std::string_view(reinterpret_cast<const char*>(protocol), length) !=
                                std::string_view(reinterpret_cast<const char*>(kAlpn + 1), length))
    return Error("the gateway does not speak HTTP/2 over TLS");
  return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

ssize_t TlsSession::Read(void* buffer, size_t size, short& wait) {
  size_t done = 0;
  const int result = SSL_read_ex(ssl_, buffer, size, &done);
  if (result == 1) return static_cast<ssize_t>(done);
  if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) return 0;
  wait = WaitFor(ssl_, result);
  return -1;
}

ssize_t TlsSession::Write(const void* data, size_t size, short& wait) {
  size_t done = 0;
  const int result = SSL_write_ex(ssl_, data, size, &done);
  if (result == 1) return static_cast<ssize_t>(done);
  wait = WaitFor(ssl_, result);
  return -1;
}

void TlsSession::Shutdown() {
  if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
}

}  // namespace lumora::platform
