/*
 * Runs HTTP requests on an Asio executor by driving one libcurl multi handle per client. start()
 * builds a CurlTransfer and posts it to the strand, where add() gives it to the multi handle.
 * libcurl then asks for socket and timer waits through on_socket and on_timer; when one fires,
 * act() reports it to libcurl and collects what has ended, and finish() posts the result to the
 * waiting handler. The strand takes the place of a lock for the multi handle and both maps. A
 * running transfer holds its client alive until finish() or abandon() lets go.
 */
#include "zc_net/http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "curl_transfer.hpp"

namespace zc_net {
namespace asio = boost::asio;
using detail::CurlTransfer;

namespace {

void global_init() {
  // libcurl's global set-up must be complete before a handle is made. call_once also makes a
  // second thread wait until the first has finished it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A socket curl asked us to watch. The descriptor is released, never closed, by us: curl owns
// the file descriptor and closes it through the close-socket callback.
struct SocketWatch {
  // Bound to the strand, so the wait handlers run there too. Construction throws if the descriptor
  // cannot be registered, which on_socket turns into an error for libcurl.
  SocketWatch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t s)
      : fd(s), descriptor(strand, s) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  // The latest CURL_POLL_ mask from libcurl. The two flags below tell whether a wait of that kind
  // is pending, so that arm() does not start a second one.
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  // Set once libcurl has let go of the socket. A wait handler that runs afterwards must do
  // nothing, since the number may already belong to another socket.
  bool gone = false;
};

// A finished request's result bound to its handler, run on the handler's own executor. (Asio
// 1.81's any_completion_handler re-wraps itself when taken as an lvalue, so no asio::append.)
struct Completion {
  template <typename Fallback>
  Completion(asio::any_completion_handler<HttpClient::Signature> h, std::exception_ptr e,
             Response r, const Fallback& fallback)
      : executor(asio::get_associated_executor(h, fallback)),
        handler(std::move(h)),
        error(std::move(e)),
        response(std::move(r)) {}

  using executor_type = asio::any_completion_executor;
  executor_type get_executor() const noexcept { return executor; }
  // The handler can be called once, so it is moved out together with its arguments.
  void operator()() { std::move(handler)(std::move(error), std::move(response)); }

