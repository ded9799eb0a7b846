/*
 * Speaks JSON-RPC with a child process over its pipes, one line out and one line back. The
 * constructor completes the handshake, so a constructed session can take calls at once. Tool calls
 * go through the general request path, which matches each answer to its id.
 */
#include "mcp_session.hpp"

#include <stdexcept>

namespace zc_e2e {

using nlohmann::json;

McpSession::McpSession(const std::filesystem::path& program)
    : child_({program.string()}, /*read_output=*/true, /*write_input=*/true) {
  const json init = request("initialize", {{"protocolVersion", "2025-06-18"},
                                           {"capabilities", json::object()},
                                           {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}});
  if (!init.contains("serverInfo")) throw std::runtime_error("no serverInfo in " + init.dump());
  // A notification has no id and gets no answer, so it is written directly; request() would wait
  // for a line and throw.
  child_.write(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n");
}

json McpSession::request(const std::string& method, json params) {
  const int id = next_id_++;
  child_.write(
      json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
          .dump() +
      "\n");
  const auto line = child_.read_line(std::chrono::seconds(10));
  if (!line) throw std::runtime_error("harkwell-mcp did not answer " + method);
  const json answer = json::parse(*line, nullptr, false);
  // Ids start at 1, so a line without an id reads as 0 and never matches.
  if (answer.is_discarded() || answer.value("id", 0) != id)
    throw std::runtime_error("unexpected answer to " + method + ": " + *line);
  if (answer.contains("error")) throw std::runtime_error(method + " failed: " + *line);
  return answer["result"];
}

json McpSession::call_tool(const std::string& name, json arguments) {
  const json result =
      request("tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
  const auto& content = result.at("content");
  // A tool's own failure arrives inside a successful result, so request() lets it through.
  if (result.value("isError", false) || content.empty())
    throw std::runtime_error(name + " failed: " + result.dump());
  return json::parse(content[0].at("text").get<std::string>());
}

}  // namespace zc_e2e
