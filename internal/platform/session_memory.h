// SessionMemory: the memory of one HTTP/2 session, which lives for one gateway operation.
//
// A session makes some forty allocations in its short life (its state, a 16 kB frame buffer,
// its stream map, header tables, a buffer for every header sent or received), half of a platform
// request's; taken from the heap and given back one by one they cost several per cent of the
// request's processor time, the large ones most. Here they are cut from one block in turn and
// given back all at once when the session ends; a free only takes back the latest allocation.
// Each thread keeps its block for its next session. Past kLimit bytes, a session that keeps
// allocating (a platform that sends header after header) is served from the heap.
//
// The allocator's functions (for nghttp2_mem) take the SessionMemory as their user data.
//
// Thread-safety: belongs to the session's thread.
#pragma once

#include <cstddef>

namespace lumora::platform {

class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  // The session must have been deleted.
  ~SessionMemory();

  static void* Malloc(size_t size, void* memory);
  static void Free(void* p, void* memory);
  static void* Calloc(size_t count, size_t size, void* memory);
  static void* Realloc(void* p, size_t size, void* memory);

  static constexpr size_t kBlock = 32 * 1024;
  static constexpr size_t kLimit = 256 * 1024;

 private:
  struct Chunk;
  void* Allocate(size_t size);
  void Release(void* p);
  void* Resize(void* p, size_t size);

  Chunk* chunks_ = nullptr;  // the latest first
  char* top_ = nullptr;      // where the next allocation goes in the latest chunk
  char* end_ = nullptr;
  size_t taken_ = 0;  // the chunks' bytes
};

}  // namespace lumora::platform
