// The loopback server of a waiting sign-in: plain HTTP/1.1, GET only, one answer per connection.
// It answers every request itself and hands at most one outcome to the waiting command.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <vector>

#include "form.hpp"
#include "harkwell_desktop/account/sign_in.hpp"
#include "zc_runtime/accept_pause.hpp"
#include "zc_runtime/cloexec_socket.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/deadline.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/task.hpp"
#include "zc_runtime/timer.hpp"

namespace harkwell_desktop::account {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxCode = 2048;

// A callback's outcome: the code, or an error code.
struct Outcome {
  bool ok = false;
  std::string value;
};

std::string answer(int status, const char* reason, std::string_view type, std::string_view body,
                   bool page) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: ";
  out += type;
  out += "\r\n";
  if (page) out += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

struct CallbackServer : std::enable_shared_from_this<CallbackServer> {
  std::optional<std::string> expected_state;
  std::string path;
  l10n::Lang lang;
  CallbackLimits limits;

  std::mutex holder_mu;
  std::optional<zc_runtime::OneshotSender<Outcome>> holder;

  std::mutex tasks_mu;
  bool stopped = false;
  std::vector<zc_runtime::TaskHandle> tasks;

  // Exactly one outcome gets through: the first to take the sender.
  void deliver(Outcome outcome) {
    std::optional<zc_runtime::OneshotSender<Outcome>> sender;
    {
      std::lock_guard lock(holder_mu);
      sender = std::exchange(holder, std::nullopt);
    }
    if (sender) sender->send(std::move(outcome));
  }

  void track(zc_runtime::TaskHandle task) {
    std::lock_guard lock(tasks_mu);
    if (stopped) {
      task.cancel();
      return;
    }
    // Ended connections go, so the list stays as long as the connections open now.
    std::erase_if(tasks, [](const zc_runtime::TaskHandle& t) { return t.finished(); });
    tasks.push_back(std::move(task));
  }

  void shutdown() {
    std::vector<zc_runtime::TaskHandle> running;
    {
      std::lock_guard lock(tasks_mu);
      stopped = true;
      running.swap(tasks);
    }
    for (auto& t : running) t.cancel();
  }

  // The answer to one request head.
  std::string handle(std::string_view head) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
      return answer(400, "Bad Request", "text/plain", "bad request", false);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    const std::string_view target_path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (target_path != path) return answer(404, "Not Found", "text/plain", "not found", false);
    if (method != "GET")
      return answer(405, "Method Not Allowed", "text/plain", "method not allowed", false);
    const auto callback = OAuthCallback::parse(query);
    if (!callback) return answer(400, "Bad Request", "text/plain", "bad query", false);
    const auto page = [this](bool success) {
      return answer(200, "OK", "text/html; charset=utf-8", callback_page(lang, success), true);
    };
    // Byte for byte: the state guards against a request forged by another page.
    if (expected_state && (!callback->state || *callback->state != *expected_state))
      return page(false);
    Outcome outcome;
    if (callback->code && !callback->code->empty() && callback->code->size() <= kMaxCode)
      outcome = {true, *callback->code};
    else if (callback->error == std::optional<std::string>("access_denied"))
      outcome = {false, "sign_in_cancelled"};
    else
      outcome = {false, "sign_in_failed"};
    const bool ok = outcome.ok;
    deliver(std::move(outcome));
    return page(ok);
  }

