#include "internal/platform/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpc/byte_buffer.h>
#include <grpc/byte_buffer_reader.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <memory>

namespace lumora::platform {

namespace {

using Clock = std::chrono::system_clock;

const char* CodeName(grpc_status_code code) {
  switch (code) {
    case GRPC_STATUS_OK:
      return "OK";
    case GRPC_STATUS_CANCELLED:
      return "Canceled";
    case GRPC_STATUS_UNKNOWN:
      return "Unknown";
    case GRPC_STATUS_INVALID_ARGUMENT:
      return "InvalidArgument";
    case GRPC_STATUS_DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case GRPC_STATUS_NOT_FOUND:
      return "NotFound";
    case GRPC_STATUS_ALREADY_EXISTS:
      return "AlreadyExists";
    case GRPC_STATUS_PERMISSION_DENIED:
      return "PermissionDenied";
    case GRPC_STATUS_RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case GRPC_STATUS_FAILED_PRECONDITION:
      return "FailedPrecondition";
    case GRPC_STATUS_ABORTED:
      return "Aborted";
    case GRPC_STATUS_OUT_OF_RANGE:
      return "OutOfRange";
    case GRPC_STATUS_UNIMPLEMENTED:
      return "Unimplemented";
    case GRPC_STATUS_INTERNAL:
      return "Internal";
    case GRPC_STATUS_UNAVAILABLE:
      return "Unavailable";
    case GRPC_STATUS_DATA_LOSS:
      return "DataLoss";
    case GRPC_STATUS_UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

void SetCork(int fd, bool on) {
  const int value = on ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

struct CallDeleter {
  void operator()(grpc_call* call) const { grpc_call_unref(call); }
};

struct ByteBufferDeleter {
  void operator()(grpc_byte_buffer* buffer) const { grpc_byte_buffer_destroy(buffer); }
};
using ByteBuffer = std::unique_ptr<grpc_byte_buffer, ByteBufferDeleter>;

// Received metadata, which the gateway never reads but gRPC must have somewhere to put.
class MetadataArray {
 public:
  MetadataArray() { grpc_metadata_array_init(&array_); }
  MetadataArray(const MetadataArray&) = delete;
  MetadataArray& operator=(const MetadataArray&) = delete;
  ~MetadataArray() { grpc_metadata_array_destroy(&array_); }
  grpc_metadata_array* get() { return &array_; }

 private:
  grpc_metadata_array array_;
};

// A slice that gRPC fills in and that is released with its holder.
class Slice {
 public:
  Slice() = default;
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;
  ~Slice() { grpc_slice_unref(slice_); }
  grpc_slice* get() { return &slice_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(slice_)), GRPC_SLICE_LENGTH(slice_)};
  }

 private:
  grpc_slice slice_ = grpc_empty_slice();
};

ByteBuffer Serialize(const google::protobuf::MessageLite& message) {
  grpc_slice slice = grpc_slice_malloc(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(slice));
  ByteBuffer buffer(grpc_raw_byte_buffer_create(&slice, 1));
  grpc_slice_unref(slice);
  return buffer;
}

bool Parse(grpc_byte_buffer* buffer, google::protobuf::MessageLite& message) {
  grpc_byte_buffer_reader reader;
  if (!grpc_byte_buffer_reader_init(&reader, buffer)) return false;
  grpc_slice all = grpc_byte_buffer_reader_readall(&reader);
  grpc_byte_buffer_reader_destroy(&reader);
  const bool ok =
      message.ParseFromArray(GRPC_SLICE_START_PTR(all), static_cast<int>(GRPC_SLICE_LENGTH(all)));
  grpc_slice_unref(all);
  return ok;
}

}  // namespace

Clock::time_point DeadlineOf(const Context& ctx, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<Clock::duration>(*d - Context::Clock::now());
    deadline = std::min(deadline, Clock::now() + left);
  }
  return deadline;
}

gpr_timespec GprTime(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  gpr_timespec out;
  out.tv_sec = ns.count() / 1'000'000'000;
  out.tv_nsec = static_cast<int32_t>(ns.count() % 1'000'000'000);
  out.clock_type = GPR_CLOCK_REALTIME;
  return out;
}

Error StatusError(grpc_status_code code, std::string_view message) {
  return Error(fmt::format("rpc error: code = {} desc = {}", CodeName(code), message));
}

Connection::Connection(std::chrono::milliseconds call_timeout)
    : queue_(grpc_completion_queue_create_for_pluck(nullptr)), call_timeout_(call_timeout) {}

Connection::~Connection() {
  if (channel_) {
    if (socket_ >= 0) SetCork(socket_, true);
    grpc_channel_destroy(channel_);
  }
  if (socket_ >= 0) close(socket_);
  grpc_completion_queue_shutdown(queue_);
  grpc_completion_queue_destroy(queue_);
}

void Connection::CorkUntilFirstRequest(int fd) {
  socket_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (socket_ < 0) return;
  SetCork(socket_, true);
  corked_ = true;
}

// The request, its end, and the reply with its status are one batch.
Error Connection::Call(const Context& ctx, const grpc_slice& method,
                       const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite& reply) {
  const std::unique_ptr<grpc_call, CallDeleter> call(
      grpc_channel_create_call(channel_, nullptr, GRPC_PROPAGATE_DEFAULTS, queue_, method, nullptr,
                               GprTime(DeadlineOf(ctx, call_timeout_)), nullptr));
  const ByteBuffer sent = Serialize(request);
  grpc_byte_buffer* received = nullptr;
  MetadataArray initial_metadata, trailing_metadata;
  grpc_status_code code = GRPC_STATUS_UNKNOWN;
  Slice details;
  grpc_op ops[6] = {};
  ops[0].op = GRPC_OP_SEND_INITIAL_METADATA;
  ops[1].op = GRPC_OP_SEND_MESSAGE;
  ops[1].data.send_message.send_message = sent.get();
  ops[2].op = GRPC_OP_SEND_CLOSE_FROM_CLIENT;
  ops[3].op = GRPC_OP_RECV_INITIAL_METADATA;
  ops[3].data.recv_initial_metadata.recv_initial_metadata = initial_metadata.get();
  ops[4].op = GRPC_OP_RECV_MESSAGE;
  ops[4].data.recv_message.recv_message = &received;
  ops[5].op = GRPC_OP_RECV_STATUS_ON_CLIENT;
  ops[5].data.recv_status_on_client.trailing_metadata = trailing_metadata.get();
  ops[5].data.recv_status_on_client.status = &code;
  ops[5].data.recv_status_on_client.status_details = details.get();
  {
    // A cancelled context (a client that has left) ends the call at once, and the platform sees
    // it cancelled.
    grpc_call* const raw = call.get();
    const CancelRegistration on_cancel = ctx.OnCancel([raw] { grpc_call_cancel(raw, nullptr); });
    if (grpc_call_start_batch(raw, ops, std::size(ops), raw, nullptr) != GRPC_CALL_OK)
      return StatusError(GRPC_STATUS_INTERNAL, "the call could not be started");
    // The request has been handed over: gRPC has written it, or, when another thread is at the
    // connection's transport just now, writes it there, uncorked.
    if (corked_) {
      corked_ = false;
      SetCork(socket_, false);
    }
    grpc_completion_queue_pluck(queue_, raw, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
  }
  const ByteBuffer reply_buffer(received);
  if (code != GRPC_STATUS_OK) {
    if (ctx.Cancelled()) return StatusError(GRPC_STATUS_CANCELLED, kCanceled);
    return StatusError(code, details.view());
  }
  // What gRPC's C++ layer answers for a reply without a message or one that does not parse.
  if (!reply_buffer)
    return StatusError(GRPC_STATUS_INTERNAL, "No message returned for unary request");
  if (!Parse(reply_buffer.get(), reply)) return StatusError(GRPC_STATUS_INTERNAL, "");
  return {};
}

}  // namespace lumora::platform
