#pragma once
// Where the window tests' analytics go: one local capture endpoint for the whole test program,
// installed as the process's analytics client before the first test runs (the client is set once
// per process), so every test sees the events its commands send.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace harkwell_desktop::window_testing {

class AnalyticsSink {
 public:
  static AnalyticsSink& get();
  // The events named `event` received so far ({"event", "properties", ...}), in arrival order.
  std::vector<nlohmann::json> events(const std::string& event) const;
  // Waits until at least `count` events named `event` arrived; false on time-out.
  bool wait(const std::string& event, std::size_t count,
            std::chrono::milliseconds cap = std::chrono::seconds(20)) const;
};

}  // namespace harkwell_desktop::window_testing
