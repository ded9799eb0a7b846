#include "zc_runtime/heap.hpp"

#include <malloc.h>

namespace zc_runtime {

void keep_heap_lean() noexcept {
  // Setting the bound also keeps the C library from moving it.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace zc_runtime
