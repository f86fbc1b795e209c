// The connection session, the listener and the threads that serve them. The only translation
// unit that includes Beast: its compile is slow.
#include "internal/pkg/http/http_server.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <functional>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "internal/pkg/context.h"
#include "internal/pkg/http/connection_limit.h"
#include "internal/pkg/http/hangup_watch.h"
#include "internal/pkg/http/reply_writer.h"
#include "internal/pkg/http/request_framing.h"
#include "internal/pkg/http/serving_threads.h"
#include "internal/pkg/http/wait_slots.h"
#include "internal/pkg/log_output.h"
#include "internal/pkg/mutex.h"

namespace lumora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// A connection's executor, named by its type rather than behind asio's type-erased one, whose
// copies and look-ups cost a few per cent of a quick request.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Watchdog = asio::steady_timer::rebind_executor<Strand>::other;
using Clock = std::chrono::steady_clock;

namespace {

// How long an error reply may take to go out, and how long the rest of a refused request is
// read and dropped before closing, so that the peer sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

FramingHead FramingOf(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& req = parser.get();
  FramingHead head;
  head.version = req.version();
  head.host_lines = req.count(bhttp::field::host);
  head.content_length_lines = req.count(bhttp::field::content_length);
  head.transfer_encoding_lines = req.count(bhttp::field::transfer_encoding);
  if (head.transfer_encoding_lines > 0)
    head.transfer_encoding = req[bhttp::field::transfer_encoding];
  return head;
}

bool IsParseError(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category();
}

class Session;

// How long a shard's own thread keeps looking for its loop's next piece of work once it has
// run out of it, before it goes to sleep until some comes. A client that sends its next request as
// soon as it has the reply (a page loading its files, one after another) then finds the thread
// awake instead of waiting for the system to wake it. Measured with a static file at 1
// connection on this 8-CPU machine, against the reference service in the same runs: 24.5k
// requests a second without the look (1.95x), 26.2k with 10 us, 29.5k with 20 us, 35.8k with
// 30 us (3.58x), 32.7k with 50 us, 28.4k with 100 us. Under load the loop always has work; at
// idle nothing starts a look but a timer, which then costs the thread 30 us.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(30);

// Serves the loop until it is stopped, on the shard's own thread.
void ServeLooking(asio::io_context& ioc) {
  while (!ioc.stopped()) {
    for (auto until = Clock::now() + kLookBeforeSleep; Clock::now() < until;)
      if (ioc.poll() > 0) until = Clock::now() + kLookBeforeSleep;
    ioc.run_one();
  }
}

// One event loop of the server, with the connections it serves.
struct Shard {
  // Run by one thread, or by several while a request holds one of them (ServingThreads).
  asio::io_context ioc;
  // Connections served here.
  std::atomic<size_t> sessions{0};
  // The loop runs also while none of its connections has work.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // A release of the lines gathered while serving is due at the end of this turn of the loop.
  std::atomic<bool> release_due{false};

