/*
 * Queues events and channel messages as JSON text until take_batch() swaps the whole queue out and
 * joins it into one array. Each item is a head ending in "payload": and a payload pasted in as it
 * stands, so callers must pass valid JSON. One mutex guards the queue, the lag count and the
 * generation. The wakeup fires only when something is added to an empty queue, so a consumer that
 * was woken but took nothing has to look again by itself.
 */
#include "harkwell_desktop/shell/ui_events.hpp"

#include "zc_core/json/writer.hpp"

namespace harkwell_desktop {

void UiEvents::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mu_);
  wakeup_ = std::move(wakeup);
}

void UiEvents::push(Item item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    const bool was_empty = items_.empty() && lagged_ == 0;
    if (item.engine) {
      // Full: the oldest engine event gives way, as on the engine's own channel, so that what
      // the page sees after the lag is the newest news.
      if (engine_items_ >= capacity_) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
          if (it->engine) {
            items_.erase(it);
            break;
          }
        }
        // The new event fills the erased one's place, so engine_items_ stays at capacity_.
        ++lagged_;
      } else {
        ++engine_items_;
      }
    }
    items_.push_back(std::move(item));
    if (was_empty) wake = wakeup_;
  }
  // Called with the lock released, so that a wakeup may call back into this queue without waiting
  // on itself.
  if (wake) wake();
}

void UiEvents::emit_engine(std::string payload) {
  push(Item{R"({"event":"engine","payload":)", std::move(payload), 0, true});
}

void UiEvents::emit(std::string_view event, std::string payload) {
  std::string head = R"({"event":)";
  zc_core::json::append_string(head, event);
  head += R"(,"payload":)";
  push(Item{std::move(head), std::move(payload), 0, false});
}

void UiEvents::send_channel(std::uint64_t channel, std::uint64_t generation,
                            std::string payload) {
  push(Item{R"({"channel":)" + std::to_string(channel) + R"(,"payload":)", std::move(payload),
            generation, false});
}

void UiEvents::add_lagged(std::uint64_t missed) {
  if (missed == 0) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    const bool was_empty = items_.empty() && lagged_ == 0;
    lagged_ += missed;
    if (was_empty) wake = wakeup_;
  }
  if (wake) wake();
}

void UiEvents::set_generation(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  generation_ = generation;
}

std::uint64_t UiEvents::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool UiEvents::empty() const {
  std::lock_guard lock(mu_);
  return items_.empty() && lagged_ == 0;
}

std::uint64_t UiEvents::batches_taken() const {
  std::lock_guard lock(mu_);
  return batches_;
}

std::optional<std::string> UiEvents::take_batch() {
  std::deque<Item> items;
  std::uint64_t lagged = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    items.swap(items_);
    engine_items_ = 0;
    lagged = std::exchange(lagged_, 0);
    generation = generation_;
  }
  std::size_t size = 2;
  for (const auto& item : items) size += item.head.size() + item.payload.size() + 2;
  std::string batch;
  batch.reserve(size + 48);
  batch += '[';
  // The lost events were older than every engine event kept.
  if (lagged > 0) batch += R"({"event":"engine_lagged","payload":)" + std::to_string(lagged) + "}";
  for (const auto& item : items) {
    // Generation 0 fits whichever page is current. A channel message stamped 3 is left out once
    // the generation is 4.
    if (!item.engine && item.generation != 0 && item.generation != generation) continue;
    if (batch.size() > 1) batch += ',';
    batch += item.head;
    batch += item.payload;
    batch += '}';
  }
  // Just the opening bracket: nothing was queued, or each item was stale.
  if (batch.size() == 1) return std::nullopt;
  batch += ']';
  std::lock_guard lock(mu_);
  ++batches_;
  return batch;
}

}  // namespace harkwell_desktop
