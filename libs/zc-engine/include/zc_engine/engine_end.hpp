#pragma once
// The end of an engine, which can be awaited. It is reached once the engine object is destroyed,
// every task or thread it started that may touch its data folder has finished, and its store is
// closed (the database file written back and its write-ahead log removed). From then on nothing
// of that engine creates, writes or removes a file in the data folder, so the folder may be
// removed or handed to the next engine.
#include <chrono>
#include <memory>
#include <utility>

namespace zc_engine {

class Engine;

namespace detail {
struct EndState;
}

// Held by whatever may touch an engine's data folder after the engine itself is gone (its store,
// a download that outlives a cancel): the end waits until every holder has let go.
using EndGuard = std::shared_ptr<const void>;

// A handle on one engine's end. Copyable; safe to share between threads.
class EngineEnd {
 public:
  // Whether the end has been reached.
  bool reached() const;
  // Blocks the calling thread until the end is reached or `cap` has passed; returns whether it
  // was reached. Never call it on a thread the engine's tasks need in order to finish (a worker
  // of the runtime that runs them).
  bool wait_for(std::chrono::milliseconds cap) const;

 private:
  friend class Engine;
  explicit EngineEnd(std::shared_ptr<detail::EndState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::EndState> state_;
};

namespace detail {
// A new end and the first guard on it; the end is reached when the last copy of the guard goes.
std::pair<std::shared_ptr<EndState>, EndGuard> new_end();
}  // namespace detail

// Lets go of `engine` (leaving it null) and waits for its end, at most `cap`; returns whether the
// end was reached (true for a null engine). Whoever calls it drops every other reference it holds
// to the engine first: the end cannot come while one is kept.
bool end_engine(std::shared_ptr<Engine>& engine,
                std::chrono::milliseconds cap = std::chrono::seconds(30));

}  // namespace zc_engine
