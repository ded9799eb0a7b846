#pragma once
// The recordings folder as the settings screen shows it, and the check a folder must pass before
// recordings are written into it. Plain values and a blocking free function.
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "zc_core/json/codec.hpp"
#include "zc_engine/engine_options.hpp"
#include "zc_store/store.hpp"

namespace zc_engine::storage {

struct RecordingStorage {
  std::string folder;      // the recordings folder as displayed
  bool is_default = true;  // no folder is set in the settings
  bool available = false;  // the folder exists as a directory right now

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = RecordingStorage;
    return std::tuple{field("folder", &T::folder), field("is_default", &T::is_default),
                      field("available", &T::available)};
  }
  bool operator==(const RecordingStorage&) const = default;
};

// Nothing when recordings may be written under `folder`; else the reason: "Recording folder is
// unavailable: {folder}" when it is not an existing folder, "less than 256 MB of free disk space"
// when `free_space` reports less than the reserve (an unknown amount passes). Blocking.
std::optional<std::string> check_recording_folder(const std::filesystem::path& folder,
                                                  const FreeSpaceProbe& free_space);

// The archive folder of recording `id`: its stored recordings folder, or `default_root`, joined
// with the id. Throws "invalid session id", the store's "Recording not found", or "The recording
// folder must be an absolute path" for a stored folder that is not. Blocking.
std::filesystem::path recording_folder(zc_store::Store& store,
                                       const std::filesystem::path& default_root,
                                       const std::string& id);

}  // namespace zc_engine::storage
