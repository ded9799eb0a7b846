/*
 * Works out where each supported MCP client keeps its config file and whether that client seems
 * present. The paths are built afresh on every call from the home directory and the environment,
 * so nothing is cached here.
 */
#include "harkwell_desktop/mcp/clients.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "zc_core/error.hpp"

namespace harkwell_desktop::mcp {

namespace fs = std::filesystem;

namespace {

// Any kind of entry counts, links followed; one that cannot be examined counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // The found entry points into the buffer on this stack, so the directory is copied into a path
  // before returning.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::vector<ClientSpec> client_specs() {
  const auto home = home_dir();
  if (!home) return {};
  fs::path config_home = *home / ".config";
  // A relative or empty XDG_CONFIG_HOME is ignored and ~/.config stands.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute())
    config_home = xdg;
  const fs::path claude = config_home / "Claude";
  return {
      {"claude_desktop", "Claude Desktop", claude / "claude_desktop_config.json",
       entry_exists(claude)},
      {"cursor", "Cursor", *home / ".cursor" / "mcp.json", entry_exists(*home / ".cursor")},
      {"claude_code", "Claude Code", *home / ".claude.json",
       entry_exists(*home / ".claude.json") || entry_exists(*home / ".claude")},
  };
}

ClientSpec find_client(std::string_view id) {
  // An empty list, as when no home is found, also ends in the throw below.
  for (auto& spec : client_specs())
    if (spec.id == id) return spec;
  throw zc_core::Error("Unknown MCP client: " + std::string(id));
}

}  // namespace harkwell_desktop::mcp
