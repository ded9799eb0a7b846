#pragma once
// "resources/read": the recent-recordings index, a recording's report and its transcript, behind
// the same access gate as the tools. Stateless; safe from any thread.
#include <filesystem>

#include "zc_mcp/protocol.hpp"

namespace zc_mcp {

inline constexpr std::string_view kRecentUri = "harkwell://recordings/recent";

// {"contents": [{"mimeType", "text", "uri"}]}. Throws RpcError for every failure.
Json handle_resource_read(const Json& params, const std::filesystem::path& data_dir);

}  // namespace zc_mcp
