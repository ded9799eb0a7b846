#pragma once
// What the user missed: a short list of points, each citing the transcript it rests on, for the
// last minutes of a recording, taken from the stored live insights or, for a long window they
// cover poorly, asked of the model once per context phase and checked. Plain records and free
// functions; the store is the only shared state and nothing is locked across a model call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_core/context.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_core/transcript.hpp"
#include "zc_insight/llm/llm.hpp"

namespace zc_store {
class Store;
}

namespace zc_insight {

// One point: its text and the transcript spans it cites.
struct MissedPoint {
  std::string text;
  std::vector<zc_core::Evidence> evidence;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("text", &MissedPoint::text), field("evidence", &MissedPoint::evidence)};
  }
  bool operator==(const MissedPoint&) const = default;
};

// The answer to a request: the window asked for, its points and where they came from
// ("insights" or "model").
struct Missed {
  std::int64_t minutes = 0;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::vector<MissedPoint> points;
  std::string source;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = Missed;
    return std::tuple{field("minutes", &T::minutes), field("from_ms", &T::from_ms),
                      field("to_ms", &T::to_ms), field("points", &T::points),
                      field("source", &T::source)};
  }
  bool operator==(const Missed&) const = default;
};

// A Missed and the usage of its model calls (present exactly when a call was made).
struct MissedAnswer {
  Missed missed;
  std::optional<llm::Usage> usage;
};

// The points of the last `minutes` of the recording (the window ends with its last event; minutes
// × 60,000 saturates at the 64-bit range and is not otherwise checked). The stored insights serve
// unless at most one of them falls in the window, `minutes` is at least 15 and `llm` is given;
// then each phase with events in the window is asked (missed_phase) and the points are kept only
// when the context and the events they cite are still current afterwards. Throws the store's, the
// reference step's or the model's error; after completed calls, as an llm::FailureWithUsage with
// their combined usage. Stores nothing. Store work runs on the blocking pool.
boost::asio::awaitable<MissedAnswer> missed(std::shared_ptr<zc_store::Store> store,
                                            std::string recording_id, std::string output_lang,
                                            std::shared_ptr<const llm::Llm> llm,
                                            std::int64_t minutes);

// What one phase of the model path gave: its checked points and the call's usage.
struct MissedPhase {
  std::vector<MissedPoint> points;
  llm::Usage usage;
};
// The points of one phase's window segments (in time order, not empty): one call with 1200
// tokens; points are kept with the evidence that names sent segments, when that is not empty and
// supports their numbers. Throws the model's or the reference step's error.
boost::asio::awaitable<MissedPhase> missed_phase(std::shared_ptr<zc_store::Store> store,
                                                 const llm::Llm& llm, std::string output_lang,
                                                 zc_core::context::ContextPhase phase,
                                                 std::vector<zc_core::TranscriptEvent> segments);

}  // namespace zc_insight
