/*
 * Writes engine events as compact JSON and reads the session id and type name from whichever
 * alternative the variant holds.
 */
#include "zc_core/engine_event.hpp"

namespace zc_core {

void serialize(const EngineEvent& event, std::string& out) { json::write_compact(out, event); }

std::string serialize(const EngineEvent& event) { return json::to_compact(event); }

// The reference points into `event` and must not outlive it.
const std::string& session_id(const EngineEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.session_id; }, event);
}

std::string_view type_name(const EngineEvent& event) {
  return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::json_tag; },
                    event);
}

}  // namespace zc_core
