#include "internal/platform/session_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumora::platform {
namespace {

struct Block {
  unsigned char* p;
  size_t size;
  unsigned char fill;
};

// Every allocation is aligned as malloc's, and none overlaps another: each keeps its own bytes.
void ExpectIntact(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.p) % alignof(std::max_align_t), 0u);
    for (size_t i = 0; i < b.size; ++i)
      if (b.p[i] != b.fill) return ADD_FAILURE() << "block of " << b.size << " overwritten";
  }
}

TEST(SessionMemoryTest, BlocksKeepTheirBytesWithinTheBlockAndPastTheLimit) {
  SessionMemory memory;
  std::vector<Block> blocks;
  size_t total = 0;
  // Small and large, past the first block and then past the limit, with frees of the latest
  // allocation (which are taken back) and of earlier ones (which are not) between them.
  for (int i = 0; total < 2 * SessionMemory::kLimit; ++i) {
    const size_t size = i % 7 == 0 ? 16 * 1024 + 9 : static_cast<size_t>(1 + (i * 37) % 300);
    auto* p = static_cast<unsigned char*>(SessionMemory::Malloc(size, &memory));
    ASSERT_NE(p, nullptr);
    const auto fill = static_cast<unsigned char>(i);
    std::memset(p, fill, size);
    total += size;
    if (i % 5 == 0) {
      SessionMemory::Free(p, &memory);
    } else {
      blocks.push_back({p, size, fill});
    }
    if (i % 11 == 0 && blocks.size() > 3) {
      SessionMemory::Free(blocks[blocks.size() - 3].p, &memory);
      blocks.erase(blocks.end() - 3);
    }
  }
  ExpectIntact(blocks);
  for (const Block& b : blocks) SessionMemory::Free(b.p, &memory);
}

TEST(SessionMemoryTest, ReallocKeepsTheBytesWhetherItGrowsInPlaceOrMoves) {
  SessionMemory memory;
  auto* grown = static_cast<unsigned char*>(SessionMemory::Realloc(nullptr, 40, &memory));
  ASSERT_NE(grown, nullptr);
  std::memset(grown, 'a', 40);
  grown = static_cast<unsigned char*>(SessionMemory::Realloc(grown, 4000, &memory));  // the latest
  ASSERT_NE(grown, nullptr);
  std::memset(grown + 40, 'b', 4000 - 40);

  auto* other = static_cast<unsigned char*>(SessionMemory::Malloc(100, &memory));
  std::memset(other, 'c', 100);
  // No longer the latest: it moves, past the first block.
  grown = static_cast<unsigned char*>(
      SessionMemory::Realloc(grown, SessionMemory::kBlock + 100, &memory));
  ASSERT_NE(grown, nullptr);
  for (size_t i = 0; i < 4000; ++i) ASSERT_EQ(grown[i], i < 40 ? 'a' : 'b') << i;
  EXPECT_EQ(SessionMemory::Realloc(other, 50, &memory), other);  // shrinking stays
  ExpectIntact({{other, 50, 'c'}});

  // Past the limit the heap serves, and grows, its blocks.
  auto* big = static_cast<unsigned char*>(SessionMemory::Malloc(SessionMemory::kLimit, &memory));
  ASSERT_NE(big, nullptr);
  std::memset(big, 'd', 1000);
  big =
      static_cast<unsigned char*>(SessionMemory::Realloc(big, 2 * SessionMemory::kLimit, &memory));
  ASSERT_NE(big, nullptr);
  ExpectIntact({{big, 1000, 'd'}});
  SessionMemory::Free(big, &memory);
}

TEST(SessionMemoryTest, CallocZeroesTheThreadsReusedBlockAndRefusesAnOverflow) {
  {
    SessionMemory first;
    auto* p = static_cast<unsigned char*>(SessionMemory::Malloc(1000, &first));
    std::memset(p, 0xff, 1000);
  }
  SessionMemory second;
  auto* q = static_cast<unsigned char*>(SessionMemory::Calloc(10, 100, &second));
  ASSERT_NE(q, nullptr);
  ExpectIntact({{q, 1000, 0}});
  EXPECT_EQ(SessionMemory::Calloc(SIZE_MAX / 8, 16, &second), nullptr);
  EXPECT_EQ(SessionMemory::Malloc(SIZE_MAX - 8, &second), nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// What a session has given back is reported when touched, as heap memory would be.
TEST(SessionMemoryTest, MemoryGivenBackIsPoisonedUnderAddressSanitizer) {
  const auto touch_after_free = [](bool latest) {
    SessionMemory memory;
    auto* p = static_cast<volatile char*>(SessionMemory::Malloc(64, &memory));
    if (!latest) (void)SessionMemory::Malloc(64, &memory);
    SessionMemory::Free(const_cast<char*>(p), &memory);
    p[0] = 'x';
  };
  EXPECT_DEATH(touch_after_free(true), "use-after-poison");
  EXPECT_DEATH(touch_after_free(false), "use-after-poison");
}
#endif

}  // namespace
}  // namespace lumora::platform
