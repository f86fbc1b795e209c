#include "internal/pkg/http/connection_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace lumora::http {

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

uint64_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

namespace {

// What connections leave of the limit for everything else.
uint64_t Reserve(uint64_t descriptor_limit) { return std::max<uint64_t>(64, descriptor_limit / 4); }

}  // namespace

size_t ConnectionCap(uint64_t descriptor_limit) {
  const uint64_t reserve = Reserve(descriptor_limit);
  // Under a limit too small for the reserve, a handful of connections still get served.
  return static_cast<size_t>(descriptor_limit > reserve + 8 ? descriptor_limit - reserve : 8);
}

size_t WaitCap(uint64_t descriptor_limit) {
  // The other five eighths stay for the log files, the database, the event loops and the
  // threads that serve them.
  return static_cast<size_t>(std::max<uint64_t>(1, Reserve(descriptor_limit) / 8));
}

bool GivesWayBefore(const ConnectionState& a, const ConnectionState& b) {
  if (a.phase == ConnectionPhase::kServing) return false;
  if (b.phase == ConnectionPhase::kServing) return true;
  if (a.phase != b.phase) return a.phase == ConnectionPhase::kIdle;
  return a.since < b.since;
}

}  // namespace lumora::http
