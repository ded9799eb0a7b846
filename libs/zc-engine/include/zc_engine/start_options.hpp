#pragma once
// What a caller asks for when it starts a recording, and what a start returns. Plain values; copy
// them freely. Every caller fills every field: the engine has no defaults of its own.
#include <optional>
#include <string>
#include <vector>

#include "zc_core/config/config.hpp"
#include "zc_core/sources.hpp"
#include "zc_engine/status.hpp"
#include "zc_store/session_row.hpp"

namespace zc_engine {

struct StartOptions {
  zc_core::SourceSpec source;
  std::optional<std::string> title;  // none: derived from the source
  zc_core::SummaryMode summary_mode = zc_core::SummaryMode::kLive;
  std::optional<std::string> context_project_id;
  bool force = false;  // record a browser even while the extension records its tabs
  bool wait_for_audio = false;
  std::optional<std::string> browser_client_id;  // the extension connection asking for a tab
  bool mute_playback = false;
  zc_core::RecordingFormat format;
  std::optional<zc_core::config::AutoStop> auto_stop;  // none: the settings' limits
};

// A started recording: its stored row and the warnings of its start.
struct StartResult {
  zc_store::SessionRow row;
  std::vector<Warning> warnings;
};

}  // namespace zc_engine
