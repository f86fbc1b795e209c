#include "internal/platform/connection.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "internal/pkg/urlcode.h"

namespace lumora::platform {

namespace {

// gRPC's default bound on a received message.
constexpr size_t kMaxMessage = 4 * 1024 * 1024;
// A message's frame: a compression flag and its length, before its bytes.
constexpr size_t kFrameHead = 5;
// The stream and connection windows offered to the platform: the largest reply, framed, never
// waits for a window update.
constexpr int32_t kWindow = static_cast<int32_t>(kMaxMessage + kFrameHead);
// How long acknowledgements the platform asked for may wait for the reply, to leave with the
// next write instead of one of their own.
constexpr auto kAckDelay = std::chrono::milliseconds(2);
// How many reads of what the platform sent last a close makes at the most.
constexpr int kMaxReadAway = 16;
// How much of a status message is kept.
constexpr size_t kMaxStatusMessage = 16 * 1024;

constexpr char kProtocolBroken[] = "the platform gateway broke the HTTP/2 protocol";

const char* CodeName(Code code) {
  switch (code) {
    case Code::kOk:
      return "OK";
    case Code::kCancelled:
      return "Canceled";
    case Code::kUnknown:
      return "Unknown";
    case Code::kInvalidArgument:
      return "InvalidArgument";
    case Code::kDeadlineExceeded:
      return "DeadlineExceeded";
    case Code::kNotFound:
      return "NotFound";
    case Code::kAlreadyExists:
      return "AlreadyExists";
    case Code::kPermissionDenied:
      return "PermissionDenied";
    case Code::kResourceExhausted:
      return "ResourceExhausted";
    case Code::kFailedPrecondition:
      return "FailedPrecondition";
    case Code::kAborted:
      return "Aborted";
    case Code::kOutOfRange:
      return "OutOfRange";
    case Code::kUnimplemented:
      return "Unimplemented";
    case Code::kInternal:
      return "Internal";
    case Code::kUnavailable:
      return "Unavailable";
    case Code::kDataLoss:
      return "DataLoss";
    case Code::kUnauthenticated:
      return "Unauthenticated";
  }
  return "Unknown";
}

// The status of a call that ended without one, from its HTTP status (gRPC's mapping).
Code FromHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// The status of a call whose stream the platform reset (gRPC's mapping).
Code FromReset(uint32_t error) {
  switch (error) {
    case NGHTTP2_REFUSED_STREAM:
      return Code::kUnavailable;
    case NGHTTP2_CANCEL:
      return Code::kCancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Code::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return Code::kPermissionDenied;
    default:
      return Code::kInternal;
  }
}

// The time left as grpc-timeout says it: at most eight digits and a unit.
std::string GrpcTimeout(Context::Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < 100'000'000) return fmt::format("{}m", ms);
  return fmt::format("{}S", std::min<long long>((ms + 999) / 1000, 99'999'999));
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

Error StatusError(Code code, std::string_view message) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(code), message));
}

