#pragma once
// The relay's task: what it is started with, and its body. Internal to the engine library.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zc_core/config/summary.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_engine/realtime/relay.hpp"
#include "zc_net/websocket.hpp"
#include "zc_runtime/broadcast.hpp"

namespace zc_engine::realtime {

struct RelayStart {
  std::weak_ptr<Engine> engine;
  std::string url;
  zc_net::WsConnectOptions ws;
  std::string primary;
  std::string secondary;
  std::string model;
  zc_core::config::LiveSummary preset;
  VoiceSink sink;
  zc_runtime::QueueReceiver<AudioBlock> audio;
  zc_runtime::QueueReceiver<std::string> questions;
  zc_runtime::BroadcastReceiver<zc_core::EngineEvent> events;
  std::shared_ptr<zc_runtime::Notify> wake;
  std::shared_ptr<std::atomic<bool>> dropped;
};

// Runs the relay until it ends, then sends "closed" with the reason or the error's message. A
// cancelled (stopped or replaced) relay sends nothing.
boost::asio::awaitable<void> run_relay(RelayStart start);

}  // namespace zc_engine::realtime
