#pragma once
// The frame of "tools/call": the access gate, the store opened for the one call, the dispatch to
// the six tools and the tool-result object. Stateless; safe from any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "zc_mcp/protocol.hpp"

namespace zc_mcp {

// A refusal that the assistant reads: a tool result with "isError" true.
struct Refusal {
  std::string message;
};

// What a tool ends in besides a JSON-RPC error (thrown as RpcError): a value or a refusal.
using ToolOutcome = std::variant<Json, Refusal>;

// {"content": [{"text": <value pretty-printed>, "type": "text"}], "isError": false}. Throws
// RpcError -32603 "Serialization failed: {e}" when the value cannot be written.
Json tool_ok(const Json& value);
// {"content": [{"text": message, "type": "text"}], "isError": true}. Never fails.
Json tool_err(std::string_view message);

// The value pretty-printed as the tools write it: two-space indentation, members in key order.
std::string pretty(const Json& value);

// Answers "tools/call". Throws RpcError for the JSON-RPC errors of the frame and of the tools.
Json handle_tool_call(const Json& params, const std::filesystem::path& data_dir);

}  // namespace zc_mcp
