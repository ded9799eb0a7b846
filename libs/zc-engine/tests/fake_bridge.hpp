#pragma once
// A stand-in audio bridge for the engine tests: records what the engine asks of it and, like the
// real bridge, tells the saved-input callback from a thread of its own while holding its
// saved-input lock — which its route changes take too, so an engine that called it under the
// settings lock would deadlock. Thread-safe.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zc_engine/bridge_layer.hpp"

namespace zc_engine::testing {

class FakeBridge : public AudioBridge {
 public:
  FakeBridge(std::vector<zc_core::config::BridgeRoute> routes, SavedInputCallback on_saved)
      : on_saved_(std::move(on_saved)), routes_(std::move(routes)) {}

  nlohmann::json status() const override {
    std::lock_guard lock(mu_);
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& r : routes_) ids.push_back(r.id);
    return {{"routes", ids}, {"running", !shut_down_}};
  }
  void set_routes(std::vector<zc_core::config::BridgeRoute> routes) override {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
    calls_.push_back("set_routes");
  }
  void set_guard_exe(std::filesystem::path exe) override {
    record("set_guard_exe " + exe.string());
  }
  std::uint64_t listen_pcm(const std::string& route_id, PcmCallback) override {
    record("listen_pcm " + route_id);
    return ++listeners_;
  }
  void unlisten_pcm(std::uint64_t id) override { record("unlisten_pcm " + std::to_string(id)); }
  // The first call gives the saved input back (forgetting it), as the real bridge does.
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (shut_down_) return;
      shut_down_ = true;
      calls_.push_back("shutdown");
    }
    save_from_own_thread(std::nullopt);
  }

  // What the bridge does when it saves or forgets the input to restore.
  void save_from_own_thread(const std::optional<std::string>& uid) {
    std::thread([&] {
      std::lock_guard lock(mu_);
      on_saved_(uid);
    }).join();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  const SavedInputCallback on_saved_;
  mutable std::mutex mu_;  // the saved-input lock
  std::vector<zc_core::config::BridgeRoute> routes_;
  std::vector<std::string> calls_;
  std::atomic<std::uint64_t> listeners_{0};
  bool shut_down_ = false;
};

class FakeBridgeLayer : public BridgeLayer {
 public:
  std::shared_ptr<AudioBridge> start(std::vector<zc_core::config::BridgeRoute> routes,
                                     std::optional<std::string> saved_input,
                                     SavedInputCallback on_saved) override {
    std::lock_guard lock(mu_);
    ++starts;
    started_routes = routes;
    started_saved_input = std::move(saved_input);
    bridge = std::make_shared<FakeBridge>(std::move(routes), std::move(on_saved));
    return bridge;
  }
  nlohmann::json readers() override {
    return nlohmann::json::array({{{"app_id", "org.example.Chat"}, {"name", "Chat"}}});
  }
  std::optional<std::string> default_input_uid() override { return "alsa_input.usb-mic"; }
  bool installed() override { return true; }
  std::optional<std::string> installed_version() override { return "1.4.0"; }

  std::mutex mu_;
  int starts = 0;
  std::vector<zc_core::config::BridgeRoute> started_routes;
  std::optional<std::string> started_saved_input;
  std::shared_ptr<FakeBridge> bridge;
};

}  // namespace zc_engine::testing
