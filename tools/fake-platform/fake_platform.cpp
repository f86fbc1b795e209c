/*
 * Runs the fake's two gRPC services over one shared State. Start builds a Holder that is at once
 * the State and both services, registers them, opens the plaintext listener and the optional
 * mutual-TLS unix socket, and starts the server. The plaintext listener is either its own socket
 * fed by an accepting thread (when connections are counted) or a port that gRPC opens. Every
 * handler first passes through State::Enter, which records the call and plays its script under the
 * state's mutex, then reads or changes the state. Stop wakes scripted waits through the condition
 * variable before shutting the server down.
 */
#include "tools/fake-platform/fake_platform.h"

#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/pkg/text.h"
#include "internal/pkg/zlog/plain.h"
#include "internal/platform/vesmor_apis.grpc.pb.h"

namespace lumora::fakeplatform {

namespace api = cloud::vesmor::apis::common;

namespace {

// One call name's scripted behaviour. A default Script answers normally, and that is what Enter
// gets for a name never scripted.
struct Script {
  std::optional<grpc::Status> fail;
  // -1 fails every call while fail is set; a positive count drops by one per failed call and
  // clears fail when it reaches zero.
  int fail_times = -1;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  // How many calls to hold together; 0 turns gathering off.
  int gather = 0;
};

// Turns an unreadable file into an Error naming the path, so Start can return it as it is.
Result<std::string> ReadFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Error("cannot read " + path);
  return std::move(*text);
}

// A plaintext listener on 127.0.0.1:port (0: a free one, set in bound).
Result<int> Listen(int port, int& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("fake platform: cannot make a socket");
  // SO_REUSEADDR lets a fixed port be bound again while earlier connections on it are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname writes the bound address back into addr, so for port 0 the kernel's choice is read
  // from it and returned through bound.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error(fmt::format("fake platform: cannot listen on port {}", port));
  }
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Shared by the services, the acceptor thread and FakePlatform's methods. The served and scripted
// state, the call log and the counters are guarded by mu.
struct FakePlatform::State {
  mutable std::mutex mu;
  // Notified when a gather round is released, by Clear and by Stop; hang waits also wake every 10
  // ms to look for cancellation.
  std::condition_variable cv;
  bool led = false;
  std::map<std::string, api::UserInfo> users;
  api::UserInfo current_user;
  std::map<std::string, Script> scripts;
  std::vector<Call> calls;
  // Set once by Stop; every wait in Enter ends when it is true.
  bool stopping = false;
  // Gather rounds: calls held in the current round, and a round counter that releases them.
  std::map<std::string, int> held;
  std::map<std::string, int> round;

  std::function<void(api::ShutdownRequest::Action)> on_shutdown;
  // Per method, the hung calls that ended because their caller cancelled them.
  std::map<std::string, int> cancelled;

  std::string address;
  std::string unix_socket;
  std::unique_ptr<grpc::Server> server;

  // Counted connections: the listener, its accepting thread, and a duplicate of each accepted
  // connection's descriptor that nobody reads, kept to see when its client closes it.
  int listen_fd = -1;
  std::thread acceptor;
  int opened = 0;
  std::vector<int> watched;

