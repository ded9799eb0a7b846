// The relay's task: connect, configure, then serve five sources (service frames, audio,
// questions, engine events, a one-second tick) until one of them ends the relay.
#include "relay_task.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/realtime/audio_encoder.hpp"
#include "zc_engine/realtime/messages.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/task.hpp"
#include "zc_runtime/timer.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zc_engine::realtime {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Carries one voice relay from connecting to its closing event. RelayLoop connects, sends the
// session settings and starts two helpers that queue service frames and transcript events and wake
// the loop. Each pass handles at most one item from the five sources, or sleeps until a wake-up,
// the next tick or the audio poll. Audio, questions and transcripts are sent only once
// session.updated has set ready_. An ending comes back as an Ended reason or an exception, and
// run_relay reports either to the sink, except after a cancellation or a drop.
constexpr auto kConnectLimit = 10s;
constexpr auto kSendLimit = 5s;
constexpr auto kSetupLimit = 12s;
// tick() names this limit as 10 minutes in its ending text, so the two must change together.
constexpr auto kSessionLimit = 600s;
// How often a ready relay looks for audio: recordings queue blocks without waking it.
constexpr auto kAudioPoll = 20ms;

// An ending of the relay that is a reason, not an error.
struct Ended {
  // Becomes the text of the closed event; empty when the sink declined an event or the relay was
  // dropped.
  std::string reason;
};

// What the reader and the event forwarder hand to the loop.
struct FrameItem {
  std::optional<zc_net::WsMessage> message;  // none: the connection ended
};
struct ContextItem {
  std::string label;
  zc_core::TranscriptEvent event;
  // When set, label and event are empty and the item only tells the loop to end.
  bool channel_closed = false;
};

