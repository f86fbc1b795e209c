/*
 * Checks that Resolve reads each kind of target as gRPC does, comparing the addresses it yields,
 * rendered as text, and the authority it names against a table. It then looks up a real name and
 * checks that a context cancelled beforehand makes the same lookup fail. Each table case gets its
 * own Waiter with a ten-second deadline.
 */
#include "internal/platform/target.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace lumora::platform {
namespace {

using std::chrono::seconds;

// An address as text: "1.2.3.4:5", "[::1]:5" or "unix:PATH".
std::string Text(const SocketAddress& a) {
  // INET6_ADDRSTRLEN is long enough for an IPv4 or an IPv6 address's text, so one buffer serves
  // both families.
  char host[INET6_ADDRSTRLEN] = {};
  switch (a.storage.ss_family) {
    case AF_INET: {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
      inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
      // The port is kept in network byte order; ntohs turns it back into the number that is
      // written.
      return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    case AF_INET6: {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
      inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    case AF_UNIX:
      return std::string("unix:") + reinterpret_cast<const sockaddr_un*>(&a.storage)->sun_path;
  }
  // Any other family renders as "?", which matches no expected text, so such an address fails the
  // comparison.
  return "?";
}

TEST(ResolveTest, TargetsAsGrpcReadsThem) {
  struct Case {
    const char* target;
    std::vector<std::string> addresses;  // empty: the target cannot be used
    const char* authority;
  };
  const Case cases[] = {
      {"127.0.0.1:50051", {"127.0.0.1:50051"}, "127.0.0.1:50051"},
      {"[::1]:7", {"[::1]:7"}, "[::1]:7"},
      {"unix:/run/gw.sock", {"unix:/run/gw.sock"}, "localhost"},
      {"unix:relative.sock", {"unix:relative.sock"}, "localhost"},
      {"unix:///vsmapp/run/sys/vsm-apis.socket",
       {"unix:/vsmapp/run/sys/vsm-apis.socket"},
       "localhost"},
      {"unix://relative", {}, ""},
      {"unix:", {}, ""},
      {"ipv4:10.0.0.1:1,10.0.0.2:2", {"10.0.0.1:1", "10.0.0.2:2"}, "10.0.0.1:1"},
      {"ipv6:[::1]:3", {"[::1]:3"}, "[::1]:3"},
      {"ipv4:gateway:1", {}, ""},
      {"ipv4:", {}, ""},
      {"dns:///127.0.0.1:80", {"127.0.0.1:80"}, "127.0.0.1:80"},
      {"dns://8.8.8.8/127.0.0.1:80", {"127.0.0.1:80"}, "127.0.0.1:80"},
      {"dns:127.0.0.1:80", {"127.0.0.1:80"}, "127.0.0.1:80"},
      // Without a port, gRPC's default one.
      {"127.0.0.1", {"127.0.0.1:443"}, "127.0.0.1"},
      {"[::1]", {"[::1]:443"}, "[::1]"},
      {"127.0.0.1:", {}, ""},
      {"[::1", {}, ""},
      {"", {}, ""},
  };
  const Context background = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Waiter waiter(background, Context::Clock::now() + seconds(10));
    const auto endpoint = Resolve(waiter, c.target);
    // For an unusable target, only the failure is checked; its message is not compared.
    if (c.addresses.empty()) {
      EXPECT_FALSE(endpoint.ok());
      continue;
    }
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message();
    std::vector<std::string> addresses;
    for (const auto& a : endpoint->addresses) addresses.push_back(Text(a));
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(endpoint->authority, c.authority);
  }
}

TEST(ResolveTest, NamesAreLookedUpUnlessTheOperationHasEnded) {
  const Context background = Context::Background();
  Waiter waiter(background, Context::Clock::now() + seconds(10));
  const auto local = Resolve(waiter, "localhost:8080");
  ASSERT_TRUE(local.ok()) << local.error().message();
  ASSERT_FALSE(local->addresses.empty());
  EXPECT_EQ(local->authority, "localhost:8080");
  // localhost may resolve to either loopback family or to both, so each address may be either one.
  for (const auto& a : local->addresses)
    EXPECT_TRUE(Text(a) == "127.0.0.1:8080" || Text(a) == "[::1]:8080") << Text(a);

  // The context is cancelled before Resolve starts, so the Waiter reports kCancelled when asked to
  // wait for the lookup, and Resolve returns an error.
  auto [cancelled, cancel] = Context::Background().WithCancel();
  cancel.Cancel();
  Waiter given_up(cancelled, Context::Clock::now() + seconds(10));
  EXPECT_FALSE(Resolve(given_up, "localhost:8080").ok());
}

}  // namespace
}  // namespace lumora::platform
