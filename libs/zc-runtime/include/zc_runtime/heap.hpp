#pragma once
// How a long-running process keeps its heap from growing with the hours.

namespace zc_runtime {

// Blocks of 256 KiB and more are mapped on their own and given back to the system when freed.
// By default the C library raises that bound to the largest block freed so far (up to 32 MiB),
// after which audio blocks, transcript answers and HTTP bodies of a few hundred KiB come from the
// heap, whose freed holes stay resident between smaller blocks: a recording that runs for hours
// then grows by megabytes that it no longer uses. Call once, at the start of the process.
void keep_heap_lean() noexcept;

}  // namespace zc_runtime
