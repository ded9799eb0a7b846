// The host's message loop: one reply frame per request frame, in order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>

#include "harkwell_host/host.hpp"
#include "zc_core/error.hpp"
#include "zc_local_api/pairing_frame.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_host {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The browser, asked for on the first reply that tells it and kept: a "launch_app" or an unknown
// message never needs it.
class BrowserOnce {
 public:
  explicit BrowserOnce(std::function<std::optional<std::string>()> find) : find_(std::move(find)) {}
  const std::optional<std::string>& get() {
    if (!found_) found_ = find_();
    return *found_;
  }

 private:
  std::function<std::optional<std::string>()> find_;
  std::optional<std::optional<std::string>> found_;
};

constexpr int kLaunchProbes = 40;
constexpr auto kProbePause = std::chrono::milliseconds(250);

const json* type_of(const json& request) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find("type");
  return it != request.end() && it->is_string() ? &*it : nullptr;
}

asio::awaitable<json> relay(const json& request, const json& type, BrowserOnce& browser) {
  json reply;
  bool answered = false;
  try {
    AppRequest ask(co_await asio::this_coro::executor);
    co_await ask.send(request);
    // The browser is looked up while the desktop answers: both replies tell it.
    browser.get();
    reply = co_await ask.reply();
    answered = true;
  } catch (const std::exception&) {
    // Any failure to reach the desktop is the same news for the extension: it is not running.
  }
  if (!answered) reply = {{"app_version", nullptr}, {"status", "app_not_running"}, {"type", type}};
  if (!reply.is_object()) co_return reply;
  co_return with_browser(std::move(reply), browser.get());
}

asio::awaitable<json> launch() {
  launch_desktop();
  const json hello = {{"type", "hello"}};
  for (int probe = 0; probe < kLaunchProbes; ++probe) {
    co_await zc_runtime::sleep(kProbePause);
    bool answered = false;
    try {
      co_await ask_app(hello);
      answered = true;
    } catch (const std::exception&) {
    }
    if (answered) co_return json{{"status", "ready"}, {"type", "launch_app"}};
  }
  co_return json{{"status", "app_not_running"}, {"type", "launch_app"}};
}

}  // namespace

asio::awaitable<int> message_loop(asio::posix::stream_descriptor& in,
                                  asio::posix::stream_descriptor& out,
                                  std::function<std::optional<std::string>()> find_browser) {
  BrowserOnce browser(std::move(find_browser));
  for (;;) {
    std::optional<json> request;
    bool too_deep = false;
    try {
      request = co_await zc_local_api::pairing::read_msg(in);
    } catch (const zc_local_api::pairing::MessageTooDeep&) {
      // Read whole but refused: the stream is still in step, so the browser gets an answer and
      // the loop goes on.
      too_deep = true;
    }
    if (!too_deep && !request) co_return 0;
    json reply;
    const json* type = too_deep ? nullptr : type_of(*request);
    if (too_deep) {
      reply = {{"error", "message too deep"}, {"type", "error"}};
    } else if (type != nullptr && (*type == "hello" || *type == "pair")) {
      reply = co_await relay(*request, *type, browser);
    } else if (type != nullptr && *type == "launch_app") {
      reply = co_await launch();
    } else {
      reply = {{"error", "unknown message"}, {"type", "error"}};
    }
    co_await zc_local_api::pairing::write_msg(out, reply);
  }
}

int main() {
  // A browser that goes away while a reply is written must give an error exit, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // A desktop this host launched and that has ended since is reaped by the kernel at once: no
  // zombie while the host runs. The flag is not inherited through exec.
  struct sigaction children {};
  children.sa_handler = SIG_DFL;
  children.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&children.sa_mask);
  ::sigaction(SIGCHLD, &children, nullptr);
  std::exception_ptr failure;
  int code = 0;
  try {
    asio::io_context context(1);
    // Copies that no child inherits: a launched desktop holding the browser's pipes would keep
    // the port open after the host ends.
    asio::posix::stream_descriptor in(context, ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    asio::posix::stream_descriptor out(context, ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    asio::co_spawn(context, message_loop(in, out, &browser_bundle_id),
                   [&](std::exception_ptr error, int result) {
                     failure = error;
                     code = result;
                   });
    context.run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return code;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: unknown failure\n");
  }
  return 1;
}

}  // namespace harkwell_host
