/*
 * Keeps a PulseAudio context on a threaded main loop, connecting when a caller first needs it and
 * again after a loss. Callers hold the loop lock and sleep in context() or wait(); callbacks on
 * the loop thread signal them, and they check the state again. A finished connection clears
 * lost_reported_, and the first sign of its end sets it again, so a loss is counted and passed to
 * the observers once.
 */
#include "connection.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace zc_capture_macos::pulse {

using namespace std::chrono_literals;

namespace {

// A context that the server shows as this application's.
pa_context* new_context(pa_mainloop_api* api, const char* name) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Harkwell");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.harkwell.desktop");
  pa_context* c = pa_context_new_with_proplist(api, name, props);
  pa_proplist_free(props);
  return c;
}

}  // namespace

PlatformError error_from(int code) {
  return PlatformError(fmt::format("{} ({})", pa_strerror(code), code), code);
}

std::int32_t pid_property(const pa_proplist* props) {
  const char* text = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  std::int32_t pid = 0;
  if (text == nullptr) return 0;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), pid);
  // The whole text has to be a number: "123" gives 123, while "123x" and an empty text give 0.
  return ec == std::errc() && *end == '\0' ? pid : 0;
}

Connection::Connection(Use use) : use_(use) {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, use == Use::kStreams ? "zc-pulse" : "zc-pulse-query");
  // Made before the loop thread starts, so no lock is needed here.
  timer_context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Harkwell timers");
  pa_threaded_mainloop_start(loop_);
}

Connection::~Connection() {
  {
    Lock lock(*this);
    // Emptied first, so that dropping the context below calls no observer during destruction.
    observers_.clear();
    drop_context();
    pa_context_unref(timer_context_);
  }
  // Outside the block above because the loop thread needs the lock to finish; stopping it with the
  // lock held would deadlock.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

pa_context* Connection::ready_context() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_ : nullptr;
}

pa_context* Connection::context() {
  // A failed or ended context is replaced. One that is still connecting is kept, and this call
  // joins the wait for it.
  if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context();
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  if (!context_) {
    const auto now = std::chrono::steady_clock::now();
    // Counted from the start of the last attempt: a call 0.4 s later gets the stored error without
    // trying, while after an attempt that took the full 5 s the next call may try at once.
    if (last_attempt_ && now - *last_attempt_ < 1s) throw error_from(last_error_);
    last_attempt_ = now;
    context_ = new_context(pa_threaded_mainloop_get_api(loop_), "Harkwell");
    pa_context_set_state_callback(context_, &Connection::on_state, this);
    pa_context_set_subscribe_callback(context_, &Connection::on_event, this);
    // Never start a server: the engine runs without one and finds it once it is there.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // Read before the drop, which releases the context that holds the error.
      last_error_ = pa_context_errno(context_);
      drop_context();
      throw error_from(last_error_);
    }
  }
  // Wait for the outcome, at most 5 s (a server that accepts but never answers).
  bool timed_out = false;
  struct Alarm {
    Connection* self;
    bool* timed_out;
  } alarm{this, &timed_out};
  // The alarm lives on this stack frame, so both ways out of the loop free the timer first. It
  // hangs on the timer context, which dropping the connection leaves alone.
  pa_time_event* timer = pa_context_rttime_new(
      timer_context_, pa_rtclock_now() + 5 * PA_USEC_PER_SEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* a = static_cast<Alarm*>(userdata);
        *a->timed_out = true;
        a->self->signal();
      },
      &alarm);
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(context_);
    // Checked before the timeout, so a connection that became ready just as the alarm fired still
    // counts.
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st) || timed_out) {
      last_error_ = timed_out ? PA_ERR_TIMEOUT : pa_context_errno(context_);
      pa_threaded_mainloop_get_api(loop_)->time_free(timer);
      drop_context();
      throw error_from(last_error_);
    }
    // Gives up the lock while asleep. A state change, the alarm or an unrelated operation can end
    // the wait, hence the loop.
    pa_threaded_mainloop_wait(loop_);
  }
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  after_connect();
  return context_;
}

pa_context* Connection::new_client(const char* name) {
  pa_context* c = new_context(pa_threaded_mainloop_get_api(loop_), name);
  if (c && pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_unref(c);
    return nullptr;
  }
  return c;
}

// Other threads and callbacks can change the connection during the sleep, so a context fetched
// before may be gone afterwards.
void Connection::pause(std::chrono::milliseconds d) {
  pa_threaded_mainloop_unlock(loop_);
  std::this_thread::sleep_for(d);
  pa_threaded_mainloop_lock(loop_);
}

