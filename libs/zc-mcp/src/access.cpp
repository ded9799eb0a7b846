#include "zc_mcp/access.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "zc_mcp/protocol.hpp"
#include "zc_mcp/queries.hpp"

namespace zc_mcp {

namespace {

enum class FileState { kAbsent, kPresent, kUnknown };

// Whether `path` exists. A failure to look (a folder on the way that cannot be searched) is not
// taken as absence.
FileState file_state(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return FileState::kAbsent;
  if (ec) return FileState::kUnknown;
  return FileState::kPresent;
}

}  // namespace

McpAccess load_mcp_config(const std::filesystem::path& data_dir) {
  McpAccess access;
  const auto path = data_dir / "config.json";
  if (file_state(path) == FileState::kAbsent) return access;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      access.settings_unreadable = true;
      return access;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
      access.settings_unreadable = true;
      return access;
    }
    access.config = zc_core::config::Config::read_strict(text).mcp;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // A folder in place of the file, an unreadable file, malformed JSON, a wrong type: the gate
    // stays closed rather than falling back to "everything visible".
    access = McpAccess{};
    access.settings_unreadable = true;
  }
  return access;
}

ExcludedSet excluded_set(const McpAccess& access) {
  return ExcludedSet(access.config.excluded_project_ids.begin(),
                     access.config.excluded_project_ids.end());
}

std::shared_ptr<zc_store::Store> open_store(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "zc.db";
  // Any failure to find the file means there is no database yet; nothing is ever created here.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return nullptr;
  try {
    return zc_store::Store::open_readonly(path.string());
  } catch (const std::exception& e) {
    throw RpcError(kInternalError, std::string("Could not open Harkwell database: ") + e.what());
  }
}

bool session_allowed(zc_store::Store& store, const ExcludedSet& excluded,
                     const std::string& session_id) {
  // The ids are read even when nothing is excluded, so that a damaged store shows here first.
  const auto ids = session_project_ids(store, session_id);
  if (excluded.empty()) return true;
  for (const auto& id : ids)
    if (excluded.count(id)) return false;
  return true;
}

}  // namespace zc_mcp
