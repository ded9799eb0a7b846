// GET "/v1/events": engine events as server-sent events.
#include "zc_local_api/events.hpp"

#include <algorithm>
#include <memory>

#include "zc_core/engine_event.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/query.hpp"
#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

using Receiver = zc_runtime::BroadcastReceiver<zc_core::EngineEvent>;
using Filter = std::optional<std::vector<std::string>>;

// Events waiting in the channel go out together, up to about this many bytes per write.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Without a filter each event passes. A filtered-out event leaves the buffer untouched, which is
// why callers test whether the batch is empty before writing.
void append_unit(std::string& out, const zc_core::EngineEvent& event, const Filter& filter) {
  if (filter &&
      std::find(filter->begin(), filter->end(), zc_core::session_id(event)) == filter->end()) {
    return;
  }
  // serialize appends straight to the shared batch and may throw halfway. Cutting back to this
  // position drops the partial unit and keeps the events before it; the lone newline left instead
  // carries no data.
  const auto start = out.size();
  try {
    out += "data: ";
    zc_core::serialize(event, out);
    out += "\n\n";
  } catch (const std::exception&) {
    out.resize(start);
    out += '\n';
  }
}

// Drains what is waiting, writes it, and sleeps only once the channel is empty. Receiver and
// filter are held by value in the coroutine frame; the sink is a reference and must outlive the
// stream.
boost::asio::awaitable<void> stream_events(std::shared_ptr<Receiver> receiver, Filter filter,
                                           zc_runtime::Clock::duration keep_alive,
                                           zc_net::server::BodySink& sink) {
  std::string batch;
  // Moved forward after writes only. With a keep-alive of 15 s, an event filtered out at 10 s
  // still leaves 5 s to wait.
  auto quiet_until = zc_runtime::Clock::now() + keep_alive;
  for (;;) {
    batch.clear();
    bool closed = false;
    // Checked before each event, so a batch can pass the limit by its last one.
    while (batch.size() < kBatchBytes) {
      std::optional<zc_core::EngineEvent> event;
      try {
        event = receiver->try_receive();
      } catch (const zc_runtime::Lagged&) {
        // A reader that fell behind goes on with the oldest event still held, untold.
        continue;
      } catch (const zc_runtime::ChannelClosed&) {
        // Only noted, so that events already gathered are still written; the next pass finds the
        // channel closed with an empty batch and ends.
        closed = true;
        break;
      }
      if (!event) break;
      append_unit(batch, *event, filter);
    }
    if (!batch.empty()) {
      co_await sink.write(batch);
      quiet_until = zc_runtime::Clock::now() + keep_alive;
      continue;
    }
    if (closed) co_return;

    const auto wait = quiet_until - zc_runtime::Clock::now();
    if (wait <= zc_runtime::Clock::duration::zero()) {
      // A line starting with a colon is a comment in server-sent events, so clients ignore it.
      co_await sink.write(":\n\n");
      quiet_until = zc_runtime::Clock::now() + keep_alive;
      continue;
    }
    std::optional<zc_core::EngineEvent> event;
    try {
      event = co_await zc_runtime::with_timeout(receiver->receive(), wait);
    } catch (const zc_runtime::Lagged&) {
      continue;
    } catch (const zc_runtime::ChannelClosed&) {
      co_return;
    }
    // Nothing arrived in time; the next pass drains once more and then sends the keep-alive.
    if (!event) continue;
    append_unit(batch, *event, filter);
    if (!batch.empty()) {
      co_await sink.write(batch);
      quiet_until = zc_runtime::Clock::now() + keep_alive;
    }
  }
}

}  // namespace

EventsQ EventsQ::read(std::string_view raw_query) {
  EventsQ q;
  q.sessions = Query(raw_query).text("sessions");
  return q;
}

// No parameter means no filter. "a,b" gives two ids, and "a," gives a and an empty id; nothing is
// trimmed.
std::optional<std::vector<std::string>> EventsQ::filter() const {
  if (!sessions) return std::nullopt;
  std::vector<std::string> ids;
  std::string_view rest = *sessions;
  for (;;) {
    const auto comma = rest.find(',');
    ids.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

boost::asio::awaitable<Response> events(ApiRequest& request) {
  const auto query = EventsQ::read(request.http.query());
  // Subscribed before the answer is returned, so the subscription already exists when the body
  // starts streaming.
  auto receiver = std::make_shared<Receiver>(request.state.engine->subscribe());
  Response answer;
  answer.status = 200;
  answer.headers.add("Content-Type", "text/event-stream");
  answer.headers.add("Cache-Control", "no-cache");
  answer.stream = [receiver, filter = query.filter(),
                   keep_alive = request.state.options->keep_alive](zc_net::server::BodySink& sink) {
    return stream_events(receiver, filter, keep_alive, sink);
  };
  co_return answer;
}

}  // namespace zc_local_api
