// ClientFlood: many clients of the service at once, from one thread: each holds a connection,
// sends what its script says, and connects again at once when the service cuts it.
//
// Thread-safety: made and destroyed by one thread; reconnects() may be read from any.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace lumora::hostile {

struct FloodScript {
  std::string first;  // sent on each new connection, as soon as it is up
  std::string again;  // sent whenever the service has sent something (empty: nothing)
  std::string drip;   // sent on every connection twice a second (empty: nothing)
};

class ClientFlood {
 public:
  ClientFlood(int port, int count, FloodScript script);
  ~ClientFlood();
  ClientFlood(const ClientFlood&) = delete;
  ClientFlood& operator=(const ClientFlood&) = delete;

  // Connections the service has cut.
  int reconnects() const { return reconnects_; }

 private:
  int Connect();
  void Run();

  const int port_;
  const FloodScript script_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

}  // namespace lumora::hostile
