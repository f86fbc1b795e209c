// Many more slow clients than the service has descriptors for, reconnecting as soon as they are
// cut: a normal client is still served at once. The service runs in a child process whose
// descriptor limit is small, so that the clients' own sockets do not count against it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "tests/hostile/client_flood.h"
#include "tests/hostile/service.h"
#include "tests/support/http_client.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kDescriptors = 256;

TEST(DescriptorFlood, ANormalClientIsServedWhileSlowClientsHoldMoreThanTheLimit) {
#ifdef LUMORA_UNDEFINED_SANITIZER
  GTEST_SKIP() << "the sanitizer's dynamic type check needs a descriptor, and this test takes "
                  "them all (CMakeLists.txt)";
#endif
  hostile::ServiceInChild service(kDescriptors);
  ASSERT_GT(service.port(), 0);
  EXPECT_EQ(service.raised_limit(), static_cast<long>(kDescriptors))
      << "the soft limit was not raised to the hard one";
  {
    // Clients that send the start of a request and then a header line now and then, never
    // ending it.
    hostile::ClientFlood flood(service.port(), 300,
                               {.first = "GET / HTTP/1.1\r\nHost: x\r\n", .drip = "X-Slow: 1\r\n"});
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto start = std::chrono::steady_clock::now();
      testsupport::HttpClient client(service.port(), 5s);
      auto reply = client.Get("/static/css/style.css");
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
      // A few milliseconds on an idle machine; without room made for it, seconds.
      EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(flood.reconnects(), 0) << "no slow client was cut to make room";
  }
}

}  // namespace
}  // namespace lumora
