#include "zc_runtime/heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

void* volatile held = nullptr;  // keeps the compiler from leaving an allocation out

// The mapped blocks while `bytes` are held, less those before.
long mapped_while_holding(std::size_t bytes) {
  const long before = static_cast<long>(::mallinfo2().hblks);
  held = std::malloc(bytes);
  std::memset(held, 1, bytes);
  const long during = static_cast<long>(::mallinfo2().hblks);
  std::free(held);
  held = nullptr;
  return during - before;
}

TEST(Heap, LargeBlocksStayMappedAfterALargerOneWasFreed) {
  zc_runtime::keep_heap_lean();
  // Left to itself the C library would serve the second block from the heap once the first, a
  // larger one, was freed: its hole would stay resident.
  EXPECT_EQ(mapped_while_holding(4u << 20), 1);
  EXPECT_EQ(mapped_while_holding(300u << 10), 1);
  // Small blocks stay in the heap, where they are cheap.
  EXPECT_EQ(mapped_while_holding(64u << 10), 0);
}

}  // namespace