  // Runs on the acceptor thread. Each accepted connection is counted, duplicated and handed to the
  // server. The loop ends on any accept error other than EINTR or ECONNABORTED, which is how
  // Stop's shutdown of the listener stops it.
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      {
        std::lock_guard lock(mu);
        ++opened;
        // The duplicate refers to the same connection, so ConnectionsOpen can still see the
        // client's hang-up after gRPC closes fd. It is closed there or in Stop.
        watched.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      }
      // The server takes fd over; this thread keeps only the duplicate.
      grpc::AddInsecureChannelFromFd(server.get(), fd);
    }
  }

  // Records the call and plays its script; a status that is not OK is the call's answer.
  // at_arrival runs under the lock as the call arrives, before any wait of the script: a
  // reply that reads the state reads it there, so that calls held together read the same.
  grpc::Status Enter(const std::string& method, grpc::ServerContext* context,
                     const google::protobuf::Message& request,
                     const std::function<void()>& at_arrival = {}) {
    // The lock is held for the whole script; the waits below release it while they sleep, so other
    // calls and the test's setters can proceed.
    std::unique_lock lock(mu);
    calls.push_back({method, request.ShortDebugString()});
    if (at_arrival) at_arrival();
    // A copy taken after at_arrival. Indexing inserts a default, normal script for a name never
    // scripted.
    const Script script = scripts[method];
    // Polls because a cancelled call does not notify cv. The call ends with CANCELLED whether its
    // caller cancelled it or Stop ran, but only a cancellation is counted.
    if (script.hang) {
      while (!stopping && !context->IsCancelled()) cv.wait_for(lock, std::chrono::milliseconds(10));
      if (context->IsCancelled()) ++cancelled[method];
      return grpc::Status(grpc::StatusCode::CANCELLED, "never answered");
    }
    // For example, with gather 3, the first two calls see round 0, raise held to 1 and 2, and
    // wait. The third raises held to 3, resets it, advances round and wakes them, and all three go
    // on. A waiter that times out after 5 s also goes on, and it is still counted in held.
    if (script.gather > 0) {
      const int my_round = round[method];
      if (++held[method] >= script.gather) {
        held[method] = 0;
        ++round[method];
        cv.notify_all();
      } else {
        cv.wait_for(lock, std::chrono::seconds(5),
                    [&] { return stopping || round[method] != my_round; });
      }
    }
    // The predicate keeps a spurious wakeup from cutting the delay short; only Stop ends it early.
    if (script.delay.count() > 0) cv.wait_for(lock, script.delay, [&] { return stopping; });
    // A reference, not the copy, because the remaining fail count must be stored back, and a
    // script replaced during the waits applies here. For example, Fail(m, s, 2) answers s twice,
    // then clears fail, and the third call gets OK.
    Script& live = scripts[method];
    if (live.fail && live.fail_times != 0) {
      grpc::Status status = *live.fail;
      if (live.fail_times > 0 && --live.fail_times == 0) live.fail.reset();
      return status;
    }
    return grpc::Status::OK;
  }
};

namespace {

// Each handler runs Enter first and returns its status when it is not OK, so a scripted failure
// leaves the state unchanged.
class BoxService final : public api::BoxService::Service {
 public:
  explicit BoxService(FakePlatform::State* state) : state_(state) {}

  grpc::Status QueryInfo(grpc::ServerContext* context, const api::Empty* request,
                         api::BoxInfo* reply) override {
    // The LED is read in at_arrival, so calls held together by a gather all report the value from
    // when they arrived.
    return state_->Enter("QueryInfo", context, *request,
                         [&] { reply->set_power_led(state_->led); });
  }

  grpc::Status ChangePowerLed(grpc::ServerContext* context,
                              const api::ChangePowerLedRequest* request, api::Empty*) override {
    // The change is applied only after the script has played, so a delayed or gathered change is
    // not visible to calls that read the LED before it was answered.
    if (auto status = state_->Enter("ChangePowerLed", context, *request); !status.ok())
      return status;
    std::lock_guard lock(state_->mu);
    state_->led = request->power_led();
    return grpc::Status::OK;
  }

  grpc::Status Shutdown(grpc::ServerContext* context, const api::ShutdownRequest* request,
                        api::Empty*) override {
    if (auto status = state_->Enter("Shutdown", context, *request); !status.ok()) return status;
    // Runs without the lock, and only for calls that the script let through.
    if (state_->on_shutdown) state_->on_shutdown(request->action());
    return grpc::Status::OK;
  }

 private:
  FakePlatform::State* state_;
};

class UserManager final : public api::UserManager::Service {
 public:
  explicit UserManager(FakePlatform::State* state) : state_(state) {}