  // Must stay declared before handler: members are initialised in this order, and the executor has
  // to be read from the handler before that is moved away.
  asio::any_completion_executor executor;
  asio::any_completion_handler<HttpClient::Signature> handler;
  std::exception_ptr error;
  Response response;
};

}  // namespace

struct HttpClient::Impl {
  // libcurl keeps `this` for its callbacks, so the object must stay at one address. The strand has
  // to be declared before the timer, which is built on it.
  Impl(asio::any_io_executor executor, ClientOptions opts)
      : strand(asio::make_strand(executor)), timer(strand), options(std::move(opts)) {
    multi = curl_multi_init();
    if (!multi) throw HttpError(HttpErrorKind::Other, "HTTP client set-up failed");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Easy handles leave the multi handle before the transfers that own them are destroyed. The
  // sockets map must still exist during the multi clean-up, as on_close_socket looks into it.
  // Watches left over are released last, so that their destructors do not close descriptors they
  // do not own.
  ~Impl() {
    for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
    transfers.clear();
    curl_multi_cleanup(multi);  // closes pooled connections through on_close_socket
    for (auto& [fd, w] : sockets) forget(w);
    sockets.clear();
  }

  // libcurl calls this from inside its own functions whenever its interest in a socket changes. A
  // socket seen for the first time gets a watch, and CURL_POLL_REMOVE drops it without closing the
  // socket.
  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets.end()) {
        self->forget(it->second);
        self->sockets.erase(it);
      }
      return 0;
    }
    try {
      if (it == self->sockets.end())
        it = self->sockets.emplace(s, std::make_shared<SocketWatch>(self->strand, s)).first;
      // Waits already pending are left alone: going from reading to both directions starts just
      // the write wait.
      it->second->wanted = what;
      self->arm(it->second);
    } catch (...) {
      return -1;  // curl fails the transfers on this socket
    }
    return 0;
  }

  // The watch must be released before the close. Otherwise Asio would still have the descriptor
  // registered when the system gives the same number to a new socket.
  static int on_close_socket(void* clientp, curl_socket_t s) {
    auto* self = static_cast<Impl*>(clientp);
    if (auto it = self->sockets.find(s); it != self->sockets.end()) {
      self->forget(it->second);
      self->sockets.erase(it);
    }
    return ::close(s);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // A negative time-out is libcurl's request to drop the timer.
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the earlier wait, whose handler sees an error and returns, so
    // one time-out counts at a time. Even 0 ms goes through the timer, because act() must not be
    // entered from inside a libcurl callback.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([w = self->owner](boost::system::error_code ec) {
      if (ec) return;
      if (auto client = w.lock()) client->impl_->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // The cancelled waits still complete later. Their handlers hold the watch by shared_ptr and find
  // gone set, so they return early.
  void forget(const std::shared_ptr<SocketWatch>& w) {
    w->gone = true;
    boost::system::error_code ignored;
    w->descriptor.cancel(ignored);
    w->descriptor.release();
  }

  // A wait fires once, so ready() calls this again after libcurl has acted. The handler's copy of
  // the pointer keeps the descriptor alive meanwhile.
  void arm(const std::shared_ptr<SocketWatch>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [this, o = owner, w](boost::system::error_code ec) {
                                 // Cleared before ready(), which could not start the next wait
                                 // otherwise.
                                 w->reading = false;
                                 ready(o, w, ec, CURL_CSELECT_IN);
                               });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [this, o = owner, w](boost::system::error_code ec) {
                                 w->writing = false;
                                 ready(o, w, ec, CURL_CSELECT_OUT);
                               });
    }
  }

  // `this` is only used after the owner is locked: a released client drops its waits.
  void ready(const std::weak_ptr<HttpClient>& o, const std::shared_ptr<SocketWatch>& w,
             boost::system::error_code ec, int event) {
    if (w->gone) return;
    // The lock lasts through act(), where finish() may drop the last other reference to the
    // client.
    auto client = o.lock();
    if (!client) return;
    act(w->fd, ec ? CURL_CSELECT_ERR : event);
    // act() may have made libcurl drop this socket, so gone is checked again. After a failed wait
    // there is no new one, which would probably fail at once and spin.
    if (!w->gone && !ec) arm(w);
  }

  void act(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Both values are copied first, because the message is no longer valid once finish() removes
      // the handle.
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      // Keeps the transfer alive after finish() has erased it from the map.
      auto t = it->second;
      Response response;
      std::exception_ptr error = t->outcome(code, response);
      finish(t, error, std::move(response));
    }
  }

  void add(const std::shared_ptr<CurlTransfer>& t) {
    // A cancellation posted earlier may already have finished this transfer, and its handler is
    // then gone.
    if (t->finished) return;
    curl_easy_setopt(t->easy(), CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(t->easy(), CURLOPT_CLOSESOCKETDATA, this);
    // Adding does not run the request yet: libcurl asks for a time-out through on_timer, and the
    // later act() starts it. If adding fails, added is still false and finish() skips the removal.
    if (CURLMcode rc = curl_multi_add_handle(multi, t->easy()); rc != CURLM_OK) {
      finish(t,
             std::make_exception_ptr(HttpError(
                 HttpErrorKind::Other, std::string("HTTP client: ") + curl_multi_strerror(rc))),
             {});
      return;
    }
    t->added = true;
    transfers.emplace(t->easy(), t);
  }

  void cancel(const std::shared_ptr<CurlTransfer>& t) {
    // A cancellation that arrives after the result does nothing, so the handler is completed once.
    if (t->finished) return;
    finish(t, t->cancelled(), {});
  }

  // Takes the transfer out of the multi handle and hands the result to the waiting handler on
  // its own executor.
  void finish(const std::shared_ptr<CurlTransfer>& t, std::exception_ptr error, Response response) {
    t->finished = true;
    if (t->added) {
      curl_multi_remove_handle(multi, t->easy());
      transfers.erase(t->easy());
      t->added = false;
    }
    // Pairs with the increment in start(). Relaxed order is enough because the number guards no
    // other data.
    active.fetch_sub(1, std::memory_order_relaxed);
    t->release_callbacks();
    // Posted, never called from inside curl's callbacks; post() hands it on to the handler's
    // own executor.
    asio::post(strand, Completion(std::move(t->handler), error, std::move(response), strand));
    // Let go only after the post, so that the handler's context does not run out of work before
    // the completion is queued. The client reference goes last; callers hold their own while this
    // runs.
    t->handler_work = nullptr;
    t->keep_alive.reset();
  }

  // The context shuts down: waiting handlers are destroyed without being called, as Asio does
  // with its own pending operations, which also frees coroutines that hold the client.
  void abandon() {
    // Holds the transfers past the clearing of the map. Destroying a handler can free a coroutine
    // with everything it owns, so that starts only when no transfer is left in libcurl or in the
    // map.
    std::vector<std::shared_ptr<CurlTransfer>> dropped;
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi, easy);
      t->added = false;
      t->finished = true;
      dropped.push_back(t);
    }
    transfers.clear();
    for (auto& t : dropped) {
      // Moved into locals, so handler and work are destroyed at the end of each round, after the
      // transfer has given up its client.
      auto handler = std::move(t->handler);
      auto work = std::move(t->handler_work);
      t->keep_alive.reset();
    }
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ClientOptions options;
  CURLM* multi = nullptr;
  // Weak, because a strong pointer here would let the client keep itself alive. create() fills it
  // in, as no shared_ptr exists yet during construction.
  std::weak_ptr<HttpClient> owner;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> transfers;
  // Atomic so that active_requests() can read it without going through the strand.
  std::atomic<std::size_t> active{0};
};