void Connection::after_connect() {
  own_client_ = pa_context_get_index(context_);
  // PipeWire's server names itself "PulseAudio (on PipeWire x.y.z)".
  wait(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Connection*>(userdata);
        self->pipewire_ =
            info && info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
        self->signal();
      },
      this));
  if (use_ == Use::kStreams) {
    wait(pa_context_subscribe(
        context_, PA_SUBSCRIPTION_MASK_SINK_INPUT,
        [](pa_context*, int, void* self) { static_cast<Connection*>(self)->signal(); }, this));
  }

  // Tap sinks of our processes that ended without removing them would keep the streams moved
  // into them silent: unload them (the server moves their streams to the default sink).
  struct Stale {
    std::uint32_t module;
  };
  const auto stale = query_list<pa_sink_info, Stale>(
      *this, context_,
      [](pa_context* c, auto cb, void* u) { return pa_context_get_sink_info_list(c, cb, u); },
      [](const pa_sink_info& info) -> std::optional<Stale> {
        if (!pa_proplist_contains(info.proplist, "harkwell.tap")) return std::nullopt;
        const char* owner = pa_proplist_gets(info.proplist, "harkwell.owner_pid");
        int pid = 0;
        if (owner) std::from_chars(owner, owner + std::strlen(owner), pid);
        // Signal 0 only tests whether the process exists. An error other than ESRCH, such as EPERM
        // for another user's process, still means it lives, so its sink stays. A missing or
        // unreadable owner counts as ended.
        if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) return std::nullopt;
        return Stale{info.owner_module};
      });
  for (const Stale& s : stale) {
    if (s.module == PA_INVALID_INDEX) continue;
    // Not waited for: dropping the reference does not cancel the request.
    pa_operation* op = pa_context_unload_module(context_, s.module, nullptr, nullptr);
    if (op) pa_operation_unref(op);
  }
  // Cleared before the observers are called, so a connection lost from here on is reported.
  lost_reported_ = false;
  // Loops over a copy, so a callback may add or remove observers; one removed meanwhile is still
  // called in this round.
  const auto observers = observers_;
  for (Observer* o : observers) o->on_connected(context_);
}

void Connection::renew() {
  // Set first, so that the drop reports nothing: observers see a second on_connected without an
  // on_disconnected in between. Forgetting the last attempt lets the next use connect without the
  // one-second pause.
  lost_reported_ = true;
  drop_context();
  last_attempt_.reset();
}

void Connection::drop_context() {
  if (!context_) return;
  // Disconnecting changes the state to terminated, which would run on_state in the middle of the
  // drop; the callbacks are therefore removed first.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  own_client_ = PA_INVALID_INDEX;
  // Reached with the flag clear only when a finished connection ends before on_state has reported
  // it. A failed attempt to connect is not a loss.
  if (!lost_reported_) report_lost(PA_ERR_CONNECTIONTERMINATED);
}

void Connection::report_lost(int code) {
  // Set before the observers run, so a drop caused by one of them does not report the same loss
  // again.
  lost_reported_ = true;
  {
    std::lock_guard lock(loss_mu_);
    last_loss_ = error_from(code).what();
  }
  // Raised after the text is stored, so a reader that sees the new count finds a text at least as
  // new.
  losses_.fetch_add(1);
  const auto observers = observers_;
  for (Observer* o : observers) o->on_disconnected();
}

std::string Connection::last_loss() const {
  std::lock_guard lock(loss_mu_);
  return last_loss_;
}

void Connection::wait(pa_operation* op) {
  // No operation means the request could not be issued; without a context, the last connection
  // error is the best reason left.
  if (op == nullptr) throw error_from(context_ ? pa_context_errno(context_) : last_error_);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      // Keeps the callback from running later with a pointer to data of a caller that has already
      // left.
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  // Read before the reference is dropped, which may free the operation.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (!done) throw error_from(context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED);
}

void Connection::add_observer(Observer* o) {
  observers_.push_back(o);
}

void Connection::remove_observer(Observer* o) {
  std::erase(observers_, o);
}

void Connection::on_state(pa_context* c, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  self->signal();
  const pa_context_state_t st = pa_context_get_state(c);
  // While connecting, the flag is still set, so a failure here only wakes context(), which reads
  // the error itself.
  if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && !self->lost_reported_) {
    self->last_error_ = pa_context_errno(c);
    self->report_lost(self->last_error_);
  }
}

void Connection::on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx,
                          void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  const auto observers = self->observers_;
  for (Observer* o : observers) o->on_sink_input(c, t, idx);
}

}  // namespace zc_capture_macos::pulse
