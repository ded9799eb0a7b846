/*
 * Picks the thread pool for blocking work: the current runtime's own pool, or else a process-wide
 * fallback of at least four threads, built on first use.
 */
#include "zc_runtime/blocking.hpp"

#include <algorithm>
#include <thread>

#include "zc_runtime/runtime.hpp"

namespace zc_runtime {

boost::asio::thread_pool& current_blocking_pool() {
  if (Runtime* rt = Runtime::current()) return rt->blocking_pool();
  static boost::asio::thread_pool fallback(
      std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return fallback;
}

}  // namespace zc_runtime
