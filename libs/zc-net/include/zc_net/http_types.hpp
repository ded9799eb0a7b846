#pragma once
// Plain values of an HTTP exchange: header lists, requests with raw or multipart bodies, the
// per-request options (time-outs, redirects, streaming, size limit) and responses. Value types;
// share a const one between threads, never a mutable one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zc_net {

// An ordered list of header fields. Names compare without regard to case; repeated names stay.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void set(std::string name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);
  // The first field of that name, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Case-insensitive ASCII comparison of header names.
bool header_name_equals(std::string_view a, std::string_view b);

// A multipart/form-data body: text fields and file parts, sent in the order added.
class MultipartForm {
 public:
  struct Part {
    std::string name;
    std::string data;                           // the bytes, unless `path` is set
    std::optional<std::filesystem::path> path;  // read from disk while sending
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
  };

  MultipartForm& add_field(std::string name, std::string value);
  // A file part from memory.
  MultipartForm& add_file(std::string name, std::string filename, std::string content_type,
                          std::string data);
  // A file part read from `path` during the transfer; the file must stay until the request ends.
  MultipartForm& add_file_from_path(std::string name, std::filesystem::path path,
                                    std::string filename, std::string content_type);

  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // No body, a raw body (its Content-Type goes in `headers`), or a multipart form.
  std::variant<std::monostate, std::string, MultipartForm> body;
};

// Download progress: bytes of the response body so far and the announced total when known.
struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

// What bounds a request that sets no limits of its own.
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout = std::chrono::minutes(5);
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{64} << 20;

struct RequestOptions {
  // Time to establish the connection (TCP and TLS). A connect time-out is reported as
  // ConnectFailed: nothing reached the server.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Longest stretch in which no byte moves once connected, including the wait for the answer.
  // Whole seconds (rounded up); zero turns it off. Language-model calls use 180 s.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Limit on the whole exchange. Zero opts out: no limit at all.
  std::chrono::milliseconds total_timeout{kDefaultTotalTimeout};
  // Redirects are returned as responses unless this is set; then up to 5 are followed, to
  // HTTPS addresses only.
  bool follow_redirects = false;
  // Status >= 400 throws HttpError(HttpStatus) carrying status, headers and body. Such a body is
  // read only to its first 64 KiB (or max_body_bytes when smaller): the error keeps what was read.
  bool raise_for_status = false;
  // A body larger than this aborts the transfer with HttpError(SizeLimit). std::nullopt opts out:
  // no limit at all.
  std::optional<std::uint64_t> max_body_bytes = kDefaultMaxBodyBytes;
  // When set, body bytes go here instead of Response::body. Runs on the client's strand: keep it
  // short. An exception thrown here aborts the transfer and reaches the caller as is.
  std::function<void(std::string_view chunk)> on_data;
  // Called after each piece of the body arrives, on the client's strand.
  std::function<void(const Progress&)> on_progress;
};

struct Response {
  int status = 0;
  Headers headers;               // of the final response (after followed redirects)
  std::string body;              // empty when the body was streamed elsewhere
  std::uint64_t body_bytes = 0;  // body size as received, streamed or not
  std::string effective_url;

  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

}  // namespace zc_net
