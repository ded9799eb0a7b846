#pragma once
// The access gate of every tool call and resource read: the user's MCP settings, the set of hidden
// context projects, the per-request read-only store and the per-recording access test.
// Stateless functions; each call reads the disk anew.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "zc_core/config/config.hpp"
#include "zc_store/store.hpp"

namespace zc_mcp {

inline constexpr std::string_view kAccessDisabled = "MCP access is disabled in Harkwell Settings.";
inline constexpr std::string_view kSettingsUnreadable =
    "The Harkwell settings could not be read, so MCP access is off until they are fixed.";

// The MCP section of config.json as the gate sees it.
struct McpAccess {
  zc_core::config::McpConfig config;
  // config.json exists but could not be read or is not a valid settings document. Access is then
  // off (a damaged file must not open recordings the user hid).
  bool settings_unreadable = false;

  bool allowed() const { return config.enabled && !settings_unreadable; }
  // The refusal text while access is off.
  std::string_view refusal() const {
    return settings_unreadable ? kSettingsUnreadable : kAccessDisabled;
  }
};

// Context-project ids whose recordings are hidden; compared exactly.
using ExcludedSet = std::unordered_set<std::string>;

// Reads the `mcp` section of config.json in `data_dir` with the strict settings reader. A missing
// file gives the defaults (enabled, nothing excluded); any other failure to read or parse it gives
// `settings_unreadable`. Never throws except for lack of memory.
McpAccess load_mcp_config(const std::filesystem::path& data_dir);

ExcludedSet excluded_set(const McpAccess& access);

// Opens zc.db of `data_dir` read-only. Returns null when the file does not exist (nothing is
// created). Throws RpcError -32603 "Could not open Harkwell database: {e}" when it exists but does
// not open.
std::shared_ptr<zc_store::Store> open_store(const std::filesystem::path& data_dir);

// True unless one of the recording's context projects is excluded. An unknown id is allowed.
// Throws the store's error.
bool session_allowed(zc_store::Store& store, const ExcludedSet& excluded,
                     const std::string& session_id);

}  // namespace zc_mcp
