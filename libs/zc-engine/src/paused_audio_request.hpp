#pragma once
// What a paused recording's archive writer holds (its segments and the samples not yet in one),
// asked of the running recording; the errors say why a review cannot be had now.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "zc_engine/session/handle.hpp"

namespace zc_engine {

class Engine;

boost::asio::awaitable<session::PausedAudio> request_paused_audio(const Engine& engine,
                                                                  std::string id);

}  // namespace zc_engine
