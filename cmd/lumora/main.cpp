// The lumora service: starts with its fixed settings and serves until it is killed.
#include <malloc.h>

#include <cstdlib>

#include "cmd/lumora/app.h"

int main() {
  // glibc's allocator gives a thread that allocates while the others hold their arenas an arena
  // of its own, up to eight per CPU, and each arena keeps what was freed into it. A request that
  // may wait runs on a thread of its own, so 64 such requests at once spread over as many
  // arenas. Measured side by side with the reference service (64 connections on the task list,
  // the LED state and a static file, three rounds): four arenas peak at 30 MB instead of 52 MB,
  // for 7,300 task lists a second instead of 9,000 and the same LED rate (3,000). Two arenas
  // peaked as high as four; one made every thread wait for the one lock.
  // MALLOC_ARENA_MAX in the environment still decides when it is set.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
  return lumora::app::Run(lumora::app::DefaultOptions());
}
