// Level and waveform events are written several times a second for every recording; writing one
// into a warmed-up buffer must not touch the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zc_core/engine_event.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

// The replacement pairs are malloc/free by design; once GCC inlines them into a `new` expression
// it sees "free of a new-ed pointer" and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(EngineEventWriting, NeedsNoAllocationOnceTheBufferIsWarm) {
  const zc_core::EngineEvent level = zc_core::events::Level{"01jd0000000000000000000000", -31.7f, true};
  const zc_core::EngineEvent wave =
      zc_core::events::Waveform{"01jd0000000000000000000000", {0.1f, 0.25f, 0.5f, 0.75f}, 1234567};
  std::string out;
  out.reserve(512);
  const long before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    out.clear();
    zc_core::serialize(level, out);
    zc_core::serialize(wave, out);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(out.substr(0, 81),
            R"({"type":"level","session_id":"01jd0000000000000000000000","rms_db":-31.7,"silent")");
}

}  // namespace
