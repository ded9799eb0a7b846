#pragma once
// The queue of UI events and channel messages on their way to the page. Producers on any thread
// add items; the UI thread takes everything queued as one batch, the JSON text that a single
// script call hands to the page. Beyond the capacity the oldest engine events are dropped and
// counted, and the count reaches the page as one "engine_lagged" event ahead of the events that
// were kept, so that the page reloads its state; losses of the engine's own channel are added to
// the same count.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell_desktop {

class UiEvents {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit UiEvents(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Called (on the producer's thread, outside the lock) when the queue turns non-empty, so that
  // the UI thread schedules a batch.
  void set_wakeup(std::function<void()> wakeup);

  // An "engine" event: `payload` is the event's JSON text. Dropped and counted when full.
  void emit_engine(std::string payload);
  // Any other event ("app-update", ...): always queued.
  void emit(std::string_view event, std::string payload);
  // A message for the page channel `channel` opened by page generation `generation`.
  void send_channel(std::uint64_t channel, std::uint64_t generation, std::string payload);
  // Engine events lost before they reached this queue.
  void add_lagged(std::uint64_t missed);

  // The page was replaced: channel messages of older generations are dropped from now on.
  void set_generation(std::uint64_t generation);
  std::uint64_t generation() const;

  // Everything queued as a JSON array: {"event":"engine_lagged","payload":n} first when engine
  // events were lost, then the {"event","payload"} and {"channel","payload"} items in order; none
  // when there is nothing to send.
  std::optional<std::string> take_batch();
  bool empty() const;
  // How many batches were taken so far.
  std::uint64_t batches_taken() const;

 private:
  struct Item {
    std::string head;  // `{"event":"name","payload":` or `{"channel":7,"payload":`
    std::string payload;
    std::uint64_t generation = 0;  // channel messages only
    bool engine = false;
  };
  void push(Item item);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Item> items_;
  std::size_t engine_items_ = 0;
  std::uint64_t lagged_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t batches_ = 0;
  std::function<void()> wakeup_;
};

}  // namespace harkwell_desktop