namespace {

// Per execution context: the clients to release when the context shuts down.
class ClientRegistry : public asio::execution_context::service {
 public:
  using key_type = ClientRegistry;
  static inline asio::execution_context::id id;

  explicit ClientRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // `impl` belongs to `client` and is used only while the client is locked alive.
  void add(std::weak_ptr<HttpClient> client, HttpClient::Impl* impl) {
    std::lock_guard lock(mutex_);
    // Dropping dead entries at each call keeps the list from growing with every client ever made.
    std::erase_if(clients_, [](const auto& e) { return e.first.expired(); });
    clients_.emplace_back(std::move(client), impl);
  }

 private:
  // Asio calls this when the context is being torn down. The clients are locked into a local list
  // and the mutex is released before abandon(), which can run destructors of unknown extent. The
  // local references keep each Impl valid until the loop is done.
  void shutdown() override {
    std::vector<std::pair<std::shared_ptr<HttpClient>, HttpClient::Impl*>> alive;
    {
      std::lock_guard lock(mutex_);
      for (auto& [w, impl] : clients_) {
        if (auto c = w.lock()) alive.emplace_back(std::move(c), impl);
      }
      clients_.clear();
    }
    for (auto& [client, impl] : alive) impl->abandon();
  }

  std::mutex mutex_;
  std::vector<std::pair<std::weak_ptr<HttpClient>, HttpClient::Impl*>> clients_;
};

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create(asio::any_io_executor executor,
                                               ClientOptions options) {
  global_init();
  auto& context = asio::query(executor, asio::execution::context);
  auto client = std::shared_ptr<HttpClient>(
      new HttpClient(std::make_unique<Impl>(executor, std::move(options))));
  // Must be set before the first request: the socket and timer waits copy this pointer, and with
  // an empty one their handlers would return without acting.
  client->impl_->owner = client;
  // use_service creates the registry at the first client of a context and returns the same one
  // afterwards.
  asio::use_service<ClientRegistry>(context).add(client, client->impl_.get());
  return client;
}

std::size_t HttpClient::active_requests() const {
  return impl_->active.load(std::memory_order_relaxed);
}

void HttpClient::start(Request request, RequestOptions options,
                       asio::any_completion_handler<Signature> handler) {
  // Taken while the handler is still in place. Without tracked work, the handler's context could
  // stop running while the request is under way.
  auto handler_work = asio::prefer(asio::get_associated_executor(handler, impl_->strand),
                                   asio::execution::outstanding_work.tracked);
  std::shared_ptr<CurlTransfer> t;
  try {
    t = std::make_shared<CurlTransfer>(std::move(request), std::move(options), impl_->options);
  } catch (...) {
    // A request that cannot be built is reported like any other failure, by a posted completion
    // and not from inside start(). It is not counted in active, because finish() does not run for
    // it.
    asio::post(impl_->strand,
               Completion(std::move(handler), std::current_exception(), Response{}, impl_->strand));
    return;
  }
  t->handler_work = std::move(handler_work);
  // Forms a deliberate cycle of client, transfer map and transfer, so a request outlives the
  // caller's own pointer to the client. finish() or abandon() breaks it.
  t->keep_alive = shared_from_this();
  // swap, not move-assignment: Asio 1.81's move-assignment of any_completion_handler recurses.
  t->handler.swap(handler);
  auto slot = t->handler.get_cancellation_slot();
  if (slot.is_connected()) {
    // The slot may be triggered away from the strand, so the lambda merely posts there. Its weak
    // pointers keep a lingering slot from holding the client or the transfer.
    slot.assign(
        [o = weak_from_this(), wt = std::weak_ptr<CurlTransfer>(t)](asio::cancellation_type) {
          auto client = o.lock();
          if (!client) return;
          asio::post(client->impl_->strand, [client, wt] {
            if (auto t = wt.lock()) client->impl_->cancel(t);
          });
        });
  }
  // Counted before the post; otherwise finish() could subtract first on another thread and wrap
  // the unsigned count.
  impl_->active.fetch_add(1, std::memory_order_relaxed);
  asio::post(impl_->strand, [self = shared_from_this(), t] { self->impl_->add(t); });
}

asio::awaitable<Response> HttpClient::send(Request request, RequestOptions options) {
  co_return co_await async_send(std::move(request), std::move(options), asio::use_awaitable);
}

asio::awaitable<Response> HttpClient::get(std::string url, Headers headers,
                                          RequestOptions options) {
  Request r{"GET", std::move(url), std::move(headers), {}};
  co_return co_await async_send(std::move(r), std::move(options), asio::use_awaitable);
}

asio::awaitable<Response> HttpClient::post(std::string url, std::string body,
                                           std::string content_type, Headers headers,
                                           RequestOptions options) {
  headers.set("Content-Type", std::move(content_type));
  Request r{"POST", std::move(url), std::move(headers), std::move(body)};
  co_return co_await async_send(std::move(r), std::move(options), asio::use_awaitable);
}

asio::awaitable<Response> HttpClient::post(std::string url, MultipartForm form, Headers headers,
                                           RequestOptions options) {
  // No Content-Type is set for a form, because libcurl writes its own with the boundary it has
  // chosen.
  Request r{"POST", std::move(url), std::move(headers), std::move(form)};
  co_return co_await async_send(std::move(r), std::move(options), asio::use_awaitable);
}

namespace {

// The ".part" file a download streams into: renamed over the destination on commit, removed
// otherwise.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path destination)
      : destination_(std::move(destination)), part_(destination_) {
    // "a.bin" becomes "a.bin.part" in the same directory, which lets commit() rename it within one
    // file system.
    part_ += ".part";
    // The mode truncates a leftover part file, and its "e" opens the file close-on-exec. If this
    // fails the constructor throws, the destructor does not run and nothing is removed.
    file_ = std::fopen(part_.c_str(), "wbe");
    if (!file_) throw HttpError(HttpErrorKind::Other, "cannot write " + part_.string());
  }
  // After commit() has closed the file, file_ is null and is not closed twice. If that close or
  // the rename failed, committed_ is still false and the part file is removed.
  ~PartFile() {
    if (file_) std::fclose(file_);
    if (!committed_) {
      std::error_code ignored;
      std::filesystem::remove(part_, ignored);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::string_view chunk) {
    // When thrown from the sink, this is caught in CurlTransfer::write, stops the transfer and
    // reaches the caller as the request's error.
    if (std::fwrite(chunk.data(), 1, chunk.size(), file_) != chunk.size())
      throw HttpError(HttpErrorKind::Other, "writing the download failed");
  }

  void commit() {
    // Closing flushes the last buffered bytes, so a full disk may show up only here. The rename
    // therefore waits for its result.
    int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) throw HttpError(HttpErrorKind::Other, "writing the download failed");
    std::error_code ec;
    // On POSIX the rename replaces an existing destination in one step, so a reader finds the old
    // file or the complete new one.
    std::filesystem::rename(part_, destination_, ec);
    if (ec)
      throw HttpError(HttpErrorKind::Other, "cannot move the download to " + destination_.string());
    committed_ = true;
  }

 private:
  std::filesystem::path destination_;
  std::filesystem::path part_;
  std::FILE* file_ = nullptr;
  bool committed_ = false;
};

}  // namespace

asio::awaitable<Response> HttpClient::download(Request request, std::filesystem::path destination,
                                               RequestOptions options) {
  // Shared with the sink, which runs on the strand while this coroutine waits.
  auto file = std::make_shared<PartFile>(std::move(destination));
  // Forced on, so that the body of an error answer goes into the exception and not into the file.
  options.raise_for_status = true;
  // The caller's own sink still gets each piece, after it has been written. finish() drops this
  // lambda before the coroutine resumes, and with it the second reference to the file.
  options.on_data = [file, also = std::move(options.on_data)](std::string_view chunk) {
    file->write(chunk);
    if (also) also(chunk);
  };
  Response response =
      co_await async_send(std::move(request), std::move(options), asio::use_awaitable);
  // Reached only when the request succeeded. After an error or a cancellation the coroutine leaves
  // above, and the destructor removes the part file.
  file->commit();
  co_return response;
}

}  // namespace zc_net
