/*
 * Finds the audio driver's devices by uid and talks to the driver through properties of its
 * microphone device: the routing is written there and the client list is read from there. It also
 * reads the version out of the installed bundle's property list and changes the system's default
 * input. Queries turn a platform failure into none or an empty list, while the setters throw
 * zc_core::Error with the step that failed.
 */
#include "zc_capture_macos/bridge/driver.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "zc_audio_driver/devices.hpp"

namespace zc_capture_macos::bridge {

std::optional<std::string> default_input_uid(AudioSystem& audio) {
  try {
    return audio.default_input_uid();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace driver {

bool installed(AudioSystem& audio) {
  return device(audio, kMicUid).has_value() && device(audio, kFeedUid).has_value();
}

// A failed query, an unknown uid and kNoObject all come back as none, so callers have one case to
// handle.
std::optional<AudioObjectId> device(AudioSystem& audio, std::string_view uid) {
  try {
    const auto id = audio.device_by_uid(uid);
    if (id && *id != kNoObject) return id;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> bundle_version(const std::filesystem::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // plist_from_memory takes a 32-bit length; the cast below would cut a larger size short.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> version;
  if (plist_get_node_type(root) == PLIST_DICT) {
    // The node belongs to `root` and goes with it in plist_free; the text from
    // plist_get_string_val is a separate allocation, copied into `version` and then freed here.
    plist_t node = plist_dict_get_item(root, "CFBundleVersion");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text != nullptr) version = text;
      std::free(text);
    }
  }
  plist_free(root);
  return version;
}

std::filesystem::path install_root() {
  const char* root = std::getenv("HARKWELL_DRIVER_ROOT");
  // A variable set to an empty string counts as unset.
  return root != nullptr && *root != '\0' ? root : "/usr/local/lib/harkwell";
}

std::optional<std::string> installed_version() {
  return bundle_version(install_root() / "HarkwellAudio.driver");
}

void set_routing(AudioSystem& audio,
                 const std::vector<std::pair<std::string, std::int32_t>>& entries) {
  const auto mic = device(audio, kMicUid);
  if (!mic) throw zc_core::Error("Harkwell Mic is not installed");
  nlohmann::json routing = nlohmann::json::object();
  // A key given twice keeps its last pair; an empty `entries` sends an empty object.
  for (const auto& [key, pair] : entries) routing[key] = pair;
  try {
    audio.set_device_property(*mic, zc_audio_driver::kPropRouting, routing);
  } catch (const PlatformError& e) {
    throw zc_core::Error(std::string("set bridge routing: ") + e.what());
  }
}

std::vector<DriverClient> clients_from(const nlohmann::json& value) {
  std::vector<DriverClient> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    const auto pid = item.find("pid");
    const auto pair = item.find("pair");
    // Integers only; an unsigned one above the signed range is out.
    const auto fits = [&](nlohmann::json::const_iterator it) {
      // is_number_integer() is true for unsigned values as well, so those need the range check: -1
      // and 9223372036854775807 pass, 9223372036854775808 is refused, and so is 3.0, which is a
      // float.
      return it != item.end() && (it->is_number_integer() &&
                                  (it->is_number_unsigned()
                                       ? it->get<std::uint64_t>() <=
                                             std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                       : true));
    };
    if (!fits(pid) || !fits(pair)) continue;
    DriverClient client;
    client.pid = pid->get<std::int64_t>();
    client.pair = pair->get<std::int64_t>();
    // Optional: a client without it, or with one that is not a string, is still listed.
    if (const auto bundle = item.find("bundle_id"); bundle != item.end() && bundle->is_string()) {
      client.bundle_id = bundle->get<std::string>();
    }
    out.push_back(std::move(client));
  }
  return out;
}

// An empty list can mean no clients, no driver or a failed read; the caller cannot tell which.
std::vector<DriverClient> clients(AudioSystem& audio) {
  try {
    const auto mic = device(audio, kMicUid);
    if (!mic) return {};
    return clients_from(audio.device_property(*mic, zc_audio_driver::kPropClientList));
  } catch (const std::exception&) {
    return {};
  }
}

void set_default_input(AudioSystem& audio, std::string_view uid) {
  const auto id = device(audio, uid);
  if (!id) throw zc_core::Error("input device " + std::string(uid) + " is gone");
  set_default_input(audio, *id);
}

void set_default_input(AudioSystem& audio, AudioObjectId device) {
  // Only PlatformError is reworded here; other exceptions pass through unchanged.
  try {
    audio.set_default_input_device(device);
  } catch (const PlatformError& e) {
    throw zc_core::Error(std::string("set default input: ") + e.what());
  }
}

}  // namespace driver
}  // namespace zc_capture_macos::bridge