  // The log lines of requests served on the loop's thread are gathered and written once per
  // turn of the loop (Gathering): under load, one write for all the requests of a turn.
  // Called after a request has been served; the release runs once the loop has run the work
  // that was ready, on whichever of its threads comes first.
  void ReleaseAtEndOfTurn() {
    if (release_due.exchange(true)) return;
    asio::defer(ioc, [this] {
      release_due = false;
      ReleaseGathered();
    });
  }
};

// The shards: one for every CPU the process may use, or `wanted`.
std::vector<std::unique_ptr<Shard>> MakeShards(int wanted) {
  size_t n = wanted > 0 ? static_cast<size_t>(wanted) : 0;
  if (n == 0) {
    cpu_set_t set;
    n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  std::vector<std::unique_ptr<Shard>> shards;
  for (size_t i = 0; i < std::max<size_t>(1, n); ++i) shards.push_back(std::make_unique<Shard>());
  return shards;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Router& r, ServerOptions o)
      : router(r),
        options(o),
        shards(MakeShards(o.io_threads)),
        threads({.shards = shards.size(),
                 .serve = [this](size_t shard) { ServeLooking(shards[shard]->ioc); },
                 .serve_once =
                     [this](size_t shard, std::chrono::milliseconds wait) {
                       shards[shard]->ioc.run_one_for(wait);
                     },
                 .wake = [this](size_t shard) { asio::post(shards[shard]->ioc, [] {}); },
                 .done = [this] { return stopped.load(); }},
                o.idle_thread_time) {
    auto [context, cancel] = Context::Background().WithCancel();
    root = std::move(context);
    cancel_all = std::move(cancel);
  }

  ~Impl() { Stop(); }

  void Accept();
  size_t NextShard() const;
  void Stop() {
    stopped = true;
    // Requests in flight are cancelled, so that their handlers end soon; Serve returns once they
    // have.
    cancel_all.Cancel();
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
    for (auto& shard : shards) shard->ioc.stop();
    threads.Stop();
  }

  // Runs the request's chain, set up by Router::Route; a fault that escapes it still gets an
  // answer.
  void Dispatch(RequestContext& c) const {
    try {
      c.Next();
    } catch (...) {
      if (!c.written()) c.Status(500);
    }
  }

  // Takes a new connection into the table; at the cap another one gives way for it (is closed).
  // False when every connection is being served: the new one is not taken.
  bool Admit(const std::shared_ptr<Session>& session) LUMORA_EXCLUDES(connections_mu);
  // Closes the connection that gives way first, if any.
  void ShedOne() LUMORA_EXCLUDES(connections_mu);
  // Takes a closing connection out of the table.
  void Forget(Session& session) LUMORA_EXCLUDES(connections_mu);
  // Takes the connection that gives way first out of the table. Every session looked at is kept
  // in alive, to be released once the lock is.
  std::shared_ptr<Session> TakeGivingWay(std::vector<std::shared_ptr<Session>>& alive)
      LUMORA_REQUIRES(connections_mu);

  const Router& router;
  ServerOptions options;
  size_t max_connections = 0;
  // The connections open now. Declared before the shards: sessions still queued there when
  // they are destroyed leave the table in their destructors.
  Mutex connections_mu;
  std::list<std::weak_ptr<Session>> connections LUMORA_GUARDED_BY(connections_mu);
  std::vector<std::unique_ptr<Shard>> shards;
  // On the first shard.
  tcp::acceptor acceptor{shards.front()->ioc};
  asio::steady_timer retry{shards.front()->ioc};
  HangupWatch hangups{shards.front()->ioc};
  // Set when serving starts. Declared after the shards: the requests still in line when it is
  // destroyed hold their connections, which need their shards.
  std::unique_ptr<WaitSlots> waits;
  std::atomic<bool> stopped{false};
  // Every request's context is made from root; Stop cancels them all at once.
  Context root;
  Canceller cancel_all;
  // Declared last: destroyed first, once its threads have left the shards.
  ServingThreads threads;
};

namespace {

// Gives a wait slot back when the request that took it is done.
struct SlotTaken {
  WaitSlots& slots;
  ~SlotTaken() { slots.Release(); }
};

// A connection's read buffer holds what has been read but not yet parsed. Parsed body bytes
// leave it, so it only grows while one element of the request (the header block, a chunk's
// size line with its extensions, the trailer block) is incomplete; this bound (or the header
// limit, when that is larger) keeps a client that never ends one from filling memory.
constexpr size_t kReadBufferLimit = 64 * 1024;

// One connection. Its reads, writes and state are touched only on its own strand.
//
// The life of a request:
//   WaitForNext / ReadRequest   read the head under the header deadline, then the body under
//                               the read deadline; the connection may give way meanwhile
//   OnRequest                   the request is whole: it is served right here, on the thread
//                               that read it (Serve); one that may wait takes a wait slot, or
//                               waits in line for one and is served when it is handed one
//                               (ServeWaiting): it makes sure another thread is free for the
//                               other connections, and runs under a cancellable context that a
//                               client who leaves cancels
//   Write                       then WaitForNext, or Close
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, HttpServer::Impl& server, size_t shard)
      : socket_(std::move(socket)),
        server_(server),
        shard_(shard),
        buffer_(std::max(kReadBufferLimit, server.options.header_limit)) {
    beast::error_code ec;
    auto address = socket_.remote_endpoint(ec).address();
    if (!ec) {
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      remote_ = address.to_string();
    }
  }

  ~Session() {
    server_.Forget(*this);
    --server_.shards[shard_]->sessions;
  }

