#pragma once
// A route's PCM tap: a process tap whose mono blocks are resampled to 48 kHz, converted to signed
// 16-bit and handed to the route's listeners, on the tap's pump thread, under the registry lock.
// Owned by the supervisor thread.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zc_capture_macos/bridge/inner.hpp"
#include "zc_capture_macos/rate_converter.hpp"
#include "zc_capture_macos/tap.hpp"

namespace zc_capture_macos::bridge {

// What a PCM tap's pump thread works with.
struct PcmDelivery {
  std::string route_id;
  std::shared_ptr<ListenerRegistry> registry;
  std::mutex mu;  // the converter's
  RateConverter rates{48000};

  // One block at `rate`: resampled to 48 kHz (a resampler is built whenever the rate changes;
  // a block that cannot be resampled is dropped), converted and delivered.
  void deliver(std::span<const float> samples, std::uint32_t rate);
};

// clamp(x, -1, 1) * 32767, truncated toward zero.
void to_s16(std::span<const float> in, std::int16_t* out);

class PcmTap {
 public:
  // Throws the tap's zc_core::Error.
  static std::unique_ptr<PcmTap> start(const Platform& platform, const std::string& route_id,
                                       const std::vector<AudioObjectId>& objs, bool mute,
                                       std::shared_ptr<ListenerRegistry> registry);
  const std::vector<AudioObjectId>& objs() const { return objs_; }
  bool mute() const { return mute_; }

 private:
  PcmTap() = default;
  std::vector<AudioObjectId> objs_;
  bool mute_ = false;
  std::shared_ptr<PcmDelivery> delivery_;
  std::unique_ptr<tap::ProcessTap> tap_;  // dropped first: the pump ends before the delivery
};

}  // namespace zc_capture_macos::bridge
