#pragma once
// The hub tests' scripted extension: extension_client.py driven over its standard input.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "zc_test/sound_server.hpp"

namespace zc_local_api::testing {

class ExtensionPeer {
 public:
  ExtensionPeer(const std::string& url, const std::string& token)
      : child_({kPython, script("extension_client.py").string(), url, token}, true, true) {}

  // The first line: "open zc.v1" for an upgraded channel.
  std::string opened() { return line(20s); }
  // Sends one command; for a sending command, waits until it was handed on.
  void send(const std::string& command) {
    child_.write(command + "\n");
    const auto answer = line(60s);
    EXPECT_TRUE(answer == "sent" || answer == "end") << command << " -> " << answer;
  }
  // The next message as "recv <text>", "end" or "timeout".
  std::string recv(int seconds = 30) {
    child_.write("recv " + std::to_string(seconds) + "\n");
    return line(std::chrono::seconds(seconds + 30));
  }
  void write(const std::string& command) { child_.write(command + "\n"); }
  std::string line(std::chrono::milliseconds limit = 30s) {
    return child_.read_line(limit).value_or("(nothing)");
  }

 private:
  zc_test::Child child_;
};

}  // namespace zc_local_api::testing
