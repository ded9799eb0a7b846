#pragma once
// The audio bridge screen: its state with the carried driver's version, choosing an application
// for a route, opening an application, and saving the routes. Applications are desktop entries
// ("bundle paths" are their .desktop files, or "/snap/<name>").
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/config/bridge.hpp"

namespace harkwell_desktop::bridge {

// The engine's bridge state with "driver_bundled": the carried driver's version, or null.
nlohmann::json bridge_state(AppState& state);

// The picker's default title and filter name in `lang`.
std::string_view pick_app_title(l10n::Lang lang);
std::string_view pick_app_filter(l10n::Lang lang);

// Shows the shell's open-file dialog in the user's applications folder for "*.desktop" and
// answers null (cancelled) or {"app_id", "bundle_path", "name"}. Blocking.
nlohmann::json pick_app_now(Shell& shell, l10n::Lang lang, const std::optional<std::string>& title);
// The command "bridge_pick_app": the language from the settings, the dialog on the blocking pool.
boost::asio::awaitable<nlohmann::json> bridge_pick_app(AppState& state,
                                                       std::optional<std::string> title);

// Launches a desktop entry through GIO: the file at `bundle_path` when it is a .desktop file in
// an applications folder, else the entry whose id is `app_id`. Throws zc_core::Error "Could not
// open {app_id}" when neither can be launched; nothing else is ever opened.
void bridge_open_app(const std::string& app_id, const std::optional<std::string>& bundle_path);

// The command "bridge_save_routes": Engine::save_bridge_routes on the blocking pool.
boost::asio::awaitable<nlohmann::json> bridge_save_routes(
    AppState& state, std::vector<zc_core::config::BridgeRoute> routes);

}  // namespace harkwell_desktop::bridge
