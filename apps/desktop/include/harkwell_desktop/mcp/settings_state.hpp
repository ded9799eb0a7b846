#pragma once
// The MCP settings screen: the record it shows (switches, the server program, the data folder,
// each AI client's state and a snippet to paste) and its four commands. The commands do their
// file and settings work on the blocking pool (off_main); the functions below them block.
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_core/json/codec.hpp"

namespace zc_engine {
class Engine;
}

namespace harkwell_desktop::mcp {

struct McpClientInfo {
  std::string id;
  std::string name;
  std::string config_path;
  bool installed = false;
  bool connected = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = McpClientInfo;
    return std::tuple{field("id", &T::id), field("name", &T::name),
                      field("config_path", &T::config_path), field("installed", &T::installed),
                      field("connected", &T::connected)};
  }
};

struct McpSettingsState {
  bool enabled = true;
  std::vector<std::string> excluded_project_ids;
  std::string binary_path;
  bool binary_exists = false;
  std::string data_dir;
  std::vector<McpClientInfo> clients;
  std::string config_snippet;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = McpSettingsState;
    return std::tuple{field("enabled", &T::enabled),
                      field("excluded_project_ids", &T::excluded_project_ids),
                      field("binary_path", &T::binary_path),
                      field("binary_exists", &T::binary_exists),
                      field("data_dir", &T::data_dir),
                      field("clients", &T::clients),
                      field("config_snippet", &T::config_snippet)};
  }
};

// Where the server program may lie, in order: beside the running executable, then (development
// builds only) the build tree's bin/harkwell-mcp (for test programs that lie elsewhere).
std::vector<std::filesystem::path> mcp_binary_candidates();

struct McpBinary {
  std::filesystem::path path;
  bool exists = false;
};
// The first candidate that is a regular file (links followed), else the first candidate, absent.
McpBinary resolve_mcp_binary(
    const std::vector<std::filesystem::path>& candidates = mcp_binary_candidates());

// [] when `data_dir` is the default data folder (compared by components, letter case counting),
// else ["--data-dir", data_dir].
std::vector<std::string> mcp_args(const std::filesystem::path& data_dir);

// The snippet to paste: {"mcpServers": {"harkwell": {"args", "command"}}} in the written form.
std::string config_snippet(const std::string& command, const std::vector<std::string>& args);

McpSettingsState build_state(
    zc_engine::Engine& engine,
    const std::vector<std::filesystem::path>& candidates = mcp_binary_candidates());

// The bodies of the commands, blocking. Errors: zc_core::Error "Unknown MCP client: {}",
// "harkwell-mcp binary is not built yet", the configuration file's, or the settings save's.
McpSettingsState save_mcp_settings_now(zc_engine::Engine& engine, bool enabled,
                                       const std::vector<std::string>& excluded_project_ids);
McpSettingsState install_client_now(
    zc_engine::Engine& engine, const std::string& client_id,
    const std::vector<std::filesystem::path>& candidates = mcp_binary_candidates());
McpSettingsState uninstall_client_now(zc_engine::Engine& engine, const std::string& client_id);

// The commands "mcp_settings", "save_mcp_settings", "mcp_install_client",
// "mcp_uninstall_client": the work on the blocking pool, each failure as err()'s message.
boost::asio::awaitable<McpSettingsState> mcp_settings(AppState& state);
boost::asio::awaitable<McpSettingsState> save_mcp_settings(AppState& state, bool enabled,
                                                           std::vector<std::string> excluded);
boost::asio::awaitable<McpSettingsState> mcp_install_client(AppState& state, std::string client_id);
boost::asio::awaitable<McpSettingsState> mcp_uninstall_client(AppState& state,
                                                              std::string client_id);

}  // namespace harkwell_desktop::mcp
