#pragma once
// How an accept loop goes on after a failed accept. A failure that concerns only the connection
// being accepted is skipped at once. When the process is out of descriptors (or of the kernel's
// memory for one), the connection stays queued and an accept tried again at once fails again at
// once: the loop would spin at full speed, so it pauses instead. Header only, for the small
// targets without the runtime's tasks.
#include <cerrno>
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace zc_runtime {

// The pause after an accept that failed for lack of descriptors or memory.
inline constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};
// The pause after any other accept failure that is not the connection's own.
inline constexpr std::chrono::seconds kAcceptFailurePause{1};

// The peer went before it was taken, or the call was interrupted.
inline bool accept_failed_for_connection(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::connection_aborted || ec == error::connection_reset ||
         ec == error::connection_refused || ec == error::interrupted || ec == error::try_again;
}

// EMFILE, ENFILE, ENOBUFS, ENOMEM.
inline bool accept_failed_for_descriptors(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// How long the loop waits before its next accept after `ec` (zero: at once).
inline std::chrono::milliseconds accept_pause(const boost::system::error_code& ec) {
  if (accept_failed_for_connection(ec)) return std::chrono::milliseconds(0);
  if (accept_failed_for_descriptors(ec)) return kOutOfDescriptorsPause;
  return kAcceptFailurePause;
}

}  // namespace zc_runtime
