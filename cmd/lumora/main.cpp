// The lumora service: starts with its fixed settings and serves until it is killed.
#include <malloc.h>

#include <cstdlib>

#include "cmd/lumora/app.h"

int main() {
  // glibc's allocator gives a thread that allocates while the others hold their arenas an arena
  // of its own, up to eight per CPU, and each arena keeps what was freed into it. A request runs
  // on a thread of its own, so 64 requests at once spread over as many arenas. Four arenas keep
  // the peak of 64 connections on the task list and the LED state 7-10 MB lower (42-47 MB ->
  // 35-37 MB), as low as two did; fewer make more threads wait for an arena's lock.
  // MALLOC_ARENA_MAX in the environment still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
  return lumora::app::Run(lumora::app::DefaultOptions());
}
