// The engine's end: a flag set when the last guard on it goes.
#include "zc_engine/engine_end.hpp"

#include <condition_variable>
#include <mutex>

#include "zc_engine/engine.hpp"

namespace zc_engine {

namespace detail {

// The flag, its lock and its signal live in one object owned jointly by the guard's Keeper and by
// whoever waits, so a waiter can still read them after the last guard is gone.
struct EndState {
  std::mutex mu;
  std::condition_variable changed;
  bool reached = false;
};

namespace {

// The guard's object: its destructor is the end.
struct Keeper {
  explicit Keeper(std::shared_ptr<EndState> s) : state(std::move(s)) {}
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  ~Keeper() {
    {
      // The flag changes under the mutex so that a waiter which has just read false cannot miss
      // the notification.
      std::lock_guard lock(state->mu);
      state->reached = true;
    }
    state->changed.notify_all();
  }
  std::shared_ptr<EndState> state;
};

}  // namespace

std::pair<std::shared_ptr<EndState>, EndGuard> new_end() {
  auto state = std::make_shared<EndState>();
  EndGuard guard = std::make_shared<const Keeper>(state);
  return {std::move(state), std::move(guard)};
}

}  // namespace detail

bool EngineEnd::reached() const {
  std::lock_guard lock(state_->mu);
  return state_->reached;
}

bool EngineEnd::wait_for(std::chrono::milliseconds cap) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, cap, [&] { return state_->reached; });
}

bool end_engine(std::shared_ptr<Engine>& engine, std::chrono::milliseconds cap) {
  if (!engine) return true;
  // The end is taken before the reset, since the pointer is null afterwards. False means the cap
  // ran out first.
  const EngineEnd end = engine->end();
  engine.reset();
  return end.wait_for(cap);
}

}  // namespace zc_engine
