#pragma once
// BlockPool: audio block buffers handed back by a recording's archive writer once it has copied
// them, for its producers to fill again. Without it every 100 ms block is a fresh allocation on
// a capture thread and a free on the writer thread, and the heap keeps growing and shrinking
// under a busy recording. Holds at most `capacity` buffers. Thread-safe.
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace zc_engine::session {

class BlockPool {
 public:
  explicit BlockPool(std::size_t capacity) : capacity_(capacity) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block holding a copy of `samples`, in a recycled buffer when one is free.
  std::vector<float> copy_of(std::span<const float> samples) {
    std::vector<float> block;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    block.assign(samples.begin(), samples.end());
    return block;
  }

  // Takes a buffer back (dropped when the pool is full).
  void give(std::vector<float>&& block) {
    std::vector<float> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    if (free_.size() < capacity_)
      free_.push_back(std::move(block));
    else
      dropped = std::move(block);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::vector<std::vector<float>> free_;
};

}  // namespace zc_engine::session
