/*
 * Each replaced function adds one to a process-wide counter if its thread has counting on, then
 * passes the call through unchanged. Allocation hooks forward to glibc's __libc_ entry points,
 * while lock hooks find the next definition through dlsym and cache it. free has no hook, since
 * every block still comes from glibc's own allocator.
 */
#include "counting_hooks.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

extern "C" {
// Linked directly rather than looked up, because dlsym may itself allocate and would re-enter
// malloc.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

thread_local bool t_counting = false;
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_locks{0};

void count_allocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

void count_lock() {
  if (t_counting) g_locks.fetch_add(1, std::memory_order_relaxed);
}

// The C library's own function, looked up at its first use.
template <class F>
F next(std::atomic<F>& cache, const char* name) {
  F f = cache.load(std::memory_order_acquire);
  if (f == nullptr) {
    // RTLD_NEXT skips this object's own definition; a plain lookup could return the hook and
    // recurse forever. Threads racing here store the same pointer, so no lock is needed.
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    cache.store(f, std::memory_order_release);
  }
  return f;
}

using LockFn = int (*)(pthread_mutex_t*);
using RwLockFn = int (*)(pthread_rwlock_t*);
std::atomic<LockFn> real_lock{nullptr};
std::atomic<LockFn> real_trylock{nullptr};
std::atomic<RwLockFn> real_rdlock{nullptr};
std::atomic<RwLockFn> real_wrlock{nullptr};

}  // namespace

namespace rt_hooks {

void count_this_thread(bool on) {
  t_counting = on;
}
std::uint64_t allocations() {
  // The total is never reset, so measure a stretch of code by subtracting two readings.
  return g_allocations.load();
}
std::uint64_t locks() {
  return g_locks.load();
}

}  // namespace rt_hooks

extern "C" {

void* malloc(size_t n) noexcept {
  count_allocation();
  return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) noexcept {
  count_allocation();
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) noexcept {
  // Counts every call, including one that shrinks a block or resizes it in place.
  count_allocation();
  return __libc_realloc(p, n);
}

void* aligned_alloc(size_t alignment, size_t n) noexcept {
  count_allocation();
  return __libc_memalign(alignment, n);
}

void* memalign(size_t alignment, size_t n) noexcept {
  count_allocation();
  return __libc_memalign(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  count_allocation();
  void* p = __libc_memalign(alignment, n);
  // The error is the return value, and *out stays untouched.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  count_lock();
  return next(real_lock, "pthread_mutex_lock")(m);
}

int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
  // Counted before the attempt, so a busy mutex counts too.
  count_lock();
  return next(real_trylock, "pthread_mutex_trylock")(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  count_lock();
  return next(real_rdlock, "pthread_rwlock_rdlock")(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  count_lock();
  return next(real_wrlock, "pthread_rwlock_wrlock")(l);
}

}  // extern "C"
