#pragma once
// Keeps the driver's log lines. The sink runs on the driver's IO threads, so it neither locks nor
// allocates: lines go into slots reserved up front, and those past the last slot are only counted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halsim::detail {

class LogCapture {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kLineBytes = 256;

  LogCapture() : lines_(new Line[kCapacity]) {}

  static void sink(void* self, const char* line);
  std::vector<std::string> lines() const;
  std::uint64_t count() const { return count_.load(); }

 private:
  struct Line {
    std::atomic<bool> ready{false};
    char text[kLineBytes];
  };
  std::unique_ptr<Line[]> lines_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace halsim::detail
