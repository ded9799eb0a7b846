#pragma once
// Failures of the runtime's channels that callers must tell apart from other errors.
// A cancelled wait is not one of these: like every Asio wait, it throws
// boost::system::system_error with boost::asio::error::operation_aborted.
#include <cstdint>
#include <string>

#include "zc_core/error.hpp"

namespace zc_runtime {

// The other side of a channel is gone (every sender dropped or closed, the receiver dropped, a
// reply slot dropped without a reply) and nothing is left to read.
class ChannelClosed : public zc_core::Error {
 public:
  explicit ChannelClosed(const std::string& message) : zc_core::Error(message) {}
};

// A broadcast receiver fell more than the channel's capacity behind: `missed()` messages were
// overwritten before it read them. The receiver has skipped ahead to the oldest message still
// held; its next receive returns that message.
class Lagged : public zc_core::Error {
 public:
  explicit Lagged(std::uint64_t missed);
  std::uint64_t missed() const { return missed_; }

 private:
  std::uint64_t missed_;
};

}  // namespace zc_runtime