// The session's callbacks; its user data is the Connection.
struct Connection::Callbacks {
  static Connection& Of(void* user) { return *static_cast<Connection*>(user); }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                      void* user) {
    Exchange& x = Of(user).exchange_;
    if (frame->hd.stream_id != x.stream) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), name_size);
    const std::string_view v(reinterpret_cast<const char*>(value), value_size);
    const auto number = [v] {
      int parsed = -1;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
      return ec == std::errc() && end == v.data() + v.size() ? parsed : -1;
    };
    if (n == ":status") {
      x.http_status = number();
    } else if (n == "grpc-status") {
      const int status = number();
      x.grpc_status = status >= 0 && status <= static_cast<int>(Code::kUnauthenticated)
                          ? status
                          : static_cast<int>(Code::kUnknown);
    } else if (n == "grpc-message") {
      x.grpc_message = PercentDecodeKeepingMalformed(v.substr(0, kMaxStatusMessage));
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream, const uint8_t* data,
                    size_t size, void* user) {
    Exchange& x = Of(user).exchange_;
    if (stream != x.stream || x.too_large) return 0;
    if (x.body.size() + size > kMaxMessage + kFrameHead) {
      x.too_large = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
      return 0;
    }
    x.body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream, uint32_t error, void* user) {
    Exchange& x = Of(user).exchange_;
    if (stream == x.stream) {
      x.closed = true;
      x.reset = error;
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
      Of(user).settings_seen_ = true;
    return 0;
  }

  static ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t* buffer, size_t size,
                             uint32_t* flags, nghttp2_data_source*, void* user) {
    Connection& c = Of(user);
    const size_t n = std::min(size, c.request_.size() - c.request_sent_);
    std::memcpy(buffer, c.request_.data() + c.request_sent_, n);
    c.request_sent_ += n;
    if (c.request_sent_ == c.request_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Made once; every session copies them.
  static const nghttp2_session_callbacks* All() {
    static nghttp2_session_callbacks* const callbacks = [] {
      nghttp2_session_callbacks* c = nullptr;
      if (nghttp2_session_callbacks_new(&c) != 0) return c;
      nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnData);
      nghttp2_session_callbacks_set_on_stream_close_callback(c, OnStreamClose);
      nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrame);
      return c;
    }();
    return callbacks;
  }
};

Connection::Connection(int fd, std::unique_ptr<TlsSession> tls, std::string authority,
                       std::chrono::milliseconds call_timeout)
    : fd_(fd), tls_(std::move(tls)), authority_(std::move(authority)), call_timeout_(call_timeout) {
  const nghttp2_session_callbacks* callbacks = Callbacks::All();
  nghttp2_mem mem{&memory_, SessionMemory::Malloc, SessionMemory::Free, SessionMemory::Calloc,
                  SessionMemory::Realloc};
  if (!callbacks || nghttp2_session_client_new3(&session_, callbacks, this, nullptr, &mem) != 0) {
    session_ = nullptr;
    broken_ = true;
    return;
  }
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow) != 0)
    broken_ = true;
}

Connection::~Connection() {
  if (session_) {
    if (!broken_ && nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) == 0)
      Flush(nullptr, /*last=*/true);
    nghttp2_session_del(session_);
  }
  Hangup();
}

void Connection::Hangup() {
  if (fd_ < 0) return;
  if (tls_) tls_->Shutdown();
  // What the platform sent last is read away, so that the close ends the connection with a FIN,
  // not with a reset; only so much, though, that a platform that keeps sending cannot hold the
  // close.
  char sink[4096];
  for (int i = 0; i < kMaxReadAway && recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(fd_);
  fd_ = -1;
}

Error Connection::Call(const Context& ctx, std::string_view method,
                       const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite& reply) {
  if (ctx.Cancelled()) return StatusError(Code::kCancelled, kCanceled);
  if (broken_ || !nghttp2_session_check_request_allowed(session_))
    return StatusError(Code::kUnavailable, "the connection to the platform gateway has ended");
  const auto deadline = DeadlineOf(ctx, call_timeout_);
  const auto left = deadline - Context::Clock::now();
  if (left <= Context::Clock::duration::zero())
    return StatusError(Code::kDeadlineExceeded, "Deadline Exceeded");
  Waiter waiter(ctx, deadline);

  // The request's one message, framed: uncompressed, its length, its bytes.
  const size_t size = request.ByteSizeLong();
  if (size > kMaxMessage) return StatusError(Code::kResourceExhausted, "the request is too large");
  request_.assign(kFrameHead, '\0');
  for (int i = 0; i < 4; ++i) request_[1 + i] = static_cast<char>(size >> (24 - 8 * i));
  request_.resize(kFrameHead + size);
  request.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(request_.data() + kFrameHead));
  request_sent_ = 0;

  const std::string timeout = GrpcTimeout(left);
  const nghttp2_nv headers[] = {
      Header(":method", "POST"),      Header(":scheme", tls_ ? "https" : "http"),
      Header(":path", method),        Header(":authority", authority_),
      Header("te", "trailers"),       Header("content-type", "application/grpc"),
      Header("grpc-timeout", timeout)};
  nghttp2_data_provider body{};
  body.read_callback = Callbacks::ReadRequest;
  exchange_ = {};
  exchange_.stream =
      nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, nullptr);
  if (exchange_.stream < 0) return StatusError(Code::kInternal, "the call could not be started");

  // A wait cut short: the call is ended at the platform too.
  const auto cut_short = [&] {
    if (!broken_) Abandon();
    if (waiter.Cancelled()) return StatusError(Code::kCancelled, kCanceled);
    return StatusError(Code::kDeadlineExceeded, "Deadline Exceeded");
  };
  if (!Flush(&waiter)) {
    if (waiter.CutShort()) return cut_short();
    return StatusError(Code::kUnavailable, "the connection to the platform gateway failed");
  }
  switch (Pump(waiter, exchange_.closed)) {
    case Pumped::kDone:
      return Outcome(reply);
    case Pumped::kCutShort:
      return cut_short();
    case Pumped::kNoSettings:
      return settings_late_;
    case Pumped::kBroken:
      break;
  }
  return StatusError(Code::kUnavailable, failure_);
}