  void Start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
  }

  ConnectionState state() const {
    return {phase_.load(), std::chrono::steady_clock::time_point(
                               std::chrono::steady_clock::duration(since_.load()))};
  }
  // Its place in the connection table while it is there; guarded by the table's lock, the
  // server's connections_mu (not marked: the analysis cannot tell that the server a session
  // names is the one whose lock is held).
  std::optional<std::list<std::weak_ptr<Session>>::iterator> table_position;

  // Another client needs this connection's place.
  void GiveWay() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  const ServerOptions& options() const { return server_.options; }

  // A kept-alive connection waits for the first byte of its next request under the idle
  // deadline; the request itself then has the read deadline.
  void WaitForNext() {
    if (buffer_.size() > 0) return ReadRequest();
    SetPhase(ConnectionPhase::kIdle);
    SetDeadline(std::chrono::steady_clock::now() + options().idle_timeout);
    socket_.async_read_some(buffer_.prepare(1024),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadRequest();
                            });
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().header_limit));
    parser_->body_limit(options().body_limit);
    parser_->on_chunk_header(on_chunk_header_);
    // The header block has a shorter deadline than the whole request: a client that holds a
    // connection without ever finishing its request's head is cut soon.
    request_start_ = std::chrono::steady_clock::now();
    SetPhase(ConnectionPhase::kReading, request_start_);
    SetDeadline(request_start_ + std::min(options().header_timeout, options().read_timeout));
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnHeader(ec, n); });
  }

  void OnHeader(beast::error_code ec, size_t header_size) {
    if (ec) return ReadFailed(ec);
    SetDeadline(request_start_ + options().read_timeout);
    head_left_ = options().header_limit - std::min(header_size, options().header_limit);
    header_lines_ =
        static_cast<size_t>(std::distance(parser_->get().begin(), parser_->get().end()));
    if (!FramingFault(FramingOf(*parser_)).empty()) return Refuse("400 Bad Request");
    arrival_ = std::chrono::steady_clock::now();
    if (parser_->is_done()) return OnRequest();
    const auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->ReadFailed(ec);
                        if (!self->TrailerFits())
                          return self->ReadFailed(bhttp::error::header_limit);
                        self->OnRequest();
                      });
  }

  // Chunk extensions and trailer lines are head, not body: together with the header block they
  // stay within the header limit, however many chunks carry them.
  void OnChunkHeader(std::string_view extensions, beast::error_code& ec) {
    if (extensions.size() > head_left_) {
      ec = bhttp::error::header_limit;
      return;
    }
    head_left_ -= extensions.size();
  }

  // The trailer lines are the request's fields after those of its header block.
  bool TrailerFits() const {
    const auto& req = parser_->get();
    size_t size = 0, line = 0;
    for (const auto& f : req)
      if (line++ >= header_lines_) size += f.name_string().size() + f.value().size() + 4;
    return size <= head_left_;
  }

  struct ReplyShape {
    unsigned version;
    bool keep_alive;
    bool head;
  };

  void OnRequest() {
    SetDeadline(Clock::time_point::max());
    SetPhase(ConnectionPhase::kServing, arrival_);
    auto req = parser_->release();
    parser_.reset();
    const ReplyShape shape{req.version(), req.keep_alive(), req.method() == bhttp::verb::head};
    Headers headers;
    for (const auto& f : req) headers.Add(std::string(f.name_string()), std::string(f.value()));
    RequestContext local(std::string(req.method_string()), std::string(req.target()),
                         std::move(headers), std::move(req.body()), remote_);
    local.SetArrival(arrival_);
    // A route that cannot even be matched (out of memory) is answered as a failure.
    bool quick = true;
    try {
      quick = server_.router.Route(local);
    } catch (...) {
      local.SetChain({});
      local.Status(500);
    }
    if (quick) {
      {
        const Gathering gathering;
        server_.Dispatch(local);
      }
      server_.shards[shard_]->ReleaseAtEndOfTurn();
      return Answer(local, shape);
    }
    // The handler may wait, and so needs one of the slots of requests that wait. While every
    // slot is taken, it waits in line holding nothing but this connection.
    if (server_.waits->TryTake()) return ServeWaiting(local, shape);
    server_.waits->Queue([self = shared_from_this(),
                          pending = std::make_shared<RequestContext>(std::move(local)), shape] {
      asio::post(self->socket_.get_executor(),
                 [self, pending, shape] { self->ServeWaiting(*pending, shape); });
    });
  }

  // Written at once when the socket takes it (asio tries the write before it waits), so the
  // work left for after the reply runs while the reply is on its way.
  void Answer(RequestContext& local, ReplyShape shape) {
    Write(BuildReply(local, shape.version, shape.keep_alive, shape.head));
    local.RunAfterReply();
  }

  // Serves a request whose handler may wait, with a wait slot taken for it: another thread
  // serves this shard meanwhile, and the request's context is cancelled when its client leaves
  // (then nobody waits for the reply). The work left for after the reply still runs under the
  // held thread; then the slot goes back, to the next request in line.
  void ServeWaiting(RequestContext& local, ReplyShape shape) {
    const SlotTaken slot{*server_.waits};
    const auto held = server_.threads.Hold(shard_, Alone());
    if (!held) return Refuse("503 Service Unavailable");
    auto [context, cancel] = server_.root.WithCancel();
    local.SetContext(std::move(context));
    HangupWatch::Ticket watch(server_.hangups, socket_.native_handle(), watched_,
                              std::move(cancel));
    server_.Dispatch(local);
    if (watch.Leave()) {
      local.RunAfterReply();
      return Close();
    }
    Answer(local, shape);
  }

  // Whether this connection is all its shard serves: the first shard also accepts connections
  // and watches for clients that leave.
  bool Alone() const { return shard_ != 0 && server_.shards[shard_]->sessions == 1; }

  void Write(Reply reply) {
    reply_ = std::move(reply);
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(reply_.head),
                                                       asio::buffer(reply_.content())};
    asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
      const bool close = self->reply_.close;
      self->reply_ = {};
      if (ec || close) return self->Close();
      self->WaitForNext();
    });
  }

  void ReadFailed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      return Refuse("431 Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return Refuse("413 Request Entity Too Large");
    if (IsParseError(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      return Refuse("400 Bad Request");
    // End of stream, a deadline, a reset: nothing to answer.
    Close();
  }

  // Answers a request that will not be served, then closes the connection.
  void Refuse(std::string_view status) {
    parser_.reset();
    SetPhase(ConnectionPhase::kIdle);
    auto text = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, status));
    SetDeadline(std::chrono::steady_clock::now() + kLingerTime);
    asio::async_write(socket_, asio::buffer(*text),
                      [self = shared_from_this(), text](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        beast::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->Drain();
                      });
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    server_.Forget(*this);
    deadline_ = Clock::time_point::max();
    watchdog_.cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // The connection's deadline is watched by one timer, which is moved only when the deadline
  // comes sooner than the timer is set for. A later deadline (the body's after the header's, the
  // idle one after a reply) is only recorded, and a timer that fires early is set again for
  // what is due then. Per-operation timeouts armed and cancelled a timer for every read, and each
  // cancelled wait ran through the strand: a twentieth of a small request's work.
  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < armed_) Arm(deadline);
  }

  void Arm(Clock::time_point at) {
    armed_ = at;
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (const auto self = weak.lock()) self->OnWatchdog();
    });
  }

  // Time is up: whatever the connection waits for ends with the connection.
  void OnWatchdog() {
    armed_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return Arm(deadline_);
    Close();
  }

  void SetPhase(ConnectionPhase phase,
                std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now()) {
    phase_ = phase;
    since_ = since.time_since_epoch().count();
  }

  Socket socket_;
  Watchdog watchdog_{socket_.get_executor()};
  Clock::time_point deadline_ = Clock::time_point::max(), armed_ = Clock::time_point::max();
  HttpServer::Impl& server_;
  const size_t shard_;
  // Read by the connection table from the acceptor's thread.
  std::atomic<ConnectionPhase> phase_{ConnectionPhase::kReading};
  std::atomic<std::chrono::steady_clock::rep> since_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::chrono::steady_clock::time_point request_start_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // What the header limit leaves of the request's head, and how many fields its header block had.
  size_t head_left_ = 0;
  size_t header_lines_ = 0;
  // The parser keeps a reference to it: it lives as long as the session.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_ =
      [this](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        OnChunkHeader(std::string_view(extensions.data(), extensions.size()), ec);
      };
  std::chrono::steady_clock::time_point arrival_;
  // Whether the socket has joined the hangup watch's set.
  bool watched_ = false;
  Reply reply_;
  std::string remote_;
};

}  // namespace

