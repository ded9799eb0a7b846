/*
 * Gathers what the MCP settings show and carries out the changes made there: saving the switch and
 * the excluded projects, and adding or removing this program's entry in a client's config file.
 * The blocking functions do the work on the engine and the files; the awaitables at the end wrap
 * them and run them through off_main. Each change finishes by building the whole state again, so
 * the answer reflects what the config and the client files hold afterwards.
 */
#include "harkwell_desktop/mcp/settings_state.hpp"

#include <unistd.h>

#include <algorithm>

#include "../path_text.hpp"
#include "harkwell_desktop/mcp/clients.hpp"
#include "harkwell_desktop/mcp/config_file.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/text.hpp"
#include "zc_engine/engine.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::mcp {

namespace fs = std::filesystem;

namespace {

// Installing, removing and the snippet share this key. is_client_connected looks for the same word
// through its own literal, so the two must change together.
constexpr char kEntry[] = "harkwell";

// Splits a path so that two spellings of one folder compare equal: "/a//b/./c/" and "/a/b/c" both
// give "/", "a", "b", "c". This is purely textual: ".." is kept and links are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    // Repeated separators: the root "/" is the only part made of them.
    if (s.find_first_not_of('/') == std::string::npos && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

// The order is the preference: the program beside the running executable comes before a
// development build.
std::vector<fs::path> mcp_binary_candidates() {
  std::vector<fs::path> out;
  if (auto exe = running_executable(); exe && exe->has_parent_path())
    out.push_back(exe->parent_path() / "harkwell-mcp");
#ifdef HARKWELL_DEV_MCP_BINARY
  out.emplace_back(HARKWELL_DEV_MCP_BINARY);
#endif
  return out;
}

// The first candidate that is a regular file, links followed, wins. When none is, the first
// candidate is still returned with false, so there is a path to show; an empty list gives an empty
// path.
McpBinary resolve_mcp_binary(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return {c, true};
  }
  return {candidates.empty() ? fs::path() : candidates.front(), false};
}

// The default data folder needs no arguments; another one is passed explicitly, so the MCP program
// opens the same data as this engine.
std::vector<std::string> mcp_args(const fs::path& data_dir) {
  if (components(zc_core::default_data_dir()) == components(data_dir)) return {};
  return {"--data-dir", detail::path_text(data_dir)};
}

std::string config_snippet(const std::string& command, const std::vector<std::string>& args) {
  try {
    zc_core::json::Value entry = zc_core::json::Value::object();
    entry["command"] = command;
    entry["args"] = args;
    zc_core::json::Value doc;
    doc["mcpServers"][kEntry] = std::move(entry);
    // Keys come out sorted, so "args" precedes "command" whatever the order of assignment above.
    return render_sorted(doc);
  } catch (const std::exception&) {
    return {};
  }
}

// Reads each client's file again on every call, so an entry edited by hand shows up the next time.
McpSettingsState build_state(zc_engine::Engine& engine, const std::vector<fs::path>& candidates) {
  // The section is copied once, so the switch and the excluded ids come from the same reading of
  // the config.
  const auto section = engine.config().mcp;
  const auto binary = resolve_mcp_binary(candidates);
  const auto args = mcp_args(engine.data_dir());
  McpSettingsState state;
  state.enabled = section.enabled;
  state.excluded_project_ids = section.excluded_project_ids;
  state.binary_path = detail::path_text(binary.path);
  state.binary_exists = binary.exists;
  state.data_dir = detail::path_text(engine.data_dir());
  for (const auto& spec : client_specs()) {
    state.clients.push_back({std::string(spec.id), std::string(spec.name),
                             detail::path_text(spec.config_path), spec.detected,
                             is_client_connected(spec.config_path)});
  }
  // Uses binary_path, so it has to follow that assignment.
  state.config_snippet = config_snippet(state.binary_path, args);
  return state;
}

McpSettingsState save_mcp_settings_now(zc_engine::Engine& engine, bool enabled,
                                       const std::vector<std::string>& excluded_project_ids) {
  std::vector<std::string> ids;
  for (const auto& raw : excluded_project_ids) {
    std::string id(zc_core::config::text::trim(raw));
    // Blank ids and repeats are dropped and first positions kept: " a ", "a", "", "b" becomes "a",
    // "b".
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
  }
  engine.update_config([&](zc_core::config::Config& c) {
    c.mcp.enabled = enabled;
    c.mcp.excluded_project_ids = ids;
  });
  return build_state(engine);
}

// Both checks come before the write: an unknown client or a missing binary throws and leaves the
// client's file untouched. An entry already there is replaced.
McpSettingsState install_client_now(zc_engine::Engine& engine, const std::string& client_id,
                                    const std::vector<fs::path>& candidates) {
  const auto client = find_client(client_id);
  const auto binary = resolve_mcp_binary(candidates);
  if (!binary.exists) throw zc_core::Error("harkwell-mcp binary is not built yet");
  upsert_mcp_config(client.config_path, kEntry, detail::path_text(binary.path),
                    mcp_args(engine.data_dir()));
  // The same candidates are passed on, so the state reports the binary that was just installed.
  return build_state(engine, candidates);
}

// Needs no binary, so an entry can be removed after the program has gone. Without an entry the
// client's file is not rewritten.
McpSettingsState uninstall_client_now(zc_engine::Engine& engine, const std::string& client_id) {
  const auto client = find_client(client_id);
  remove_mcp_config(client.config_path, kEntry);
  return build_state(engine);
}

boost::asio::awaitable<McpSettingsState> mcp_settings(AppState& state) {
  // The work holds its own copy of the engine pointer and does not touch the AppState reference.
  // The body starts only once awaited, so the state must live until then.
  auto engine = state.engine;
  auto work = [engine] { return build_state(*engine); };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<McpSettingsState> save_mcp_settings(AppState& state, bool enabled,
                                                           std::vector<std::string> excluded) {
  auto engine = state.engine;
  auto work = [engine, enabled, excluded = std::move(excluded)] {
    return save_mcp_settings_now(*engine, enabled, excluded);
  };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<McpSettingsState> mcp_install_client(AppState& state,
                                                            std::string client_id) {
  auto engine = state.engine;
  auto work = [engine, id = std::move(client_id)] { return install_client_now(*engine, id); };
  co_return co_await off_main(std::move(work));
}

boost::asio::awaitable<McpSettingsState> mcp_uninstall_client(AppState& state,
                                                              std::string client_id) {
  auto engine = state.engine;
  auto work = [engine, id = std::move(client_id)] { return uninstall_client_now(*engine, id); };
  co_return co_await off_main(std::move(work));
}

}  // namespace harkwell_desktop::mcp