void Connection::ExpectSettingsBy(Context::Clock::time_point due, Error late) {
  settings_due_ = due;
  settings_late_ = std::move(late);
}

Error Connection::AwaitSettings(Waiter& waiter) {
  if (broken_) return Error("cannot set up HTTP/2");
  if (!Flush(&waiter)) return Error("the connection failed");
  switch (Pump(waiter, settings_seen_)) {
    case Pumped::kDone:
      return {};
    case Pumped::kCutShort:
      return Error("cut short");
    case Pumped::kBroken:
    case Pumped::kNoSettings:
      break;
  }
  return Error(failure_);
}

Connection::Pumped Connection::Pump(Waiter& waiter, const bool& done) {
  char buffer[16 * 1024];
  constexpr auto kNever = Context::Clock::time_point::max();
  auto acks_due = kNever;
  while (!done) {
    short wait = 0;
    const ssize_t n = Read(buffer, sizeof buffer, wait);
    if (n > 0) {
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer),
                                   static_cast<size_t>(n)) < 0)
        return Broken(kProtocolBroken);
      if (done) break;
      // A plain socket that gave less than was asked for has nothing more right now: the next
      // read would only say so. (A TLS session may hold decrypted bytes the socket no longer
      // shows, so it is read until it says it has none.)
      if (!tls_ && static_cast<size_t>(n) < sizeof buffer) wait = POLLIN;
    } else if (n == 0) {
      return Broken("the platform gateway closed the connection");
    } else if (wait == 0) {
      return Broken("the connection to the platform gateway failed");
    }
    // The bounds are looked at on every turn, whatever has come: a platform that keeps sending
    // (frames of no use, pings, window updates) never lets a read come up short.
    const auto now = Context::Clock::now();
    if (waiter.Cancelled() || now >= waiter.deadline()) return Pumped::kCutShort;
    // The socket has nothing more, and the platform has not said SETTINGS in time.
    if (!settings_seen_ && wait != 0 && now >= settings_due_) {
      Broken(settings_late_.message());
      return Pumped::kNoSettings;
    }
    // A session that takes no requests any more has said or heard GOAWAY: when it was the
    // session's own, for a frame of the platform's that broke the protocol, it leaves at once.
    if (acks_due == kNever && nghttp2_session_want_write(session_))
      acks_due = nghttp2_session_check_request_allowed(session_) ? now + kAckDelay : now;
    if (now >= acks_due) {
      acks_due = kNever;
      if (!Flush(&waiter))
        return waiter.CutShort() ? Pumped::kCutShort
                                 : Broken("the connection to the platform gateway failed");
      // With its GOAWAY sent, a session that ended on an error wants to hear nothing more.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
        return Broken(kProtocolBroken);
      // A stream reset of the session's own closes the call's stream once it is sent.
      if (done) break;
    }
    if (wait != 0 &&
        waiter.Wait(fd_, wait, settings_seen_ ? acks_due : std::min(acks_due, settings_due_)) ==
            Woken::kCancelled)
      return Pumped::kCutShort;
  }
  return Pumped::kDone;
}

