#pragma once
// The AI clients that can start the MCP server, where each keeps its configuration file on this
// system and how to tell that it is present. Built afresh at every call from the environment
// ($HOME, $XDG_CONFIG_HOME) and the file system; safe from any thread that does not change the
// environment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell_desktop::mcp {

struct ClientSpec {
  std::string_view id;
  std::string_view name;
  std::filesystem::path config_path;
  bool detected = false;
};

// $HOME when set and not empty, else the account's home folder; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

// "claude_desktop" ($XDG_CONFIG_HOME, else ~/.config: Claude/claude_desktop_config.json, detected
// by its folder), "cursor" (~/.cursor/mcp.json, by ~/.cursor) and "claude_code" (~/.claude.json,
// by itself or ~/.claude), in this order; empty without a home folder.
std::vector<ClientSpec> client_specs();

// The client with exactly this id. Throws zc_core::Error "Unknown MCP client: {id}".
ClientSpec find_client(std::string_view id);

}  // namespace harkwell_desktop::mcp
