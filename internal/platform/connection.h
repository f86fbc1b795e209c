// A gateway's connection to the platform and the unary gRPC calls over it: HTTP/2 (nghttp2) over
// a connected socket, plain or TLS, with gRPC's framing of requests, replies and statuses.
//
// gRPC's own client library is not used here. With a connection of its own for every
// operation, its channel (channel arguments, filter stack, transport set-up, and at the close
// the errors it makes for the channel's end, each with a formatted time) cost 450-475 us of
// processor time an open, call and close on this machine, against 155 us here; the service's
// whole request had to fit in less than 380 us for the LED state to be served at 1.5 times the
// reference service's rate. It also kept twelve threads running from start-up on, and its set-up
// took 2 ms of every start.
//
// On the wire: the client preface, its SETTINGS (push off; windows large enough for the largest
// reply, so that no reply waits for a window update), the request's HEADERS and its DATA leave
// in one write (over TLS, the open has sent the first two already, to wait for the platform's
// SETTINGS; over plaintext, the first call waits for them within the open's bound). What the
// platform's frames ask for in return (acknowledgements) goes out with the next write, or after
// kAckDelay when a reply is slow to come, so that a quick reply costs the platform no extra
// wake-up; the GOAWAY of the close leaves with the connection's end.
//
// A connection that fails under a call, or a platform that breaks the protocol (the session
// then ends with a GOAWAY of its own, sent at once), fails the call at once with Unavailable, as
// gRPC's clients do when their transport closes under a call, and the socket is closed. What
// breaks the protocol within the call's stream only resets that stream: Internal, as in gRPC.
//
// Thread-safety: a Connection belongs to the operation of its gateway; only a cancellation of the
// call's context may come from another thread.
#pragma once

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"
#include "internal/platform/session_memory.h"
#include "internal/platform/tls.h"
#include "internal/platform/waiter.h"

typedef struct nghttp2_session nghttp2_session;

namespace lumora::platform {

// gRPC's status codes.
enum class Code {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "rpc error: code = <name> desc = <message>" for a failed call.
Error StatusError(Code code, std::string_view message);

class Connection {
 public:
  // Takes over fd (connected, non-blocking) and, over TLS, its session; the calls name authority.
  Connection(int fd, std::unique_ptr<TlsSession> tls, std::string authority,
             std::chrono::milliseconds call_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Says GOAWAY and closes the socket.
  ~Connection();

  // Waits for the platform's first SETTINGS. Over TLS the open does: in TLS 1.3 the client's
  // handshake ends before the server has checked the client's certificate, and a refused one is
  // heard of only then. A wait cut short leaves waiter.Expired() or waiter.Cancelled() true.
  Error AwaitSettings(Waiter& waiter);

  // For a connection whose open did not wait for the platform's first SETTINGS: a call that has
  // heard none by `due` fails with `late` (the open's own failure), and the connection ends.
  void ExpectSettingsBy(Context::Clock::time_point due, Error late);

  // One unary call of method ("/<package>.<service>/<method>") under the context and the
  // connection's call bound: reply is filled when it returns success.
  Error Call(const Context& ctx, std::string_view method,
             const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply);

 private:
  // What the platform has said of the call under way.
  struct Exchange {
    int32_t stream = -1;
    bool closed = false;
    uint32_t reset = 0;  // the code of a RST_STREAM that ended it
    int http_status = 0;
    std::optional<int> grpc_status;
    std::string grpc_message;
    std::string body;
    bool too_large = false;
  };
  struct Callbacks;

  enum class Pumped { kDone, kCutShort, kBroken, kNoSettings };
  // Reads what the platform sends and hands it to the session until `done` is true; the
  // acknowledgements it asks for meanwhile go out within kAckDelay. kCutShort: the waiter's
  // deadline passed or its context was cancelled, which is looked at after every read, however
  // much keeps coming. kBroken: the connection failed, and failure_ says how. kNoSettings: the
  // platform's first SETTINGS had not come by settings_due_, and the connection has ended.
  Pumped Pump(Waiter& waiter, const bool& done);
  // Writes what the session has to send, in one write; without a waiter, only what the socket
  // takes at once; the last write before the close may wait for it. False when the connection
  // failed or the wait was cut short.
  bool Flush(Waiter* waiter, bool last = false);
  bool WriteAll(std::string_view data, Waiter* waiter, bool last);
  // Reads what has come, as recv does (-1 with wait set when nothing has).
  ssize_t Read(char* buffer, size_t size, short& wait);
  // Ends the call under way at the platform (RST_STREAM CANCEL) without waiting.
  void Abandon();
  // The call's outcome, once its stream has closed.
  Error Outcome(google::protobuf::MessageLite& reply) const;
  // The connection has failed, for the reason why: it is closed at once.
  Pumped Broken(std::string why);
  // Closes the socket, once.
  void Hangup();

  int fd_;
  std::unique_ptr<TlsSession> tls_;
  const std::string authority_;
  const std::chrono::milliseconds call_timeout_;
  SessionMemory memory_;  // outlives the session
  nghttp2_session* session_ = nullptr;
  // The connection failed or the platform ended it: no call can be made over it any more.
  bool broken_ = false;
  std::string failure_;
  bool settings_seen_ = false;
  Context::Clock::time_point settings_due_ = Context::Clock::time_point::max();
  Error settings_late_;
  Exchange exchange_;
  std::string request_;  // the framed request message
  size_t request_sent_ = 0;
  std::string out_;  // what a flush writes
};

}  // namespace lumora::platform