Error Connection::Outcome(google::protobuf::MessageLite& reply) const {
  const Exchange& x = exchange_;
  if (x.too_large)
    return StatusError(
        Code::kResourceExhausted,
        fmt::format("Received message larger than max (more than {} bytes)", kMaxMessage));
  if (!x.grpc_status) {
    if (x.reset != NGHTTP2_NO_ERROR)
      return StatusError(FromReset(x.reset), fmt::format("stream reset by the platform gateway: {}",
                                                         nghttp2_http2_strerror(x.reset)));
    if (x.http_status != 200)
      return StatusError(FromHttpStatus(x.http_status),
                         fmt::format("Received http2 header with status: {}", x.http_status));
    return StatusError(Code::kUnknown, "the platform gateway sent no grpc-status");
  }
  if (*x.grpc_status != static_cast<int>(Code::kOk))
    return StatusError(static_cast<Code>(*x.grpc_status), x.grpc_message);
  // What gRPC answers for a reply without a message or one that does not parse.
  if (x.body.empty()) return StatusError(Code::kInternal, "No message returned for unary request");
  size_t length = 0;
  for (int i = 1; i < 5 && i < static_cast<int>(x.body.size()); ++i)
    length = (length << 8) | static_cast<unsigned char>(x.body[i]);
  if (x.body.size() < kFrameHead || x.body[0] != 0 || length != x.body.size() - kFrameHead)
    return StatusError(Code::kInternal, "the reply is not one uncompressed message");
  if (!reply.ParseFromArray(x.body.data() + kFrameHead, static_cast<int>(length)))
    return StatusError(Code::kInternal, "");
  return {};
}

void Connection::Abandon() {
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, exchange_.stream, NGHTTP2_CANCEL) == 0)
    Flush(nullptr);
}

Connection::Pumped Connection::Broken(std::string why) {
  broken_ = true;
  failure_ = std::move(why);
  Hangup();
  return Pumped::kBroken;
}

bool Connection::Flush(Waiter* waiter, bool last) {
  out_.clear();
  bool sent = true;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      sent = n == 0;
      break;
    }
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  // A frame written in part leaves the connection unusable, so it is closed at once, as on
  // every failure.
  if (sent) sent = WriteAll(out_, waiter, last);
  if (!sent) {
    broken_ = true;
    Hangup();
  }
  return sent;
}

bool Connection::WriteAll(std::string_view data, Waiter* waiter, bool last) {
  // The last bytes are held back (MSG_MORE) for the close to send with its FIN, in one segment:
  // one wake-up fewer at the platform.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (last ? MSG_MORE : 0);
  while (!data.empty()) {
    short wait = 0;
    ssize_t n;
    if (tls_) {
      n = tls_->Write(data.data(), data.size(), wait);
    } else {
      n = send(fd_, data.data(), data.size(), flags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) wait = errno == EAGAIN || errno == EWOULDBLOCK ? POLLOUT : 0;
    }
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (wait == 0 || !waiter || waiter->Wait(fd_, wait) != Woken::kReady) return false;
  }
  return true;
}

ssize_t Connection::Read(char* buffer, size_t size, short& wait) {
  if (tls_) return tls_->Read(buffer, size, wait);
  for (;;) {
    const ssize_t n = recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    wait = errno == EAGAIN || errno == EWOULDBLOCK ? POLLIN : 0;
    return -1;
  }
}

}  // namespace lumora::platform
