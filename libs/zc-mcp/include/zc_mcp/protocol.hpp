#pragma once
// The MCP server's JSON-RPC 2.0 layer: the line loop over standard input and output, the frame
// writer, the dispatcher and the handshake. Everything runs on the caller's thread; nothing is kept
// between requests, so the functions are safe to call from any thread for distinct streams.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zc_core/error.hpp"

namespace zc_mcp {

// Every JSON value the server writes is a plain nlohmann::json: its objects keep their members in
// ascending byte order of the keys at every depth, which is the server's wire order.
using Json = nlohmann::json;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

// The longest line read, line feed not counted. A longer one is read past without being kept
// and answered as a parse error.
inline constexpr std::size_t kMaxLine = 8 * 1024 * 1024;

// A handler's failure that the peer receives as a JSON-RPC error reply with this code and text.
class RpcError : public zc_core::Error {
 public:
  RpcError(int code, const std::string& message) : zc_core::Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
Json rpc_error(const Json& id, int code, std::string_view message);

// The result of "initialize": the negotiated protocol revision and the server's constant
// capabilities, instructions and identity. Never fails.
Json handle_initialize(const Json& params);

// Answers one incoming message: the reply to write, or none (notifications, messages without id,
// values that are not objects). Handler failures become error replies; never throws except for
// lack of memory.
std::optional<Json> handle_message(const Json& message, const std::filesystem::path& data_dir);

// Appends the compact text of `message` and a line feed to `out` (members in key order).
void append_frame(std::string& out, const Json& message);

// Writes one message as a line to the file descriptor and waits until all of it is written.
// Throws zc_core::Error with the system's text when the write fails.
void write_frame(int fd, const Json& message);

// Reads messages, one per line, from `in_fd` and writes the replies to `out_fd` until the end of
// input (normal return). A line over kMaxLine bytes gets the parse error "Parse error: line longer
// than 8388608 bytes" (id null) and the loop goes on; at most kMaxLine bytes of a line are held.
// Throws zc_core::Error when reading or writing fails or when a line is not valid UTF-8 ("stream
// did not contain valid UTF-8").
void serve(int in_fd, int out_fd, const std::filesystem::path& data_dir);

// serve() on standard input and standard output.
void serve_stdio(const std::filesystem::path& data_dir);

}  // namespace zc_mcp
