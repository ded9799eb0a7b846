// The recordings folder, the MCP server registration, the audio bridge and application icons.
// The bodies that touch files, dialogs or other applications run on the blocking pool.
// Arguments are moved into named locals before a body is awaited: GCC 12 mishandles temporaries
// that share a full expression with co_await.
#include <optional>
#include <string>
#include <vector>

#include "harkwell_desktop/bridge/bridge_commands.hpp"
#include "harkwell_desktop/bridge/driver_install.hpp"
#include "harkwell_desktop/mac/app_icon.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/mcp/settings_state.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "harkwell_desktop/storage/recording_folder.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using Text = std::string;

// Args stays in the signature, unnamed, so that commands without keys have the same shape as those
// with them and fit `async`.
boost::asio::awaitable<Answer> mcp_settings(Shared shared, Args) {
  auto result = co_await mcp::mcp_settings(*shared.state);
  co_return record_answer(result);
}

// Both keys are read before the first suspension, so a decoding error leaves the settings
// untouched. An empty project list is passed on as an empty vector.
boost::asio::awaitable<Answer> save_mcp_settings(Shared shared, Args args) {
  const bool enabled = args.get<bool>("enabled");
  auto excluded = args.take<std::vector<Text>>("excludedProjectIds");
  auto result = co_await mcp::save_mcp_settings(*shared.state, enabled, std::move(excluded));
  co_return record_answer(result);
}

// The client id is forwarded without a check here; `mcp_uninstall_client` below takes the same key
// and mirrors this call.
boost::asio::awaitable<Answer> mcp_install_client(Shared shared, Args args) {
  auto client_id = args.take<Text>("clientId");
  auto result = co_await mcp::mcp_install_client(*shared.state, std::move(client_id));
  co_return record_answer(result);
}

boost::asio::awaitable<Answer> mcp_uninstall_client(Shared shared, Args args) {
  auto client_id = args.take<Text>("clientId");
  auto result = co_await mcp::mcp_uninstall_client(*shared.state, std::move(client_id));
  co_return record_answer(result);
}

boost::asio::awaitable<Answer> recording_storage(Shared shared, Args) {
  auto result = co_await storage::recording_storage(*shared.state);
  co_return record_answer(result);
}

boost::asio::awaitable<Answer> open_recording_folder(Shared shared, Args) {
  auto result = co_await storage::open_recording_folder(*shared.state);
  co_return record_answer(result);
}

// Takes no folder from the caller: the body has only the application state to work from.
boost::asio::awaitable<Answer> reset_recording_folder(Shared shared, Args) {
  auto result = co_await storage::reset_recording_folder(*shared.state);
  co_return record_answer(result);
}

// The title is the only thing the caller supplies; the folder itself is not an argument. Without a
// title the body gets an empty optional.
boost::asio::awaitable<Answer> choose_recording_folder(Shared shared, Args args) {
  auto title = args.opt<Text>("title");
  auto result = co_await storage::choose_recording_folder(*shared.state, std::move(title));
  co_return record_answer(result);
}

// The bridge results are serialised through Answer::json, while the MCP and folder results above
// go through record_answer. Keep each result with its own helper when changing these wrappers.
boost::asio::awaitable<Answer> bridge_install_driver(Shared shared, Args) {
  auto result = co_await bridge::bridge_install_driver(*shared.state);
  co_return Answer::json(result);
}

boost::asio::awaitable<Answer> bridge_uninstall_driver(Shared shared, Args) {
  auto result = co_await bridge::bridge_uninstall_driver(*shared.state);
  co_return Answer::json(result);
}

// The only plain function in this group, so it can take its parameters by reference: nothing
// suspends while they are in use. Null says that the call returned, and carries no word on whether
// the application opened.
Answer bridge_open_app(const Shared&, Args& args) {
  bridge::bridge_open_app(args.get<Text>("appId"), args.opt<Text>("bundlePath"));
  return null_answer();
}

boost::asio::awaitable<Answer> bridge_pick_app(Shared shared, Args args) {
  auto title = args.opt<Text>("title");
  auto result = co_await bridge::bridge_pick_app(*shared.state, std::move(title));
  co_return Answer::json(result);
}

// The full route list is decoded before the save starts, so one route that fails to decode keeps
// the others from being saved too.
boost::asio::awaitable<Answer> bridge_save_routes(Shared shared, Args args) {
  auto routes = args.take<std::vector<zc_core::config::BridgeRoute>>("routes");
  auto result = co_await bridge::bridge_save_routes(*shared.state, std::move(routes));
  co_return Answer::json(result);
}

// Fetches an application's icon as PNG bytes on the blocking pool.
boost::asio::awaitable<Answer> app_icon(Shared shared, Args args) {
  const Text bundle_path = args.take<Text>("bundlePath");
  auto app_shell = shared.state->shell;
  // The closure holds its own copies of the path and the shell pointer, so the pool thread does
  // not reach into this coroutine's frame. The shell stays alive as long as the work does.
  auto work = [bundle_path, app_shell] {
    // The cache folder is looked up on the pool thread too. With a cache directory of /a/cache,
    // the icon code is given /a/cache/icons.
    return mac::app_icon_png(bundle_path, app_shell->cache_dir() / "icons");
  };
  Text png = co_await off_main(std::move(work));
  // The PNG is the answer's body as it stands, not wrapped in JSON. The status is 200 whatever the
  // string holds, so an empty result is answered the same way.
  co_return Answer{200, true, std::move(png)};
}

}  // namespace

// `bridge_open_app` is the one entry for `sync`; the others return awaitables. Callers use these
// strings, so renaming a function need not change its command name.
void link_storage_and_integration_commands(Bodies& bodies) {
  bodies.async("mcp_settings", mcp_settings);
  bodies.async("save_mcp_settings", save_mcp_settings);
  bodies.async("mcp_install_client", mcp_install_client);
  bodies.async("mcp_uninstall_client", mcp_uninstall_client);
  bodies.async("recording_storage", recording_storage);
  bodies.async("open_recording_folder", open_recording_folder);
  bodies.async("reset_recording_folder", reset_recording_folder);
  bodies.async("choose_recording_folder", choose_recording_folder);
  bodies.async("bridge_install_driver", bridge_install_driver);
  bodies.async("bridge_uninstall_driver", bridge_uninstall_driver);
  bodies.sync("bridge_open_app", bridge_open_app);
  bodies.async("bridge_pick_app", bridge_pick_app);
  bodies.async("bridge_save_routes", bridge_save_routes);
  bodies.async("app_icon", app_icon);
}

}  // namespace harkwell_desktop::main
