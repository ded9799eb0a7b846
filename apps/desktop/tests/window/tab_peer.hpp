#pragma once
// A scripted browser extension on the desktop's control channel (the local API tests' client),
// for the window tests of tab recordings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "zc_test/sound_server.hpp"

namespace harkwell_desktop::window_testing {

class TabPeer {
 public:
  TabPeer(std::uint16_t port, const std::string& token)
      : child_({"/usr/bin/python3", ZC_EXTENSION_CLIENT,
                "ws://127.0.0.1:" + std::to_string(port) + "/v1/browser-sources", token},
               true, true) {}
  // A peer on the local API that the desktop of `data_dir` runs, once its channel is open.
  static std::unique_ptr<TabPeer> connect(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "run" / "api.json");
    const auto api = nlohmann::json::parse(in, nullptr, false);
    auto peer = std::make_unique<TabPeer>(api.at("port").get<std::uint16_t>(),
                                          api.at("token").get<std::string>());
    EXPECT_EQ(peer->line(), "open zc.v1");
    return peer;
  }
  std::string line(std::chrono::milliseconds cap = std::chrono::seconds(30)) {
    return child_.read_line(cap).value_or("(nothing)");
  }
  void send(const std::string& text) {
    child_.write("text " + text + "\n");
    EXPECT_EQ(line(), "sent") << text;
  }
  // The next message received, without the "recv " in front.
  std::string recv() {
    child_.write("recv 30\n");
    const auto got = line(std::chrono::seconds(60));
    return got.rfind("recv ", 0) == 0 ? got.substr(5) : got;
  }
  // Ends the channel with the closing handshake, as an extension that goes away does.
  void close() {
    child_.write("close\n");
    EXPECT_EQ(line(), "closed");
  }
  void stall() {
    child_.write("stall\n");
    EXPECT_EQ(line(), "stalled");
  }

 private:
  zc_test::Child child_;
};

}  // namespace harkwell_desktop::window_testing
