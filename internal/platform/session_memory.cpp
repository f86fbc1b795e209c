#include "internal/platform/session_memory.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace lumora::platform {

namespace {

// Every allocation follows its head, which keeps its size and where it came from, and keeps
// what follows aligned as malloc's is.
struct alignas(16) Head {
  size_t size;
  bool heap;
};

constexpr size_t kAlign = alignof(Head);

constexpr size_t Rounded(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The thread's block, between its sessions.
struct Spare {
  void* block = nullptr;
  ~Spare() { std::free(block); }
};
thread_local Spare spare;

Head* HeadOf(void* p) { return static_cast<Head*>(p) - 1; }

}  // namespace

struct alignas(16) SessionMemory::Chunk {
  Chunk* next;
  size_t size;  // with this head
};

// Under AddressSanitizer the parts of a block that hold no allocation are poisoned, so that a use
// of memory the session has given back is reported as it would be on the heap.

SessionMemory::~SessionMemory() {
  for (Chunk* c = chunks_; c;) {
    Chunk* next = c->next;
    ASAN_UNPOISON_MEMORY_REGION(c, c->size);
    if (c->size == kBlock && !spare.block) {
      spare.block = c;
    } else {
      std::free(c);
    }
    c = next;
  }
}

void* SessionMemory::Allocate(size_t size) {
  if (size > SIZE_MAX / 2) return nullptr;
  const size_t need = sizeof(Head) + Rounded(size);
  if (static_cast<size_t>(end_ - top_) < need) {
    const size_t chunk = std::max(kBlock, sizeof(Chunk) + need);
    if (taken_ + chunk > kLimit) {
      auto* h = static_cast<Head*>(std::malloc(sizeof(Head) + size));
      if (!h) return nullptr;
      *h = {size, true};
      return h + 1;
    }
    void* block = nullptr;
    if (chunk == kBlock) block = std::exchange(spare.block, nullptr);
    if (!block) block = std::malloc(chunk);
    if (!block) return nullptr;
    auto* c = static_cast<Chunk*>(block);
    *c = {chunks_, chunk};
    chunks_ = c;
    taken_ += chunk;
    top_ = reinterpret_cast<char*>(c + 1);
    end_ = reinterpret_cast<char*>(c) + chunk;
    ASAN_POISON_MEMORY_REGION(top_, end_ - top_);
  }
  ASAN_UNPOISON_MEMORY_REGION(top_, need);
  auto* h = reinterpret_cast<Head*>(top_);
  *h = {size, false};
  top_ += need;
  return h + 1;
}

void SessionMemory::Release(void* p) {
  if (!p) return;
  Head* h = HeadOf(p);
  if (h->heap) return std::free(h);
  const bool latest = static_cast<char*>(p) + Rounded(h->size) == top_;
  ASAN_POISON_MEMORY_REGION(p, Rounded(h->size));
  // Only the latest allocation can be taken back; the rest goes with the session.
  if (latest) {
    top_ = reinterpret_cast<char*>(h);
    ASAN_POISON_MEMORY_REGION(h, sizeof(Head));
  }
}

void* SessionMemory::Resize(void* p, size_t size) {
  if (!p) return Allocate(size);
  Head* h = HeadOf(p);
  if (h->heap) {
    if (size > SIZE_MAX / 2) return nullptr;
    auto* n = static_cast<Head*>(std::realloc(h, sizeof(Head) + size));
    if (!n) return nullptr;
    n->size = size;
    return n + 1;
  }
  if (size <= h->size) return p;
  // The latest allocation grows where it is, when its chunk has the room.
  char* end = static_cast<char*>(p) + Rounded(h->size);
  if (end == top_ && Rounded(size) - Rounded(h->size) <= static_cast<size_t>(end_ - top_)) {
    ASAN_UNPOISON_MEMORY_REGION(end, Rounded(size) - Rounded(h->size));
    top_ = static_cast<char*>(p) + Rounded(size);
    h->size = size;
    return p;
  }
  void* q = Allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, h->size);
  Release(p);
  return q;
}

void* SessionMemory::Malloc(size_t size, void* memory) {
  return static_cast<SessionMemory*>(memory)->Allocate(size);
}

void SessionMemory::Free(void* p, void* memory) { static_cast<SessionMemory*>(memory)->Release(p); }

void* SessionMemory::Calloc(size_t count, size_t size, void* memory) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = Malloc(count * size, memory);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* SessionMemory::Realloc(void* p, size_t size, void* memory) {
  return static_cast<SessionMemory*>(memory)->Resize(p, size);
}

}  // namespace lumora::platform
