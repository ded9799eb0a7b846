#pragma once
// The one sound-server connection of a PulseAudioSystem: a threaded main loop ("zc-pulse") and a
// context made on first need, never starting a server, tried again at most once a second after a
// failure. Observers hear of (re)connections, lost connections and sink-input changes; they are
// called with the loop locked, on the loop thread or on the thread that connected.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zc_capture_macos/audio_system.hpp"

namespace zc_capture_macos::pulse {

// "<server's text for the code> (<code>)".
PlatformError error_from(int code);

class Connection {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void on_connected(pa_context* context) = 0;
    virtual void on_disconnected() = 0;
    virtual void on_sink_input(pa_context* context, pa_subscription_event_type_t type,
                               std::uint32_t index) = 0;
  };

  // kStreams: the connection that carries streams and follows sink inputs. kQueries: lists and
  // lookups only, on a loop thread of its own, so that their answers never wait behind audio.
  // Either one removes the tap sinks of ended processes when it connects.
  enum class Use { kStreams, kQueries };

  explicit Connection(Use use = Use::kStreams);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the loop's lock. Not to be taken on the loop thread (callbacks hold it already).
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the lock held, off the loop thread: the ready context, connecting first when needed.
  // Throws PlatformError with the reason the server cannot be reached.
  pa_context* context();
  // With the lock held: the ready context, or null without trying to connect.
  pa_context* ready_context() const;
  // With the lock held, off the loop thread: waits until the operation ends; throws
  // PlatformError when it could not be issued (null) or the connection failed meanwhile.
  void wait(pa_operation* op);
  // With the lock held, off the loop thread: lets the loop run for `d` without the caller.
  void pause(std::chrono::milliseconds d);
  // With the lock held: the next use connects afresh, which is not counted as a loss. PipeWire's
  // server keeps each client's own view of its objects, and leaves what was made since out of
  // that view's lookups until the view settles, which a steady stream of changes can put off
  // for as long as it lasts; a new client's view starts settled.
  void renew();
  // With the lock held, off the loop thread: asks `shown` every 5 ms, letting the loop run in
  // between, until it holds or `limit` has passed. For what PipeWire's server applies a moment
  // after it answered.
  template <class Shown>
  void pause_until(Shown shown, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!shown() && std::chrono::steady_clock::now() < give_up)
      pause(std::chrono::milliseconds(5));
  }
  // Called from operation callbacks to wake wait().
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // With the lock held: another context on this loop, connecting to the same server without
  // starting one, named `name`; null when it cannot be made. Its owner watches its state, and
  // disconnects and unrefs it.
  pa_context* new_client(const char* name);
  // A context that never connects, for timers on the monotonic clock that outlive connections.
  pa_context* timer_context() const { return timer_context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  std::uint32_t own_client() const { return own_client_; }
  // With the lock held: whether the server is PipeWire's compatible one (known once connected).
  bool pipewire() const { return pipewire_; }

  // How many times a ready connection was lost (the server went away), and the server's text
  // for the last loss. Safe from any thread, without the lock.
  std::uint64_t losses() const { return losses_.load(); }
  std::string last_loss() const;

  void add_observer(Observer* o);     // with the lock held
  void remove_observer(Observer* o);  // with the lock held

 private:
  static void on_state(pa_context* c, void* self);
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx,
                       void* self);
  void drop_context();
  void after_connect();
  // A ready connection is gone: counted once, and the observers hear of it.
  void report_lost(int code);

  const Use use_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_context* timer_context_ = nullptr;
  bool lost_reported_ = true;
  bool pipewire_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
  int last_error_ = PA_ERR_CONNECTIONREFUSED;
  std::uint32_t own_client_ = PA_INVALID_INDEX;
  std::vector<Observer*> observers_;
  std::atomic<std::uint64_t> losses_{0};
  mutable std::mutex loss_mu_;
  std::string last_loss_;  // guarded by loss_mu_
};

// A list query of the server in flight, collecting one row per item: start() sends it, rows()
// waits for its end. Several can be in flight at once, so that their answers take one round trip.
// One not waited for is cancelled when it goes. Used under the connection's lock.
template <class Info, class Row, class Convert>
class ListQuery {
 public:
  ListQuery(Connection& c, Convert row) : c_(&c), row_(std::move(row)) {}
  ~ListQuery() {
    if (op_ != nullptr) {
      pa_operation_cancel(op_);
      pa_operation_unref(op_);
    }
  }
  ListQuery(const ListQuery&) = delete;
  ListQuery& operator=(const ListQuery&) = delete;

  // `start` issues the operation with (context, callback, userdata).
  template <class Start>
  void start(pa_context* context, Start start) {
    using Callback = void (*)(pa_context*, const Info*, int, void*);
    const Callback cb = [](pa_context*, const Info* info, int eol, void* userdata) {
      auto* q = static_cast<ListQuery*>(userdata);
      if (eol == 0 && info != nullptr) {
        if (auto r = q->row_(*info)) q->rows_.push_back(std::move(*r));
      } else {
        q->c_->signal();
      }
    };
    op_ = start(context, cb, this);
    started_ = true;
  }
  // Throws the connection's error (also for an operation that could not be sent).
  std::vector<Row> rows() {
    pa_operation* op = std::exchange(op_, nullptr);
    if (started_) c_->wait(op);
    return std::move(rows_);
  }

 private:
  Connection* c_;
  Convert row_;
  pa_operation* op_ = nullptr;
  bool started_ = false;
  std::vector<Row> rows_;
};

// Waits for a list query of the server and collects one row per item. `start` issues the
// operation with (context, callback, userdata); `row` turns an item into an optional row.
template <class Info, class Row, class Start, class Convert>
std::vector<Row> query_list(Connection& c, pa_context* context, Start start, Convert row) {
  ListQuery<Info, Row, Convert> query(c, std::move(row));
  query.start(context, start);
  return query.rows();
}

// A process id written in a property list, or 0.
std::int32_t pid_property(const pa_proplist* props);

}  // namespace zc_capture_macos::pulse
