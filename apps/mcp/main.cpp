// harkwell-mcp: the MCP server that AI assistants start as a child process. It answers JSON-RPC
// over standard input and output and reads the data folder's settings and database read-only.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zc_core/config/data_dir.hpp"
#include "zc_mcp/command_line.hpp"
#include "zc_mcp/protocol.hpp"
#include "zc_runtime/log.hpp"

namespace harkwell_mcp {

int main(int argc, char** argv) {
  zc_runtime::configure_logging("warn,zc_mcp=info");
  // A client that goes away must end the loop with a write error, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto chosen = zc_mcp::data_dir_argument(args);
  const std::filesystem::path data_dir = chosen ? *chosen : zc_core::default_data_dir();
  try {
    zc_mcp::serve_stdio(data_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace harkwell_mcp

int main(int argc, char** argv) {
  return harkwell_mcp::main(argc, argv);
}
