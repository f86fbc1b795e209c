// A gateway named by a host whose name server never answers: every open fails at its bound,
// and however many opens there are, the lookups they wait for stay one at a time.
//
// The test gives its process a mount namespace of its own, in which /etc/resolv.conf names a
// loopback address where a UDP socket takes the queries and answers none; it is skipped where
// the process may not do that (it needs root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/gateway.h"
#include "tools/fake-platform/test_pki.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

long ThreadsOfThisProcess() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::distance(begin(tasks), end(tasks));
}

// Files bound over system files for as long as it lives, in this process's mount namespace.
class BoundFiles {
 public:
  ~BoundFiles() {
    for (const std::string& target : targets_) ::umount2(target.c_str(), MNT_DETACH);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Puts a file holding text over target; false when that cannot be done.
  bool Put(const std::string& target, const std::string& text) {
    if (dir_.empty()) {
      char dir[] = "/tmp/lumora-silent-dns-XXXXXX";
      if (!::mkdtemp(dir)) return false;
      dir_ = dir;
    }
    const std::string source = dir_ + "/" + std::filesystem::path(target).filename().string();
    if (fakeplatform::WriteTextFile(source, text) ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
    targets_.push_back(target);
    return true;
  }

 private:
  std::string dir_;
  std::vector<std::string> targets_;
};

TEST(SilentNameServerTest, OpensFailAtTheirBoundAndShareOneLookup) {
  // What is bound over the system's files stays in this process.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  const char* const kServer = "127.0.53.53";
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  ASSERT_EQ(::inet_pton(AF_INET, kServer, &address.sin_addr), 1);
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(server);
    GTEST_SKIP() << "cannot take port 53: " << std::strerror(errno);
  }
  {
    BoundFiles files;
    // One try of five seconds: a lookup outlives all the opens below.
    ASSERT_TRUE(files.Put("/etc/resolv.conf", std::string("nameserver ") + kServer +
                                                  "\noptions timeout:5 attempts:1\n"));
    ASSERT_TRUE(files.Put("/etc/nsswitch.conf", "hosts: files dns\n"));

    platform::GatewayOptions options;
    options.address = "dns:///gateway.invalid:50051";
    options.connect_timeout = 20ms;
    const std::string timed_out =
        "timed out connecting to platform gateway " + options.address + " after 20ms";
    constexpr int kWorkers = 10, kOpensEach = 50;
    const long threads_before = ThreadsOfThisProcess();
    std::atomic<int> opens{0};
    std::vector<std::string> failures[kWorkers];
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < kOpensEach; ++i) {
          auto gw = platform::NewAPIGateway(Context::Background(), options);
          failures[w].push_back(gw.ok() ? "opened" : gw.error().message());
          ++opens;
        }
      });
    }
    // Besides the workers, counted while the opens run and once they are done, when their
    // lookup still waits for an answer.
    long most_threads = 0;
    while (opens < kWorkers * kOpensEach) {
      most_threads = std::max(most_threads, ThreadsOfThisProcess() - kWorkers);
      std::this_thread::sleep_for(5ms);
    }
    for (auto& worker : workers) worker.join();
    most_threads = std::max(most_threads, ThreadsOfThisProcess());
    for (const auto& each : failures) {
      ASSERT_EQ(each.size(), static_cast<size_t>(kOpensEach));
      for (const std::string& failure : each) ASSERT_EQ(failure, timed_out);
    }
    EXPECT_LE(most_threads, threads_before + 1) << "more than one lookup at a time";
  }
  ::close(server);
}

}  // namespace
}  // namespace lumora
