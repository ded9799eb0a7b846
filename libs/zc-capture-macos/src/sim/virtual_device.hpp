#pragma once
// The simulated audio system's virtual device: the driver bundle hosted by halsim on a manual
// clock. The audio system moves it on one cycle at a time and hands it what its Feed plays;
// its Mic clients' audio is kept per client. Used under the audio system's lock, apart from the
// host's IO threads, which reach only the Feed queue and the heard audio (each behind its own
// lock).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halsim {
class Host;
}

namespace zc_capture_macos::sim {

class VirtualDevice {
 public:
  explicit VirtualDevice(const std::filesystem::path& bundle);
  ~VirtualDevice();
  VirtualDevice(const VirtualDevice&) = delete;
  VirtualDevice& operator=(const VirtualDevice&) = delete;

  // Starts or stops the Feed's IO; while it runs, play() queues 18-channel frames for it.
  void start_feed();
  void stop_feed();
  void play(std::span<const float> frames18);
  // Moves the host's clock on by `frames` frames, running the cycles that fall due.
  void advance(std::uint32_t frames);

  // The Mic's custom property; throws PlatformError with the driver's status.
  nlohmann::json property(std::uint32_t selector) const;
  void set_property(std::uint32_t selector, const nlohmann::json& value);

  std::uint32_t add_client(std::int32_t pid, std::optional<std::string> bundle_id);
  void remove_client(std::uint32_t client);
  std::vector<float> take_heard(std::uint32_t client);

 private:
  std::unique_ptr<halsim::Host> host_;
  bool feed_running_ = false;
  std::uint32_t next_client_ = 1;
  std::mutex feed_mu_;
  std::deque<float> feed_queue_;
  std::mutex heard_mu_;
  std::map<std::uint32_t, std::vector<float>> heard_;
};

}  // namespace zc_capture_macos::sim
