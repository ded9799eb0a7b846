/*
 * Joins a hosted driver to the simulated audio system: samples given to play() wait in a queue
 * until the Feed's IO callback takes them, and the Mic's callback files what each client hears
 * under its id. Both callbacks run as advance() moves the manual clock on. Properties cross the
 * same boundary as JSON, turned into cf objects and back. The queue and the heard audio have a
 * mutex each, as the callbacks touch them from the host's side.
 */
#include "virtual_device.hpp"

#include <algorithm>

#include "cf/cf.hpp"
#include "hal/types.hpp"
#include "halsim/host.hpp"
#include "zc_audio_driver/devices.hpp"
#include "zc_capture_macos/audio_system.hpp"

namespace zc_capture_macos::sim {

namespace {

using zc_audio_driver::kFeedChannels;
using zc_audio_driver::kMicId;

constexpr std::uint32_t kIoFrames = 480;
constexpr std::size_t kMostQueued = 48000 * kFeedChannels;  // one second

// Reads the status as four characters, highest byte first: 0x6E6F7065 gives 'nope'. One
// unprintable byte makes the whole status a plain number, so -1, whose bytes are all 0xFF, gives
// -1.
std::string status_text(hal::Status status) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((static_cast<std::uint32_t>(status) >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) return std::to_string(status);
    text += c;
  }
  return "'" + text + "'";
}

// Recurses through dictionaries and arrays; a type without a case here becomes JSON null, and an
// entry whose key does not convert to a string is left out.
nlohmann::json to_json(cf::TypeRef value) {
  switch (cf::type_of(value)) {
    case cf::Type::kString:
      return cf::string_data(cf::as_string(value));
    case cf::Type::kNumber: {
      cf::NumberRef n = cf::as_number(value);
      if (cf::number_is_float(n)) return cf::number_double(n);
      return cf::number_int64(n);
    }
    case cf::Type::kDictionary: {
      nlohmann::json out = nlohmann::json::object();
      cf::DictionaryRef d = cf::as_dictionary(value);
      for (std::size_t i = 0; i < cf::dictionary_count(d); ++i) {
        cf::StringRef key = cf::as_string(cf::dictionary_key_at(d, i));
        if (key) out[cf::string_data(key)] = to_json(cf::dictionary_value_at(d, i));
      }
      return out;
    }
    case cf::Type::kArray: {
      nlohmann::json out = nlohmann::json::array();
      cf::ArrayRef a = cf::as_array(value);
      for (std::size_t i = 0; i < cf::array_count(a); ++i)
        out.push_back(to_json(cf::array_at(a, i)));
      return out;
    }
    case cf::Type::kInvalid:
      break;
  }
  return nullptr;
}

cf::Ref<cf::Object> to_cf(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return cf::Ref<cf::Object>(cf::as_type(cf::string_create(s.data(), s.size())));
  }
  // Asked before is_number(), which is true of integers too: 3 goes out as an integer, 3.5 as a
  // double.
  if (value.is_number_integer()) {
    return cf::Ref<cf::Object>(cf::as_type(cf::number_create(value.get<std::int64_t>())));
  }
  if (value.is_number()) {
    return cf::Ref<cf::Object>(cf::as_type(cf::number_create_double(value.get<double>())));
  }
  if (value.is_object()) {
    cf::Dictionary* d = cf::dictionary_create_mutable(value.size());
    for (const auto& [key, item] : value.items()) {
      cf::Ref<cf::String> k(cf::string_create(key.data(), key.size()));
      cf::dictionary_set(d, cf::as_type(k.get()), to_cf(item).get());
    }
    return cf::Ref<cf::Object>(cf::as_type(d));
  }
  if (value.is_array()) {
    cf::Array* a = cf::array_create_mutable(value.size());
    for (const auto& item : value) cf::array_append(a, to_cf(item).get());
    return cf::Ref<cf::Object>(cf::as_type(a));
  }
  // JSON null and booleans end here as an empty Ref.
  return {};
}

hal::PropertyAddress mic_address(std::uint32_t selector) {
  return {selector, hal::kScopeGlobal, hal::kElementMain};
}

}  // namespace