bool aborted(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

class RelayLoop {
 public:
  explicit RelayLoop(RelayStart& s) : s_(s), relay_(s.engine, s.primary, s.model) {}

  asio::awaitable<std::string> run() {
    ws_ = co_await connect();
    co_await ws_->send_text(message(session_update(s_.preset)));
    encoder_.emplace();
    start_ = Clock::now();
    // Already due, so the first tick checks the budget and both recordings at once instead of
    // after a second.
    next_tick_ = start_;
    auto ex = co_await asio::this_coro::executor;
    // Both helpers run on this task's strand, so the connection is only touched from it.
    reader_ = zc_runtime::spawn(ex, read_frames(ws_, frames_, s_.wake));
    forwarder_ = zc_runtime::spawn(
        ex, forward_events(std::move(s_.events), s_.primary, s_.secondary, contexts_, s_.wake));
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
      bool handled = false;
      // A pass stops at the first source that has something, so a fixed order would let a busy
      // source starve those after it. The random start spreads the turns: starting at 3 gives the
      // order 3, 4, 0, 1, 2.
      const auto first = static_cast<int>(rng() % 5);
      for (int i = 0; i < 5 && !handled; ++i) {
        // Awaited outside the condition: GCC 12 mishandles co_await in an if's condition.
        const auto end = co_await step((first + i) % 5, handled);
        if (end) co_return end->reason;
      }
      if (!handled) {
        // Clamped at zero because the tick may have come due during the pass. With the tick 400 ms
        // away, a ready relay waits 20 ms and one still in setup the full 400 ms, unless woken. A
        // timeout simply begins another pass.
        auto wait = std::max<Clock::duration>(next_tick_ - Clock::now(), 0ms);
        if (ready_) wait = std::min<Clock::duration>(wait, kAudioPoll);
        co_await zc_runtime::with_timeout(s_.wake->notified(), wait);
      }
    }
  }

  // Runs on each way out of run(), including exceptions and a failed connect, when ws_ is still
  // null.
  ~RelayLoop() {
    if (ws_) ws_->abort();
    reader_.cancel();
    forwarder_.cancel();
  }

 private:
  asio::awaitable<std::shared_ptr<zc_net::WebSocket>> connect() {
    try {
      auto ws = co_await zc_runtime::with_timeout(zc_net::WebSocket::connect(s_.url, s_.ws),
                                                  kConnectLimit);
      if (!ws) throw zc_core::Error("Realtime connection timed out");
      co_return std::move(*ws);
    } catch (const zc_net::WsUpgradeRefused& e) {
      throw zc_core::Error("Realtime connection failed (HTTP " + std::to_string(e.status()) + ")");
    } catch (const boost::system::system_error& e) {
      // Cancellation passes through unchanged, because run_relay recognizes it by its code and
      // then ends silently.
      if (aborted(e)) throw;
      throw zc_core::Error("Realtime connection failed");
    } catch (const zc_core::Error& e) {
      // The timeout thrown above lands in this handler too and is told apart by its text, so both
      // strings must stay identical or it would be reported as a general failure.
      if (std::string_view(e.what()) == "Realtime connection timed out") throw;
      throw zc_core::Error("Realtime connection failed");
    }
  }

  static asio::awaitable<void> read_frames(std::shared_ptr<zc_net::WebSocket> ws,
                                           std::shared_ptr<std::deque<FrameItem>> out,
                                           std::shared_ptr<zc_runtime::Notify> wake) {
    for (;;) {
      std::optional<zc_net::WsMessage> message;
      // A read error leaves the message empty, so the loop treats it just like a closed
      // connection. Other exceptions, such as a cancellation's system_error, end the helper
      // without queueing anything.
      try {
        message = co_await ws->read();
      } catch (const zc_core::Error&) {
      }
      const bool end = !message;
      out->push_back({std::move(message)});
      wake->notify_one();
      if (end) co_return;
    }
  }

  // Owns what it uses: a cancelled helper may still run once after the loop is gone.
  static asio::awaitable<void> forward_events(
      zc_runtime::BroadcastReceiver<zc_core::EngineEvent> events, std::string primary,
      std::string secondary, std::shared_ptr<std::deque<ContextItem>> out,
      std::shared_ptr<zc_runtime::Notify> wake) {
    for (;;) {
      zc_core::EngineEvent event;
      try {
        event = co_await events.receive();
      } catch (const zc_runtime::Lagged&) {
        // After falling behind, the helper goes on with the next event it can get; transcripts
        // lost in the gap do not reach the model.
        continue;
      } catch (const zc_runtime::ChannelClosed&) {
        out->push_back({{}, {}, true});
        wake->notify_one();
        co_return;
      }
      const auto* t = std::get_if<zc_core::events::Transcript>(&event);
      // Text in other states may still change, so only settled or corrected transcripts are passed
      // on.
      if (!t || (t->event.state != "final" && t->event.state != "corrected")) continue;
      // The letters must match the sources named A and B in kInstructions.
      const char* label = t->session_id == primary     ? "A"
                          : t->session_id == secondary ? "B"
                                                       : nullptr;
      if (!label) continue;
      out->push_back({label, t->event, false});
      wake->notify_one();
    }
  }

  // The loop serves nothing else while a send is awaited, so a stalled connection ends the relay
  // after kSendLimit.
  asio::awaitable<void> send(std::string text) {
    const bool sent =
        co_await zc_runtime::with_timeout(ws_->send_text(std::move(text)), kSendLimit);
    if (!sent) throw zc_core::Error("Realtime send timed out");
  }

  // False means that the relay should end: it was dropped, or the sink declined the event.
  bool deliver(VoiceEvent::Type type, std::string text = {}) {
    if (s_.dropped->load()) return false;
    return s_.sink(VoiceEvent{type, std::move(text)});
  }

  // Handles source `source` when it has something; sets `handled`. Returns an ending.
  asio::awaitable<std::optional<Ended>> step(int source, bool& handled) {
    switch (source) {
      case 0: {
        if (frames_->empty()) co_return std::nullopt;
        handled = true;
        auto item = std::move(frames_->front());
        frames_->pop_front();
        co_return co_await on_frame(std::move(item));
      }
      case 1: {
        auto block = s_.audio.try_receive();
        if (!block) co_return std::nullopt;
        handled = true;
        // Audio that arrives before the session is ready is taken and discarded, so the queue does
        // not fill with old sound that would be sent late.
        if (!ready_) co_return std::nullopt;
        auto frame = encoder_->push(*block);
        if (frame) co_await send(std::move(*frame));
        co_return std::nullopt;
      }
      case 2: {
        // One response at a time: the first question is taken and sets pending_, a second stays in
        // the one-place queue until response.done, and a third is refused by ask_realtime.
        if (!ready_ || pending_) co_return std::nullopt;
        auto question = s_.questions.try_receive();
        if (!question) co_return std::nullopt;
        handled = true;
        pending_ = true;
        auto text = trimmed(*question);
        // A question of only whitespace becomes the default question. The view points into
        // `question`, which lives until the message has been built.
        co_await send(message(text_item(text.empty() ? kDefaultQuestion : text)));
        co_await send(message(response_create()));
        co_return std::nullopt;
      }
      case 3: {
        if (contexts_->empty()) co_return std::nullopt;
        handled = true;
        auto item = std::move(contexts_->front());
        contexts_->pop_front();
        if (item.channel_closed) co_return Ended{"Realtime connection closed"};
        // Transcripts that arrive during setup are dropped, not kept for later.
        if (ready_) co_await send(message(context_item(item.label, item.event)));
        co_return std::nullopt;
      }
      default: {
        if (Clock::now() < next_tick_) co_return std::nullopt;
        handled = true;
        // Advances from the planned time, not from now, so ticks do not drift. If the tick due at
        // 5 s is handled at 7.2 s, those for 6 s and 7 s follow at once and the next is due at 8
        // s.
        next_tick_ += 1s;
        co_return tick();
      }
    }
  }

  static std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    // Returns a view into the argument. For two spaces, "hi" and a space, first is 2 and the last
    // kept index is 3, so the length is 3 - 2 + 1 = 2.
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
  }

  asio::awaitable<std::optional<Ended>> on_frame(FrameItem item) {
    if (!item.message) co_return Ended{"Realtime connection closed"};
    if (!item.message->text) co_return std::nullopt;
    const auto frame = nlohmann::json::parse(item.message->data);  // its error ends the relay
    // JSON that is not an object gets an empty type, matches no branch and is ignored.
    const auto type = frame.is_object() ? frame.value("type", std::string()) : std::string();
    const auto delta = [&] {
      const auto it = frame.find("delta");
      return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    bool delivered = true;
    if (type == "error") {
      throw zc_core::Error("Realtime model rejected the session or request");
    } else if (type == "session.updated") {
      // A repeated confirmation must not announce the connection twice.
      if (ready_) co_return std::nullopt;
      ready_ = true;
      delivered = deliver(VoiceEvent::Type::connected);
    } else if (type == "response.output_audio.delta") {
      delivered = deliver(VoiceEvent::Type::audio, delta());
    } else if (type == "response.output_text.delta" ||
               type == "response.output_audio_transcript.delta") {
      delivered = deliver(VoiceEvent::Type::text, delta());
    } else if (type == "response.done") {
      pending_ = false;
      const auto response = frame.find("response");
      const bool has = response != frame.end() && response->is_object();
      // Recorded before the status is examined, so a failed response still counts towards the
      // spending.
      relay_.record_usage(has ? response->value("usage", nlohmann::json()) : nlohmann::json());
      if (has && response->value("status", nlohmann::json()) == "failed") {
        throw zc_core::Error("Realtime model could not complete the response");
      }
      delivered = deliver(VoiceEvent::Type::done);
    }
    if (!delivered) co_return Ended{""};
    co_return std::nullopt;
  }

  std::optional<Ended> tick() {
    const auto engine = s_.engine.lock();
    if (!engine) return Ended{"Realtime connection closed"};
    const auto elapsed = Clock::now() - start_;
    // Measured from start_, which is set after connecting, so the connection time is not included.
    // This runs on ticks, so the relay can pass a limit by about a second before it ends.
    if (!ready_ && elapsed > kSetupLimit) throw zc_core::Error("Realtime setup timed out");
    if (elapsed >= kSessionLimit) return Ended{"Voice session reached its 10-minute limit"};
    if (engine->over_budget()) return Ended{"Daily model spending limit reached"};
    for (const auto* id : {&s_.primary, &s_.secondary}) {
      bool live = false;
      // A recording whose handle or row cannot be obtained counts as ended.
      try {
        const auto handle = engine->handle(*id);
        const auto row = engine->store()->session(*id);
        live = !handle->capture_closed() && row && row->summary_mode == "live";
      } catch (const std::exception&) {
      }
      if (!live) return Ended{"A selected live recording ended"};
    }
    return std::nullopt;
  }

  // Refers to the RelayStart in run_relay's frame, which outlives the loop. run() moves the event
  // receiver out of it, so it can run only once per start.
  RelayStart& s_;
  Relay relay_;
  std::shared_ptr<zc_net::WebSocket> ws_;
  std::optional<AudioEncoder> encoder_;
  Clock::time_point start_;
  Clock::time_point next_tick_;
  bool ready_ = false;
  bool pending_ = false;
  // Filled by the helpers and emptied by the loop on the same strand, so neither queue needs a
  // lock.
  std::shared_ptr<std::deque<FrameItem>> frames_ = std::make_shared<std::deque<FrameItem>>();
  std::shared_ptr<std::deque<ContextItem>> contexts_ = std::make_shared<std::deque<ContextItem>>();
  zc_runtime::TaskHandle reader_;
  zc_runtime::TaskHandle forwarder_;
};

}  // namespace

asio::awaitable<void> run_relay(RelayStart start) {
  std::string reason;
  try {
    // Local to the try block, so the socket is aborted and the helpers are cancelled before the
    // sink hears of the closing.
    RelayLoop loop(start);
    reason = co_await loop.run();
  } catch (const boost::system::system_error& e) {
    if (aborted(e) || start.dropped->load()) co_return;
    reason = e.what();
  } catch (const std::exception& e) {
    reason = e.what();
  }
  // A relay that the engine has dropped sends no closed event, even if it ended with a reason of
  // its own.
  if (start.dropped->load()) co_return;
  start.sink(VoiceEvent{VoiceEvent::Type::closed, std::move(reason)});
}

}  // namespace zc_engine::realtime
