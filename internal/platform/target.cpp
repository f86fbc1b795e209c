#include "internal/platform/target.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/pkg/mutex.h"

namespace lumora::platform {

namespace {

bool Consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

Error Unreadable(std::string_view target) {
  return Error("cannot read the gateway target " + std::string(target));
}

// One lookup, shared by the thread that runs it and the operations that wait for it: whichever
// lets go last frees it, so operations that give up leave the lookup to end on its own.
struct Lookup {
  std::string host, port;
  // Written when the lookup has ended, and never read: every operation that waits for the
  // lookup waits for it as for a socket.
  const int ended_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Set after status and found.
  std::atomic<bool> ended{false};
  int status = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found) freeaddrinfo(found);
    if (ended_fd >= 0) close(ended_fd);
  }
};

// The lookups under way, one for a host and port. An operation whose name is being looked up
// waits for that lookup instead of starting its own, and a lookup stays here until it ends,
// whether anyone still waits for it or not: a name server that never answers costs one thread
// for each name, not one for each open.
class Lookups {
 public:
  // Lives as long as the process: a lookup's thread may outlive everything else.
  static Lookups& Running() {
    static Lookups* const lookups = new Lookups;
    return *lookups;
  }

  // The lookup of host and port under way, started when there is none.
  Result<std::shared_ptr<Lookup>> Join(std::string_view host, std::string_view port)
      LUMORA_EXCLUDES(mutex_) {
    Key key{std::string(host), std::string(port)};
    MutexLock lock(mutex_);
    if (const auto running = under_way_.find(key); running != under_way_.end())
      return running->second;
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port;
    if (lookup->ended_fd < 0) return Error("cannot look up " + lookup->host + ": no eventfd");
    try {
      std::thread([this, lookup, key] { Run(*lookup, key); }).detach();
    } catch (const std::system_error&) {
      return Error("cannot look up " + lookup->host + ": no thread to do it on");
    }
    under_way_.emplace(std::move(key), lookup);
    return lookup;
  }

 private:
  using Key = std::pair<std::string, std::string>;

  // On the lookup's own thread.
  void Run(Lookup& lookup, const Key& key) LUMORA_EXCLUDES(mutex_) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    lookup.status = getaddrinfo(lookup.host.c_str(), lookup.port.c_str(), &hints, &lookup.found);
    {
      MutexLock lock(mutex_);
      under_way_.erase(key);
    }
    lookup.ended.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(lookup.ended_fd, &one, sizeof one);
  }

  Mutex mutex_;
  std::map<Key, std::shared_ptr<Lookup>> under_way_ LUMORA_GUARDED_BY(mutex_);
};

Result<Endpoint> LookUp(Waiter& waiter, std::string_view host, std::string_view port,
                        std::string authority) {
  auto joined = Lookups::Running().Join(host, port);
  if (!joined) return joined.error();
  const std::shared_ptr<Lookup> lookup = std::move(*joined);
  while (!lookup->ended.load(std::memory_order_acquire)) {
    if (waiter.Wait(lookup->ended_fd, POLLIN) != Woken::kReady)
      return Error("the lookup of " + lookup->host + " was given up");
  }
  if (lookup->status != 0)
    return Error("cannot look up " + lookup->host + ": " + gai_strerror(lookup->status));
  Endpoint endpoint;
  endpoint.authority = std::move(authority);
  for (const addrinfo* a = lookup->found; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.size = a->ai_addrlen;
    endpoint.addresses.push_back(address);
  }
  if (endpoint.addresses.empty()) return Error("no address for " + lookup->host);
  return endpoint;
}

// "host:port", "[v6]:port" or "host" (port 443) as host and port.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  port = "443";
  if (text.substr(0, 1) == "[") {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) return false;
      port = rest.substr(1);
    }
    return !host.empty();
  }
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    // More than one colon without brackets: a bare IPv6 address, on the default port.
    if (text.find(':') != colon) {
      host = text;
      return true;
    }
    port = text.substr(colon + 1);
    if (port.empty()) return false;
    text = text.substr(0, colon);
  }
  host = text;
  return !host.empty();
}

}  // namespace

Result<Endpoint> Resolve(Waiter& waiter, std::string_view target) {
  std::string_view rest = target;
  if (Consume(rest, "unix:")) {
    // unix://PATH names an absolute path, unix:PATH any path.
    if (Consume(rest, "//") && rest.substr(0, 1) != "/") return Unreadable(target);
    const auto address = UnixAddress(rest);
    if (!address) return Unreadable(target);
    return Endpoint{{*address}, "localhost"};
  }
  if (Consume(rest, "ipv4:") || Consume(rest, "ipv6:")) {
    Endpoint endpoint;
    while (!rest.empty()) {
      const std::string_view one = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), one.size() + 1));
      const auto address = LiteralAddress(one);
      if (!address) return Unreadable(target);
      if (endpoint.addresses.empty()) endpoint.authority = one;
      endpoint.addresses.push_back(*address);
    }
    if (endpoint.addresses.empty()) return Unreadable(target);
    return endpoint;
  }
  if (Consume(rest, "dns:") && Consume(rest, "//")) {
    // A DNS server of its own is not asked: the system's resolver is.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return Unreadable(target);
    rest.remove_prefix(slash + 1);
  }
  if (const auto literal = LiteralAddress(rest)) return Endpoint{{*literal}, std::string(rest)};
  std::string_view host, port;
  if (!SplitHostPort(rest, host, port)) return Unreadable(target);
  return LookUp(waiter, host, port, std::string(rest));
}

}  // namespace lumora::platform
