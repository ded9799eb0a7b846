/*
 * Finds the value after the first --data-dir; a flag in last place has none.
 */
#include "zc_mcp/command_line.hpp"

namespace zc_mcp {

std::optional<std::filesystem::path> data_dir_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--data-dir") return std::filesystem::path(args[i + 1]);
  return std::nullopt;
}

}  // namespace zc_mcp
