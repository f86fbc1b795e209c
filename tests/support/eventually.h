// Waiting, in a test, for what comes a little later from another thread or another process.
// Thread-safety: a plain function.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace lumora::testsupport {

// Polls cond until it holds, for at most limit; whether it came to hold.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lumora::testsupport
