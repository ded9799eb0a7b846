// The live voice assistant: starting its relay with the page's channel as the place its events
// go, typed questions, and stopping it. The engine keeps the one voice session and its lock.
// Arguments are moved into named locals before a body is awaited: GCC 12 mishandles temporaries
// that share a full expression with co_await.
#include <memory>
#include <string>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_engine/engine.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;

// Called from the relay's task. A page that reloaded or closed makes the send fail; the relay
// then ends on its own, so no voice session outlives the page that asked for it.
zc_engine::realtime::VoiceSink to_channel(std::shared_ptr<Channel> channel) {
  return [channel = std::move(channel)](const zc_engine::realtime::VoiceEvent& event) {
    return channel->send(event.to_value());
  };
}

// The checks read the store, so the start runs on the blocking pool.
boost::asio::awaitable<Answer> start_realtime(Shared shared, Args args) {
  auto primary = args.take<Text>("primary");
  auto secondary = args.take<Text>("secondary");
  auto sink = to_channel(args.take<std::shared_ptr<Channel>>("channel"));
  auto engine = shared.state->engine;
  auto start = [engine, primary = std::move(primary), secondary = std::move(secondary),
                sink = std::move(sink)]() mutable {
    return engine->start_realtime(primary, secondary, std::move(sink));
  };
  auto relay_id = co_await off_main(std::move(start));
  co_return Answer::json(nlohmann::json(std::move(relay_id)));
}

Answer ask_realtime(const Shared& shared, Args& args) {
  shared.state->engine->ask_realtime(args.get<Text>("id"), args.get<Text>("question"));
  return null_answer();
}

Answer stop_realtime(const Shared& shared, Args& args) {
  shared.state->engine->stop_realtime(args.get<Text>("id"));
  return null_answer();
}

}  // namespace

void link_realtime_commands(Bodies& bodies) {
  bodies.async("start_realtime", start_realtime);
  bodies.sync("ask_realtime", ask_realtime);
  bodies.sync("stop_realtime", stop_realtime);
}

}  // namespace harkwell_desktop::main