// The shard with the fewest connections, the first shard's own work counted as one: a
// connection that has its shard to itself needs no other thread while it waits.
size_t HttpServer::Impl::NextShard() const {
  size_t best = 0, least = shards[0]->sessions + 1;
  for (size_t i = 1; i < shards.size(); ++i)
    if (const size_t n = shards[i]->sessions; n < least) {
      best = i;
      least = n;
    }
  return best;
}

void HttpServer::Impl::Accept() {
  // A strand of its own for every connection: while a request holds a shard's thread, another
  // one serves the shard beside it.
  const size_t shard = NextShard();
  acceptor.async_accept(asio::make_strand(shards[shard]->ioc),
                        [this, shard](beast::error_code ec, Socket socket) {
                          if (ec == asio::error::operation_aborted || stopped) return;
                          if (ec) {
                            // Out of descriptors (the service's own files took more than their
                            // share): a connection gives way. Either way, try again shortly instead
                            // of spinning.
                            if (ec == asio::error::no_descriptors) ShedOne();
                            retry.expires_after(std::chrono::milliseconds(50));
                            retry.async_wait([this](beast::error_code e) {
                              if (!e) Accept();
                            });
                            return;
                          }
                          beast::error_code ignored;
                          socket.set_option(tcp::no_delay(true), ignored);
                          ++shards[shard]->sessions;
                          auto session = std::make_shared<Session>(std::move(socket), *this, shard);
                          // A request alone on the shard may be holding its only thread.
                          threads.Ensure(shard);
                          if (Admit(session)) session->Start();
                          Accept();
                        });
}

