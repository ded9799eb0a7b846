#pragma once
// The default name of a saved recording file. Blocking (store read); safe from any thread.
#include <optional>
#include <string>

namespace zc_engine {
class Engine;
}

namespace harkwell_desktop {

// `name` when present and not blank (untrimmed); else the recording's display name: its name
// trimmed when set and not blank, else its title. "Recording unavailable" for an unknown
// recording; the store's errors as they are.
std::string save_name(const zc_engine::Engine& engine, const std::string& id,
                      const std::optional<std::string>& name);

// The display name of a stored recording (as above), or none when there is no such recording.
std::optional<std::string> display_name(const zc_engine::Engine& engine, const std::string& id);

}  // namespace harkwell_desktop
