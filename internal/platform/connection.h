// A gateway's connection to the platform and the unary calls over it, through gRPC's core API.
//
// The core API rather than gRPC's C++ channel and stubs: with a connection per operation, the C++
// layer's own work per channel (its channel object and arguments, the stubs that register each
// method with it, a completion queue per call) was about a fifth of the instructions that an open,
// a call and a close took. Here a call is one batch of operations, waited for on the
// connection's completion queue.
//
// Thread-safety: a Connection belongs to the operation of its gateway; only the cancellation of a
// call may come from another thread (through the call's context).
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpc/grpc.h>

#include <chrono>
#include <string_view>

#include "internal/pkg/context.h"
#include "internal/pkg/error.h"

namespace lumora::platform {

// The failure of an open or a call whose context was cancelled.
inline constexpr char kCanceled[] = "context canceled";

// The earlier of now + timeout and the context's deadline.
std::chrono::system_clock::time_point DeadlineOf(const Context& ctx,
                                                 std::chrono::milliseconds timeout);
// The same time point as gRPC takes it.
gpr_timespec GprTime(std::chrono::system_clock::time_point t);

// "rpc error: code = <name> desc = <message>" for a failed call.
Error StatusError(grpc_status_code code, std::string_view message);

class Connection {
 public:
  explicit Connection(std::chrono::milliseconds call_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the channel.
  ~Connection();

  grpc_channel* channel() const { return channel_; }
  grpc_completion_queue* queue() const { return queue_; }
  // The channel this connection closes; set once, by whoever made it.
  void set_channel(grpc_channel* channel) { channel_ = channel; }

  // For a socket the gateway connected itself and handed to gRPC as fd: holds it corked until
  // the first request has been handed to it, so that the HTTP/2 preface and the request reach
  // the platform in one segment instead of two, waking it once; and corks it again for the
  // close, so that gRPC's last words leave with the connection's end.
  void CorkUntilFirstRequest(int fd);

  // One unary call under the context and the connection's call bound, with no metadata: reply is
  // filled when it returns success.
  Error Call(const Context& ctx, const grpc_slice& method,
             const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply);

 private:
  grpc_channel* channel_ = nullptr;
  grpc_completion_queue* const queue_;
  // A second descriptor of a corked socket: gRPC's own may be closed (and its number taken by
  // another connection) whenever the connection fails, this one keeps the socket for as long as
  // its options are set here.
  int socket_ = -1;
  bool corked_ = false;
  const std::chrono::milliseconds call_timeout_;
};

}  // namespace lumora::platform
