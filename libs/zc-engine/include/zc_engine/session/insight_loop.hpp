#pragma once
// The live insight loop of a recording in live mode: one task that takes the recording's newly
// stored transcript in batches, raises keyword alerts on each, and from time to time runs an
// insight round over what accumulated and refreshes the live report. It never ends the
// recording; it ends when its queue closes, after a last round over what is pending.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_core/transcript.hpp"
#include "zc_runtime/queue.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::session {

class ModelDeadline;

// One list of transcript events per stored chunk.
using TranscriptBatch = std::vector<zc_core::TranscriptEvent>;

// How many words a text weighs for the round trigger: maximal runs of characters between
// Unicode white space, where characters of scripts written without spaces (Han, Kana, Thai and
// the like, by ICU script) count half each instead. Punctuation neither makes nor breaks a word.
// Ill-formed UTF-8 counts as ordinary characters. Never allocates; thread-safe.
std::uint64_t text_words(std::string_view text);
// The sum of text_words over the events.
std::uint64_t pending_words(std::span<const zc_core::TranscriptEvent> events);

// The loop's task body; see above. Returns once `batches` is closed and the last round is over.
// Failures inside are logged or reported as notes (Engine::note), never thrown. Rounds that
// begin once `deadline` (optional) has started make their calls within it, and a round stops at
// the first slice that fails past it.
boost::asio::awaitable<void> insight_loop(std::string id, std::shared_ptr<Engine> engine,
                                          zc_runtime::QueueReceiver<TranscriptBatch> batches,
                                          std::shared_ptr<ModelDeadline> deadline = nullptr);

// One insight round over `events` (transcribed again after the recording had ended), sliced,
// recorded and announced as the loop's plain rounds are, whatever the day's spending; nothing
// without a model. A failed batch is logged and skipped; nothing is thrown.
boost::asio::awaitable<void> rebuild_insights(std::string id, std::shared_ptr<Engine> engine,
                                              std::vector<zc_core::TranscriptEvent> events);

}  // namespace zc_engine::session
