#pragma once
// McpSession: the built harkwell-mcp as a child process, spoken to as an AI assistant would: one
// JSON-RPC message per line on its standard input, one answer per line on its standard output.
// Used from one thread.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zc_test/pulse_server.hpp"

namespace zc_e2e {

class McpSession {
 public:
  // Starts the program with this process's environment and completes the MCP handshake. Throws
  // std::runtime_error when it does not answer.
  explicit McpSession(const std::filesystem::path& program);

  // Sends a request and returns its "result". Throws std::runtime_error on a JSON-RPC error, a
  // malformed line or silence (10 s).
  nlohmann::json request(const std::string& method, nlohmann::json params);
  // Calls a tool and returns the JSON its text content holds. Throws as request() does, and when
  // the tool reports an error.
  nlohmann::json call_tool(const std::string& name, nlohmann::json arguments);

 private:
  zc_test::Child child_;
  int next_id_ = 1;
};

}  // namespace zc_e2e
