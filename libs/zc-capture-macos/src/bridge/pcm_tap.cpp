/*
 * Turns the float blocks of a route's process tap into 16-bit samples and hands them to that
 * route's listeners. The tap's callback and the PcmTap share one PcmDelivery, which holds the
 * converter state between blocks.
 */
#include "pcm_tap.hpp"

#include <algorithm>
#include <vector>

namespace zc_capture_macos::bridge {

// The caller provides room for in.size() samples. For example 0.5 gives 16383.5, stored as 16383,
// and -1 gives -32767, so -32768 does not occur.
void to_s16(std::span<const float> in, std::int16_t* out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float x = std::clamp(in[i], -1.0f, 1.0f);  // NaN stays NaN: written as 0 below
    out[i] = x == x ? static_cast<std::int16_t>(x * 32767.0f) : 0;
  }
}

void PcmDelivery::deliver(std::span<const float> samples, std::uint32_t rate) {
  std::lock_guard lock(mu);
  const std::vector<float> out = rates.push(samples, rate);
  if (out.empty()) return;
  std::vector<std::int16_t> pcm(out.size());
  to_s16(out, pcm.data());
  // Held across the callbacks, so a slow listener delays the other routes' delivery as well as
  // adding and removing listeners.
  std::lock_guard registry_lock(registry->mu);
  for (const auto& [id, entry] : registry->listeners) {
    if (entry.first == route_id && entry.second) entry.second(pcm);
  }
}

std::unique_ptr<PcmTap> PcmTap::start(const Platform& platform, const std::string& route_id,
                                      const std::vector<AudioObjectId>& objs, bool mute,
                                      std::shared_ptr<ListenerRegistry> registry) {
  std::unique_ptr<PcmTap> pcm(new PcmTap());
  pcm->objs_ = objs;
  pcm->mute_ = mute;
  pcm->delivery_ = std::make_shared<PcmDelivery>();
  pcm->delivery_->route_id = route_id;
  pcm->delivery_->registry = std::move(registry);
  pcm->tap_ = tap::ProcessTap::start(
      platform.audio, platform.clock, objs, "bridge-pcm-" + route_id, mute,
      [delivery = pcm->delivery_](std::span<const float> samples, std::uint32_t rate) {
        delivery->deliver(samples, rate);
      });
  return pcm;
}

}  // namespace zc_capture_macos::bridge
