#pragma once
// The native-messaging host: the browser starts it for the extension and talks to it in pairing
// frames on standard input and output. "hello" and "pair" go on to the desktop's pairing socket,
// "launch_app" starts the desktop and waits for its socket. One thread, one task.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace harkwell_host {

// The bundle identifier the extension is told for a browser's desktop entry id: the Chromium
// family's entries map to their identifiers on the other platform ("chromium" →
// "org.chromium.chromium"), other ids stay as they are.
std::string bundle_id_for_entry(std::string_view entry_id);

// The browser that started this process: the desktop entry of the launcher named by
// CHROME_WRAPPER (the browsers export it to their children), else the application of the parent
// process; none when neither lies in a desktop entry. Reads /proc and the application folders.
std::optional<std::string> browser_bundle_id();

// `reply` with "browser_bundle_id" set to `browser` (null for none) when it is an object;
// anything else unchanged.
nlohmann::json with_browser(nlohmann::json reply, const std::optional<std::string>& browser);

// One request and its reply over a fresh connection to the desktop's pairing socket, in two
// steps so that the caller can do its own work while the desktop answers. Both steps together
// have 5 s. Each throws zc_core::Error when the socket cannot be reached, closes without a reply
// ("app closed the connection"), answers with a bad frame, or the time is up ("app did not answer
// in time").
class AppRequest {
 public:
  explicit AppRequest(const boost::asio::any_io_executor& executor);
  ~AppRequest();
  AppRequest(const AppRequest&) = delete;
  AppRequest& operator=(const AppRequest&) = delete;

  // Connects and writes the request.
  boost::asio::awaitable<void> send(const nlohmann::json& request);
  // Reads the reply.
  boost::asio::awaitable<nlohmann::json> reply();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : socket(executor) {}
    boost::asio::local::stream_protocol::socket socket;
    bool timed_out = false;
  };
  void check(const std::exception_ptr& failure) const;

  std::shared_ptr<State> state_;
  boost::asio::steady_timer limit_;
};

// Both steps of an AppRequest in one.
boost::asio::awaitable<nlohmann::json> ask_app(nlohmann::json request);

// Starts `harkwell-desktop` lying beside this program's executable in a session of its own,
// with standard input and output on /dev/null, and does not wait for it: main() has the kernel
// reap it when it ends (SIGCHLD with SA_NOCLDWAIT); another caller reaps it itself. Failures are
// ignored: the probes that follow tell whether the desktop came up.
void launch_desktop();

// Answers frames from `in` on `out` until `in` ends (returns 0). The browser for the replies is
// `find_browser()`, called once, for the first reply that carries it. A frame nested deeper than
// the pairing reader admits gets {"error": "message too deep", "type": "error"} and the loop goes
// on. Throws zc_core::Error for any other frame that cannot be read and for a reply that cannot
// be written.
boost::asio::awaitable<int> message_loop(boost::asio::posix::stream_descriptor& in,
                                         boost::asio::posix::stream_descriptor& out,
                                         std::function<std::optional<std::string>()> find_browser);

// The program: the loop on standard input and output; 0 at the end of input, 1 after "Error: "
// and the failure's text on standard error. Children it starts are reaped as they end.
int main();

}  // namespace harkwell_host
