#pragma once
// HttpServer: a scriptable HTTP/1.1 peer on 127.0.0.1 for tests that fake remote services. It
// answers on its own thread, from fixed replies or handlers chosen by method and path, can delay,
// stream, hold an answer until the test lets it go, or drop the connection, and records every
// request it read. Thread-safe: scripting and inspecting from the test thread while it serves is
// fine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zc_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header by case-insensitive name, or nothing.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', empty if none
  HeaderList headers;
  std::string body;  // de-chunked when sent chunked

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// A door that held replies wait behind until the test opens it; once open it stays open. A held
// reply keeps the server answering other connections. Thread-safe.
class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

// Where a reply waits for its gate: before anything is sent (piece 0), or before that piece of a
// streamed body.
struct Hold {
  std::size_t before_piece = 0;
  std::shared_ptr<Gate> gate;
};

// How a reply misbehaves on purpose.
enum class Drop {
  None,
  BeforeResponse,  // close the connection without answering (after any delay)
  AfterHeaders,    // send the status line and headers, then close
  MidBody,         // send `drop_after` body bytes of the announced body, then close
};

struct Reply {
  int status = 200;
  HeaderList headers;  // Content-Length / Transfer-Encoding are added unless given here
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  // A streamed body: the pieces go out one by one with `piece_delay` before each after the
  // first; `chunked` sends them with Transfer-Encoding: chunked, else under one Content-Length.
  // When `pieces` is non-empty `body` is ignored.
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_delay{0};
  bool chunked = false;
  Drop drop = Drop::None;
  std::size_t drop_after = 0;
  bool close = false;  // answer with Connection: close and close afterwards
  // Sent as they are instead of an HTTP answer (after any delay); then the connection closes.
  std::optional<std::string> raw;
  // Points where the reply waits (after `delay` and any `piece_delay`) until a gate opens.
  std::vector<Hold> holds;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
  static Reply stream(std::vector<std::string> pieces, std::chrono::milliseconds piece_delay,
                      bool chunked = true);
  static Reply bytes(std::string raw);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpServer {
 public:
  enum class Scheme { Http, Https };

  HttpServer();
  // With Scheme::Https it speaks TLS with a certificate for "localhost" and 127.0.0.1 from a
  // TestAuthority made now (trust ca_file()).
  explicit HttpServer(Scheme scheme);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a free port on 127.0.0.1 and starts serving. Throws if the socket cannot be bound.
  void start();
  // Closes the listener and every connection and joins the thread. Idempotent.
  void stop();

  std::uint16_t port() const;
  // The test authority's certificate (https); empty for plain http.
  std::filesystem::path ca_file() const;
  std::string base_url() const;                  // "http[s]://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  // Routes by exact method ("*" for any) and path (without query). Later routes for the same
  // method and path replace earlier ones. Handlers run on the server thread; what they throw
  // becomes a 500 reply.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);
  // For requests no route matches; the default answers 404.
  void otherwise(Handler handler);

  // Requests fully read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // TCP connections accepted so far (shows whether clients reuse connections).
  std::size_t connections_accepted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zc_test
