/*
 * Collects log lines without locks: each call claims its own index from an atomic count, and
 * readers skip slots still being filled.
 */
#include "log_capture.hpp"

#include <algorithm>
#include <cstring>

namespace halsim::detail {

void LogCapture::sink(void* self, const char* line) {
  auto* capture = static_cast<LogCapture*>(self);
  const std::uint64_t index = capture->count_.fetch_add(1);
  if (index >= kCapacity) return;
  Line& slot = capture->lines_[index];
  std::strncpy(slot.text, line, kLineBytes - 1);
  slot.text[kLineBytes - 1] = '\0';
  // The release pairs with the acquire in lines(), so a reader that sees the flag also sees the
  // whole text.
  slot.ready.store(true, std::memory_order_release);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  const std::uint64_t n = std::min<std::uint64_t>(count_.load(), kCapacity);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (lines_[i].ready.load(std::memory_order_acquire)) out.emplace_back(lines_[i].text);
  }
  return out;
}

}  // namespace halsim::detail