  grpc::Status QueryUserInfo(grpc::ServerContext* context, const api::UserID* request,
                             api::UserInfo* reply) override {
    if (auto status = state_->Enter("QueryUserInfo", context, *request); !status.ok())
      return status;
    std::lock_guard lock(state_->mu);
    // An empty uid is answered with the current user and never looks in the users table.
    if (request->uid().empty()) {
      *reply = state_->current_user;
      return grpc::Status::OK;
    }
    auto it = state_->users.find(request->uid());
    if (it == state_->users.end())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "user not found: " + request->uid());
    *reply = it->second;
    return grpc::Status::OK;
  }

 private:
  FakePlatform::State* state_;
};

// Only error-severity gRPC messages reach the plain log; the rest are dropped.
void LogToPlain(gpr_log_func_args* args) {
  if (args->severity == GPR_LOG_SEVERITY_ERROR) zlog::Plainf("grpc: {}", args->message);
}

// gRPC's own complaints (errors only) keep the standard-error line format of the programs the
// fake runs in. Debian's abseil records the order of every pair of mutexes gRPC takes, to report
// deadlocks; that bookkeeping costs more than a fake call's own work.
void SetUpGrpc() {
  // Once per process, because every Start calls this and gRPC's logging settings are process-wide.
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(LogToPlain);
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
}

// The services live as long as the server that runs them; both are kept together.
struct Holder : FakePlatform::State {
  // Members are built after the State base, so each service is handed a pointer to a State that
  // already exists.
  BoxService box{this};
  UserManager users{this};
};

}  // namespace

Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(const Options& options) {
  SetUpGrpc();
  auto holder = std::make_shared<Holder>();
  holder->on_shutdown = options.on_shutdown;
  grpc::ServerBuilder builder;
  builder.RegisterService(&holder->box);
  builder.RegisterService(&holder->users);
  int port = 0;
  // With counting, the port is opened here and connections reach the server only through
  // AcceptLoop; gRPC then opens no TCP port itself.
  if (options.tcp && options.count_connections) {
    auto listener = Listen(options.tcp_port, port);
    if (!listener) return listener.error();
    holder->listen_fd = *listener;
  } else if (options.tcp) {
    // gRPC writes the bound port into port when BuildAndStart succeeds, and leaves it 0 if it
    // could not bind.
    builder.AddListeningPort(fmt::format("127.0.0.1:{}", options.tcp_port),
                             grpc::InsecureServerCredentials(), &port);
  }
  if (!options.unix_socket.empty()) {
    auto cert = ReadFile(options.server_cert_file);
    if (!cert) return cert.error();
    auto key = ReadFile(options.server_key_file);
    if (!key) return key.error();
    auto ca = ReadFile(options.client_ca_file);
    if (!ca) return ca.error();
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = *ca;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    builder.AddListeningPort("unix:" + options.unix_socket, grpc::SslServerCredentials(ssl));
    holder->unix_socket = options.unix_socket;
  }
  holder->server = builder.BuildAndStart();
  // port is still 0 when TCP was asked for but nothing was bound, and that is treated as a failure
  // too.
  if (!holder->server || (options.tcp && port == 0)) {
    if (holder->listen_fd >= 0) ::close(holder->listen_fd);
    return Error("fake platform: cannot listen");
  }
  if (options.tcp) holder->address = fmt::format("127.0.0.1:{}", port);
  if (holder->listen_fd >= 0)
    holder->acceptor = std::thread([h = holder.get()] { h->AcceptLoop(); });

  std::unique_ptr<FakePlatform> fake(new FakePlatform());
  fake->state_ = std::move(holder);
  return fake;
}

FakePlatform::~FakePlatform() { Stop(); }