VirtualDevice::VirtualDevice(const std::filesystem::path& bundle)
    : host_(halsim::Host::load(bundle, halsim::ClockMode::kManual)) {
  host_->start_mic(kIoFrames, [this](std::uint32_t client, std::int64_t, const float* stereo,
                                     std::uint32_t frames) {
    std::lock_guard lock(heard_mu_);
    // Audio for a client without an entry is dropped; add_client makes the entry and remove_client
    // erases it.
    auto it = heard_.find(client);
    if (it != heard_.end()) it->second.insert(it->second.end(), stereo, stereo + frames * 2);
  });
}

VirtualDevice::~VirtualDevice() {
  stop_feed();
  host_->stop_mic();
}

void VirtualDevice::start_feed() {
  if (feed_running_) return;
  host_->start_feed(kIoFrames, [this](std::int64_t, float* frames18, std::uint32_t frames) {
    std::lock_guard lock(feed_mu_);
    const std::size_t want = std::size_t(frames) * kFeedChannels;
    const std::size_t have = std::min(want, feed_queue_.size());
    std::copy_n(feed_queue_.begin(), have, frames18);
    // The whole buffer has to be filled: with 100 of 480 frames queued, 1800 floats are copied and
    // the other 6840 become silence.
    std::fill(frames18 + have, frames18 + want, 0.0f);
    feed_queue_.erase(feed_queue_.begin(), feed_queue_.begin() + static_cast<std::ptrdiff_t>(have));
  });
  feed_running_ = true;
}

void VirtualDevice::stop_feed() {
  if (!feed_running_) return;
  host_->stop_feed();
  feed_running_ = false;
  std::lock_guard lock(feed_mu_);
  // Emptied once the IO has stopped, so a later start does not begin with leftover frames.
  feed_queue_.clear();
}

void VirtualDevice::play(std::span<const float> frames18) {
  std::lock_guard lock(feed_mu_);
  feed_queue_.insert(feed_queue_.end(), frames18.begin(), frames18.end());
  // Without a running Feed nothing drains the queue, so the oldest samples go once it holds more
  // than a second.
  if (feed_queue_.size() > kMostQueued) {
    feed_queue_.erase(
        feed_queue_.begin(),
        feed_queue_.begin() + static_cast<std::ptrdiff_t>(feed_queue_.size() - kMostQueued));
  }
}

void VirtualDevice::advance(std::uint32_t frames) {
  host_->advance_frames(frames);
}

nlohmann::json VirtualDevice::property(std::uint32_t selector) const {
  cf::TypeRef value = nullptr;
  std::uint32_t size = 0;
  const hal::Status s = host_->get(kMicId, mic_address(selector), sizeof(value), &value, &size);
  if (s != hal::kOk) throw PlatformError(status_text(s), s);
  // Owns the returned object until to_json has copied it out.
  const cf::Ref<cf::Object> owned(value);
  return to_json(owned.get());
}

void VirtualDevice::set_property(std::uint32_t selector, const nlohmann::json& value) {
  // Must outlive the set() call, which is given the address of a bare reference to it.
  const cf::Ref<cf::Object> data = to_cf(value);
  cf::TypeRef ref = data.get();
  const hal::Status s = host_->set(kMicId, mic_address(selector), sizeof(ref), &ref);
  if (s != hal::kOk) throw PlatformError(status_text(s), s);
}

std::uint32_t VirtualDevice::add_client(std::int32_t pid, std::optional<std::string> bundle_id) {
  const std::uint32_t id = next_client_++;
  {
    std::lock_guard lock(heard_mu_);
    // Made before the host knows the client, so that its first audio finds an entry.
    heard_[id];
  }
  host_->add_client(kMicId, halsim::Client{id, pid, std::move(bundle_id)});
  return id;
}

void VirtualDevice::remove_client(std::uint32_t client) {
  host_->remove_client(kMicId, client);
  std::lock_guard lock(heard_mu_);
  heard_.erase(client);
}

std::vector<float> VirtualDevice::take_heard(std::uint32_t client) {
  std::lock_guard lock(heard_mu_);
  auto it = heard_.find(client);
  if (it == heard_.end()) return {};
  // Leaves an empty vector in the entry, so the client goes on being recorded.
  return std::exchange(it->second, {});
}

}  // namespace zc_capture_macos::sim