std::shared_ptr<Session> HttpServer::Impl::TakeGivingWay(
    std::vector<std::shared_ptr<Session>>& alive) {
  auto victim = connections.end();
  ConnectionState victim_state{ConnectionPhase::kServing, {}};
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    auto candidate = it->lock();
    if (!candidate) continue;
    const ConnectionState state = candidate->state();
    if (GivesWayBefore(state, victim_state)) {
      victim = it;
      victim_state = state;
    }
    alive.push_back(std::move(candidate));
  }
  if (victim == connections.end()) return nullptr;
  auto session = victim->lock();
  session->table_position.reset();
  connections.erase(victim);
  return session;
}

bool HttpServer::Impl::Admit(const std::shared_ptr<Session>& session) {
  // Released after the lock: a session whose last owner is this list leaves the table itself.
  std::vector<std::shared_ptr<Session>> alive;
  std::shared_ptr<Session> victim;
  {
    MutexLock lock(connections_mu);
    if (connections.size() >= max_connections && !(victim = TakeGivingWay(alive))) return false;
    session->table_position = connections.insert(connections.end(), session);
  }
  if (victim) victim->GiveWay();
  return true;
}

void HttpServer::Impl::ShedOne() {
  std::vector<std::shared_ptr<Session>> alive;
  std::shared_ptr<Session> victim;
  {
    MutexLock lock(connections_mu);
    victim = TakeGivingWay(alive);
  }
  if (victim) victim->GiveWay();
}

void HttpServer::Impl::Forget(Session& session) {
  MutexLock lock(connections_mu);
  if (!session.table_position) return;
  connections.erase(*session.table_position);
  session.table_position.reset();
}

HttpServer::HttpServer(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

HttpServer::~HttpServer() = default;

Error HttpServer::Listen(std::string_view address) {
  const auto fail = [&](std::string_view step, const std::string& cause) {
    return Wrap(
        fmt::format("listen tcp {}: {}", address, step.empty() ? "" : std::string(step) + ": "),
        Error(cause));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("", "missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, perr] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return fail("", "invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where there is no IPv6.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else if (auto ip = asio::ip::make_address(std::string(host), ec); !ec) {
    candidates.emplace_back(ip, port);
  } else {
    tcp::resolver resolver(impl_->shards.front()->ioc);
    auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
    if (ec) return fail("lookup", ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }

  auto& acceptor = impl_->acceptor;
  Error last;
  for (const auto& ep : candidates) {
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = fail("socket", ec.message());
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      const beast::error_code bind_error = ec;
      last = fail("bind", ec.message());
      acceptor.close(ec);
      // For all interfaces IPv4 alone is tried only where IPv6 is missing, not for a port in use.
      if (bind_error == asio::error::address_in_use) break;
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = fail("listen", ec.message());
      acceptor.close(ec);
      continue;
    }
    return {};
  }
  return last;
}

int HttpServer::port() const {
  beast::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Error HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return Error("serve: the server is not listening");
  const uint64_t limit = DescriptorLimit();
  impl_->max_connections =
      impl_->options.max_connections > 0 ? impl_->options.max_connections : ConnectionCap(limit);
  impl_->waits = std::make_unique<WaitSlots>(
      impl_->options.max_waiting > 0 ? impl_->options.max_waiting : WaitCap(limit));
  impl_->Accept();
  if (!impl_->threads.Serve()) {
    impl_->Stop();
    return Error("serve: cannot start a thread to serve with");
  }
  return {};
}

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace lumora::http
