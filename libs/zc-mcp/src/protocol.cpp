#include "zc_mcp/protocol.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "store_reads.hpp"
#include "zc_core/json/parse.hpp"
#include "zc_mcp/catalogue.hpp"
#include "zc_mcp/resources.hpp"
#include "zc_mcp/tool_call.hpp"
#include "zc_mcp/unicode.hpp"

namespace zc_mcp {

namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr std::string_view kDefaultRevision = "2025-03-26";
constexpr std::array<std::string_view, 3> kRevisions = {"2025-06-18", "2025-03-26", "2024-11-05"};

[[noreturn]] void fail_errno(int err) {
  throw zc_core::Error(std::strerror(err));
}

enum class LineRead {
  kLine,     // a line, in the caller's buffer
  kTooLong,  // a line over kMaxLine bytes, read to its end and dropped
  kEnd,      // nothing was left to read
};

// Standard input behind a buffer of kBufferSize bytes; lines of up to kMaxLine bytes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Replaces `line` with the bytes up to and including the next line feed, or up to the end of
  // input. A line whose bytes before its line feed are more than kMaxLine is read on to its end
  // without being kept: `line` is then empty.
  LineRead read_line(std::string& line) {
    line.clear();
    bool too_long = false;
    for (;;) {
      if (pos_ == len_) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          fail_errno(errno);
        }
        if (n == 0) {
          if (too_long) return LineRead::kTooLong;
          return line.empty() ? LineRead::kEnd : LineRead::kLine;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_.data() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : len_ - pos_;
      if (!too_long && line.size() + take - (nl ? 1 : 0) > kMaxLine) {
        too_long = true;
        std::string().swap(line);  // give the memory back while the rest goes by
      }
      if (!too_long) line.append(start, take);
      pos_ += take;
      if (nl) return too_long ? LineRead::kTooLong : LineRead::kLine;
    }
  }

 private:
  int fd_;
  std::array<char, kBufferSize> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Json dispatch(std::string_view method, const Json& params, const std::filesystem::path& data_dir) {
  if (method == "ping") return Json::object();
  if (method == "initialize") return handle_initialize(params);
  if (method == "tools/list") return Json{{"tools", tool_definitions()}};
  if (method == "tools/call") return handle_tool_call(params, data_dir);
  if (method == "resources/list") return Json{{"resources", resource_definitions()}};
  if (method == "resources/read") return handle_resource_read(params, data_dir);
  if (method == "resources/templates/list")
    return Json{{"resourceTemplates", resource_templates()}};
  throw RpcError(kMethodNotFound, "Method not found: " + std::string(method));
}

}  // namespace

Json rpc_error(const Json& id, int code, std::string_view message) {
  return Json{{"error", Json{{"code", code}, {"message", std::string(message)}}},
              {"id", id},
              {"jsonrpc", "2.0"}};
}

Json handle_initialize(const Json& params) {
  std::string_view revision = kDefaultRevision;
  if (params.is_object()) {
    const auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      for (std::string_view known : kRevisions)
        if (asked == known) revision = known;
    }
  }
  return Json{
      {"capabilities", Json{{"resources", Json{{"listChanged", false}, {"subscribe", false}}},
                            {"tools", Json{{"listChanged", false}}}}},
      {"instructions",
       "Read-only access to Harkwell's local recordings, transcripts, speaker profiles, and "
       "summaries. Cross-session searches return source-attributed hits per recording without "
       "merging unrelated sessions."},
      {"protocolVersion", std::string(revision)},
      {"serverInfo",
       Json{{"name", "harkwell"}, {"title", "Harkwell Recordings"}, {"version", "0.1.0"}}}};
}

std::optional<Json> handle_message(const Json& message, const std::filesystem::path& data_dir) {
  if (!message.is_object()) return std::nullopt;
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  const Json id = has_id ? *id_it : Json(nullptr);
  const auto method_it = message.find("method");
  const bool has_method = method_it != message.end() && method_it->is_string();
  if (!has_method) {
    if (!has_id) return std::nullopt;
    return rpc_error(id, kInvalidRequest, "Invalid Request: missing method");
  }
  if (!has_id) return std::nullopt;
  const auto& method = method_it->get_ref<const std::string&>();
  if (method.starts_with("notifications/")) return std::nullopt;
  const auto params_it = message.find("params");
  const Json& params = params_it != message.end() ? *params_it : Json(nullptr);
  try {
    return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", dispatch(method, params, data_dir)}};
  } catch (const RpcError& e) {
    return rpc_error(id, e.code(), e.what());
  } catch (const std::exception& e) {
    // A failure that no handler mapped still answers the request instead of ending the loop.
    return rpc_error(id, kInternalError, store_busy(e) ? kStoreBusy : std::string_view(e.what()));
  }
}

void append_frame(std::string& out, const Json& message) {
  // Texts read from the database may hold ill-formed UTF-8; they go out with U+FFFD in place of
  // the bad bytes rather than failing the reply.
  out += message.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
}

void write_frame(int fd, const Json& message) {
  std::string out;
  out.reserve(128);
  append_frame(out, message);
  write_all(fd, out);
}

void serve(int in_fd, int out_fd, const std::filesystem::path& data_dir) {
  LineReader reader(in_fd);
  std::string line;
  for (;;) {
    const LineRead read = reader.read_line(line);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) {
      write_frame(out_fd, rpc_error(nullptr, kParseError,
                                    "Parse error: line longer than " + std::to_string(kMaxLine) +
                                        " bytes"));
      continue;
    }
    if (!is_valid_utf8(line)) throw zc_core::Error("stream did not contain valid UTF-8");
    const std::string_view text = trim_ws(line);
    if (text.empty()) continue;
    Json message;
    try {
      message = Json(zc_core::json::parse(text, zc_core::json::RepeatedKeys::kLastWins));
    } catch (const zc_core::json::ReadError& e) {
      write_frame(out_fd, rpc_error(nullptr, kParseError, std::string("Parse error: ") + e.what()));
      continue;
    }
    if (auto reply = handle_message(message, data_dir)) write_frame(out_fd, *reply);
  }
}

void serve_stdio(const std::filesystem::path& data_dir) {
  serve(STDIN_FILENO, STDOUT_FILENO, data_dir);
}

}  // namespace zc_mcp
