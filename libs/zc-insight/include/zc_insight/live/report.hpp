#pragma once
// The live report of a recording: its current key points grouped into sections per context phase,
// with each phase's focus alerts, written as Markdown and JSON sections and stored as the
// recording's non-final report. A free function; the store is its only shared state.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zc_core/config/summary.hpp"
#include "zc_insight/llm/llm.hpp"

namespace zc_store {
class Store;
}

namespace zc_insight::live {

// Writes and stores the live report of `recording_id`. Phases of revision 0 take their headings
// from `fallback`; the report's model comes from `usage`, else from the stored report. A report
// the store declines (newer context, changed transcript, a final report stored) is no error.
// Throws zc_core::Error "recording is no longer available" for a missing recording, and the
// store's errors. Runs on the blocking pool.
boost::asio::awaitable<void> write_report(std::shared_ptr<zc_store::Store> store,
                                          std::string recording_id,
                                          zc_core::config::LiveSummary fallback,
                                          std::string output_lang, std::optional<llm::Usage> usage);

}  // namespace zc_insight::live
