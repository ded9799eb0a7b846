#pragma once
// Counts heap allocations and lock calls made by the threads that turned counting on. The hooks
// replace malloc and pthread_mutex_lock for the whole process (the program exports them, so a
// dlopen'd object binds to them too) and forward to the C library.
#include <cstdint>

namespace rt_hooks {

void count_this_thread(bool on);
std::uint64_t allocations();
std::uint64_t locks();

}  // namespace rt_hooks