void FakePlatform::Stop() {
  // Stop resets server, so a second Stop or the destructor after Stop returns here.
  if (!state_ || !state_->server) return;
  {
    std::lock_guard lock(state_->mu);
    // Set before the server shuts down, so that held, delayed and hung calls end and the shutdown
    // need not wait for them.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->acceptor.joinable()) {
    ::shutdown(state_->listen_fd, SHUT_RDWR);
    state_->acceptor.join();
    ::close(state_->listen_fd);
  }
  // Calls still running after one second are cancelled.
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  state_->server->Wait();
  state_->server.reset();
  std::lock_guard lock(state_->mu);
  for (const int fd : state_->watched) ::close(fd);
  state_->watched.clear();
}

const std::string& FakePlatform::address() const { return state_->address; }

std::string FakePlatform::unix_target() const {
  return state_->unix_socket.empty() ? "" : "unix:" + state_->unix_socket;
}

void FakePlatform::SetLed(bool on) {
  std::lock_guard lock(state_->mu);
  state_->led = on;
}

bool FakePlatform::Led() const {
  std::lock_guard lock(state_->mu);
  return state_->led;
}

void FakePlatform::SetUser(const platform::UserInfo& info) {
  std::lock_guard lock(state_->mu);
  state_->users[info.uid()] = info;
}

void FakePlatform::SetCurrentUser(const platform::UserInfo& info) {
  std::lock_guard lock(state_->mu);
  state_->current_user = info;
}

void FakePlatform::Fail(const std::string& method, grpc::Status status, int times) {
  std::lock_guard lock(state_->mu);
  state_->scripts[method] = Script{.fail = std::move(status), .fail_times = times};
}

void FakePlatform::Delay(const std::string& method, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->scripts[method] = Script{.delay = delay};
}

void FakePlatform::Hang(const std::string& method) {
  std::lock_guard lock(state_->mu);
  state_->scripts[method] = Script{.hang = true};
}

void FakePlatform::Gather(const std::string& method, int count) {
  std::lock_guard lock(state_->mu);
  state_->scripts[method] = Script{.gather = count};
}

void FakePlatform::Clear(const std::string& method) {
  {
    std::lock_guard lock(state_->mu);
    state_->scripts.erase(method);
  }
  state_->cv.notify_all();
}

std::vector<Call> FakePlatform::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

// Filters a copy taken under the lock, so the lock is not held while filtering.
std::vector<Call> FakePlatform::Calls(const std::string& method) const {
  std::vector<Call> out;
  for (Call& c : Calls())
    if (c.method == method) out.push_back(std::move(c));
  return out;
}

std::vector<bool> FakePlatform::LedChanges() const {
  std::vector<bool> out;
  // Any recorded text other than exactly "power_led: true" counts as false.
  for (const Call& c : Calls("ChangePowerLed")) out.push_back(c.request == "power_led: true");
  return out;
}

std::vector<platform::ShutdownRequest::Action> FakePlatform::ShutdownActions() const {
  std::vector<platform::ShutdownRequest::Action> out;
  for (const Call& c : Calls("Shutdown")) {
    platform::ShutdownRequest request;
    // Parses the recorded text form back; if it cannot be parsed, the action stays at its default.
    google::protobuf::TextFormat::ParseFromString(c.request, &request);
    out.push_back(request.action());
  }
  return out;
}

int FakePlatform::CancelledCalls(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->cancelled.find(method);
  return it == state_->cancelled.end() ? 0 : it->second;
}

int FakePlatform::ConnectionsOpened() const {
  std::lock_guard lock(state_->mu);
  return state_->opened;
}

int FakePlatform::ConnectionsOpen() const {
  std::lock_guard lock(state_->mu);
  // Polls each duplicate without waiting. One whose peer has hung up or errored is closed and
  // dropped, so the count can only fall and a closed connection is never counted again.
  std::erase_if(state_->watched, [](int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    ::close(fd);
    return true;
  });
  return static_cast<int>(state_->watched.size());
}

}  // namespace lumora::fakeplatform