  // `slot` is this connection's place among the server's max_connections; it is given back when
  // the task ends.
  static asio::awaitable<void> serve(std::shared_ptr<CallbackServer> self, tcp::socket socket,
                                     zc_runtime::SemaphorePermit slot) {
    (void)slot;
    const auto strand = co_await asio::this_coro::executor;
    // Closes the socket when the head is late: the pending read then ends.
    zc_runtime::Deadline deadline(strand);
    deadline.arm(self->limits.head_timeout, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    std::string buf;
    std::string reply;
    for (;;) {
      char tmp[4096];
      boost::system::error_code ec;
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buf.append(tmp, n);
      const auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        reply = self->handle(std::string_view(buf).substr(0, end));
        break;
      }
      if (buf.size() > kMaxHead) {
        reply = answer(431, "Request Header Fields Too Large", "text/plain", "too large", false);
        break;
      }
    }
    deadline.disarm();
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<CallbackServer> self,
                                           tcp::acceptor listener) {
    // Permits outlive the loop: each connection task holds the semaphore's state with its own.
    zc_runtime::Semaphore slots(self->limits.max_connections);
    for (;;) {
      // A free slot first: while every slot is taken, peers wait in the backlog.
      auto slot = co_await slots.acquire();
      auto [ec, socket] = co_await zc_runtime::accept_cloexec(listener);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // A connection that went before it was taken is skipped; lacking descriptors, the loop
        // would otherwise spin on the connection still queued.
        const auto pause = zc_runtime::accept_pause(ec);
        if (pause.count() > 0) co_await zc_runtime::sleep(pause);
        continue;
      }
      auto ex = listener.get_executor();
      self->track(zc_runtime::spawn(ex, serve(self, std::move(socket), std::move(slot))));
    }
  }
};

asio::awaitable<Outcome> receive_outcome(zc_runtime::OneshotReceiver<Outcome>& rx) {
  try {
    co_return co_await rx.receive();
  } catch (const zc_runtime::ChannelClosed&) {
    co_return Outcome{false, "sign_in_failed"};
  }
}

asio::awaitable<Outcome> receive_cancel(zc_runtime::OneshotReceiver<std::monostate>& rx) {
  try {
    co_await rx.receive();
  } catch (const zc_runtime::ChannelClosed&) {
    // A dropped signal counts as fired.
  }
  co_return Outcome{false, "sign_in_cancelled"};
}

asio::awaitable<Outcome> expire(std::chrono::nanoseconds limit) {
  co_await zc_runtime::sleep(std::chrono::duration_cast<zc_runtime::Clock::duration>(limit));
  co_return Outcome{false, "sign_in_timed_out"};
}

}  // namespace

std::optional<OAuthCallback> OAuthCallback::parse(std::string_view query) {
  auto pairs = form_decode(query, {"code", "state", "error"});
  if (!pairs) return std::nullopt;
  OAuthCallback c;
  auto take = [&](const char* key, std::optional<std::string>& field) {
    if (auto it = pairs->find(key); it != pairs->end()) field = std::move(it->second);
  };
  take("code", c.code);
  take("state", c.state);
  take("error", c.error);
  return c;
}

asio::awaitable<std::string> wait_for_callback(WaitParams params) {
  using namespace asio::experimental::awaitable_operators;
  auto server = std::make_shared<CallbackServer>();
  server->expected_state = std::move(params.expected_state);
  server->path = std::move(params.path);
  server->lang = params.lang;
  server->limits = params.limits;
  auto [tx, rx] = zc_runtime::oneshot<Outcome>();
  server->holder.emplace(std::move(tx));

  auto ex = params.listener.get_executor();
  server->track(
      zc_runtime::spawn(ex, CallbackServer::accept_loop(server, std::move(params.listener))));
  // The limit runs from here, with the browser starting.
  if (params.open) {
    auto open = std::move(params.open);
    zc_runtime::spawn(ex, [server, open = std::move(open)]() -> asio::awaitable<void> {
      bool opened = false;
      // Named first: GCC 12 destroys a lambda written inside a co_await expression twice.
      auto run_opener = [open] { return open(); };
      try {
        opened = co_await zc_runtime::blocking(std::move(run_opener));
      } catch (const std::exception&) {
        opened = false;
      }
      if (!opened) server->deliver(Outcome{false, "browser_open_failed"});
    });
  }

  auto first =
      co_await (receive_outcome(rx) || receive_cancel(params.cancel) || expire(params.limit));
  Outcome outcome = std::visit([](Outcome& o) { return std::move(o); }, first);

  co_await zc_runtime::sleep(params.shutdown_pause);
  server->shutdown();
  if (!outcome.ok) throw AccountError(outcome.value);
  co_return std::move(outcome.value);
}

}  // namespace harkwell_desktop::account
