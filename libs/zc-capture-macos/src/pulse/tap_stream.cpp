#include "tap_stream.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

namespace zc_capture_macos::pulse {

namespace {

constexpr pa_usec_t kCycleUsec = 10000;
// Cycles run when they are due and sound arrives; the timer only runs cycles that fell due this
// long ago without sound (paused or ended streams, no server). That saves the loop a wake-up
// every cycle while sound flows, and a loop that was kept from running does not fill cycles with
// silence while their sound waits unread: the timer's turn comes before the reads.
constexpr pa_usec_t kTimerSlackUsec = 100000;
constexpr std::uint64_t kMostCyclesAtOnce = 200;  // 2 s: the ring holds no more
constexpr std::size_t kDownmixFrames = 1024;
// How long after a move PipeWire's session manager may still be relinking the stream (seen: up
// to 70 ms on an idle machine; a loaded one takes longer).
constexpr pa_usec_t kMoveSettleUsec = 1000000;

void unref_now(pa_operation* op) {
  if (op) pa_operation_unref(op);
}

}  // namespace

void TapSinks::moved(std::uint32_t sink_input, bool pipewire) {
  if (pipewire) moving[sink_input] = pa_rtclock_now() + kMoveSettleUsec;
}

pa_usec_t TapSinks::settling_until(std::uint32_t sink_input) const {
  const auto it = moving.find(sink_input);
  return it != moving.end() && it->second > pa_rtclock_now() ? it->second : 0;
}

TapStream::TapStream(Connection& connection, TapSinks& sinks, std::string sink_name,
                     std::uint32_t channels)
    : connection_(connection),
      sinks_(sinks),
      age_(sinks.next_age++),
      sink_name_(std::move(sink_name)),
      channels_(channels),
      record_channels_(std::max<std::uint32_t>(channels, 2)),
      downmix_(channels == 1 ? kDownmixFrames : 0),
      mix_(static_cast<std::size_t>(kCycleFrames) * channels),
      gather_(static_cast<std::size_t>(kCycleFrames) * channels) {
  connection_.add_observer(this);
}

TapStream::~TapStream() {
  stop();
  connection_.remove_observer(this);
  cancel_operations();
}

void TapStream::cancel_operations() {
  for (pa_operation* op : ops_) {
    pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  ops_.clear();
}

void TapStream::track(pa_operation* op) {
  if (op) ops_.push_back(op);
}

void TapStream::set_pids(std::set<std::int32_t> pids) {
  pids_ = std::move(pids);
  if (pa_context* c = connection_.ready_context(); c && running()) resync(c);
}

void TapStream::set_muted(bool muted) {
  if (muted == muted_) return;
  muted_ = muted;
  pa_context* c = connection_.ready_context();
  if (!c || !running()) return;
  if (muted) {
    enter_muted(c);
  } else {
    leave_muted(c);
    resync(c);
  }
}

void TapStream::start(IoProc proc, void* client) {
  proc_ = proc;
  client_ = client;
  started_us_ = pa_rtclock_now();
  position_ = 0;
  through_ = nullptr;
  through_quiet_ = false;
  gathered_ = 0;
  timer_ = pa_context_rttime_new(
      connection_.timer_context(), started_us_ + kCycleUsec + kTimerSlackUsec,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        static_cast<TapStream*>(self)->tick(kTimerSlackUsec);
      },
      this);
  follow();
}

void TapStream::stop() {
  if (!running()) return;
  connection_.api()->time_free(timer_);
  timer_ = nullptr;
  if (recheck_) connection_.api()->time_free(recheck_);
  recheck_ = nullptr;
  recheck_due_ = 0;
  proc_ = nullptr;
  client_ = nullptr;
  unfollow();
  reset_record_client();
}

void TapStream::follow() {
  pa_context* c = connection_.ready_context();
  if (!c) return;  // followed once the server is back (on_connected)
  open_record_client();
  if (muted_) {
    enter_muted(c);
  } else {
    resync(c);
  }
}

void TapStream::unfollow() {
  if (pa_context* c = connection_.ready_context(); c && muted_) leave_muted(c);
  close_all();
  unmovable_.clear();
}

void TapStream::close_all() {
  for (auto& [index, member] : members_) close(*member);
  members_.clear();
  if (recorder_) close(*recorder_);
  recorder_.reset();
}

void TapStream::on_connected(pa_context*) {
  if (running()) follow();
}

void TapStream::on_disconnected() {
  // The server is gone, and with it our streams, moves and module: start afresh when it is back.
  close_all();
  reset_record_client();
  for (std::uint32_t index : held_) {
    sinks_.homes.erase(index);
    sinks_.moving.erase(index);
  }
  held_.clear();
  unmovable_.clear();
  if (sink_ != PA_INVALID_INDEX) sinks_.owners.erase(sink_);
  moves_.clear();
  cancel_operations();
  module_ = PA_INVALID_INDEX;
  module_loading_ = unload_when_loaded_ = false;
  sink_ = PA_INVALID_INDEX;
}

void TapStream::on_sink_input(pa_context* c, pa_subscription_event_type_t type,
                              std::uint32_t index) {
  if (!running()) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    if (auto it = members_.find(index); it != members_.end()) {
      close(*it->second);
      members_.erase(it);
    }
    held_.erase(index);
    sinks_.homes.erase(index);
    sinks_.moving.erase(index);
    unmovable_.erase(index);
    return;
  }
  track(pa_context_get_sink_input_info(
      c, index,
      [](pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
        if (eol == 0 && info) static_cast<TapStream*>(self)->reconcile(c, *info);
      },
      this));
}

void TapStream::resync(pa_context* c) {
  track(pa_context_get_sink_input_info_list(
      c,
      [](pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
        if (eol == 0 && info) static_cast<TapStream*>(self)->reconcile(c, *info);
      },
      this));
}

void TapStream::reconcile(pa_context* c, const pa_sink_input_info& info) {
  if (!running()) return;
  const std::uint32_t index = info.index;
  if (!pids_.contains(pid_property(info.proplist))) {
    forget(index);
    return;
  }
  // Until the tap sink is there a muted tap monitors its streams where they play: PipeWire
  // answers the module's load once the sink exists but other requests at once, so a move sent
  // behind the load may come first and fail; PulseAudio would take it in order.
  if (muted_ && !unmovable_.contains(index) && sink_ != PA_INVALID_INDEX) {
    if (auto it = members_.find(index); it != members_.end()) {
      close(*it->second);
      members_.erase(it);
    }
    if (held_.contains(index) && info.sink == sink_) return;  // held already
    // Unlinked (PipeWire, while its session manager relinks it): it is looked at again once it
    // plays somewhere.
    if (info.sink == PA_INVALID_INDEX) return;

    const auto owner = sinks_.owners.find(info.sink);
    if (owner != sinks_.owners.end() && owner->second > age_) {
      held_.erase(index);  // a newer tap has it
      return;
    }
    // A held stream seen elsewhere right after a move is still on its way (PipeWire); looked at
    // again once the move has settled, it is where it stays, and we take it back from there.
    const pa_usec_t settling = sinks_.settling_until(index);
    if (held_.contains(index) && settling != 0) {
      recheck_at(settling);
      return;
    }
    // From a sink of the user's: that is where it goes back to. From an older tap's sink: where
    // that tap took it from. Not from where a move left it for a moment.
    if (owner == sinks_.owners.end() && !sinks_.retired.contains(info.sink) && settling == 0) {
      sinks_.homes[index] = info.sink;
    }
    held_.insert(index);
    MoveRequest& request = moves_.emplace_back(MoveRequest{this, index});
    track(pa_context_move_sink_input_by_name(c, index, sink_name_.c_str(), &TapStream::on_moved,
                                             &request));
    sinks_.moved(index, connection_.pipewire());
    return;
  }
  std::unique_ptr<Member>& member = members_[index];
  if (!member) {
    member.reset(new Member{this, PA_INVALID_INDEX, nullptr,
                            JitterBuffer(channels_, 2 * static_cast<std::size_t>(kRate))});
  }
  if ((!member->stream && !member->waiting) || member->sink != info.sink) {
    // A sink input moved to another sink ends its monitor stream: monitor it there.
    close(*member);
    member->sink = info.sink;
    monitor(c, *member, index);
  }
  // PipeWire sends a record stream whole fragments only and keeps the rest until more comes. The
  // monitor of a corked stream gets nothing more, so that rest (the end of the sound, or silence
  // after it) would come in front of the stream's next sound, a pause later, and start it out of
  // place: it goes when the stream is corked. PulseAudio goes on sending the monitor of a corked
  // stream (silence), so nothing waits there.
  const bool corked = info.corked != 0;
  if (corked && !member->corked && connection_.pipewire() && member->stream &&
      pa_stream_get_state(member->stream) == PA_STREAM_READY) {
    unref_now(pa_stream_flush(member->stream, nullptr, nullptr));
  }
  member->corked = corked;
}

void TapStream::on_moved(pa_context* c, int success, void* userdata) {
  auto* request = static_cast<MoveRequest*>(userdata);
  TapStream* self = request->tap;
  const std::uint32_t index = request->sink_input;
  self->moves_.remove_if([&](const MoveRequest& r) { return &r == request; });
  if (success) return;
  // A stream that may not move cannot be muted: record it where it plays.
  self->held_.erase(index);
  self->sinks_.homes.erase(index);
  self->sinks_.moving.erase(index);
  self->unmovable_.insert(index);
  self->on_sink_input(c, PA_SUBSCRIPTION_EVENT_CHANGE, index);
}

void TapStream::forget(std::uint32_t index) {
  if (auto it = members_.find(index); it != members_.end()) {
    close(*it->second);
    members_.erase(it);
  }
  if (held_.contains(index)) release(index);
  unmovable_.erase(index);
}

void TapStream::release(std::uint32_t index) {
  held_.erase(index);
  const auto home = sinks_.homes.find(index);
  if (home == sinks_.homes.end()) return;
  // An older tap that still wants it muted takes it from there again.
  if (pa_context* c = connection_.ready_context()) {
    unref_now(pa_context_move_sink_input_by_index(c, index, home->second, nullptr, nullptr));
    sinks_.moved(index, connection_.pipewire());
  }
  // The home stays known until the stream ends: a newer tap may still see it in our sink.
}

void TapStream::recheck_at(pa_usec_t when) {
  if (recheck_due_ != 0 && recheck_due_ <= when) return;  // an earlier look comes first
  recheck_due_ = when;
  if (recheck_) {
    pa_context_rttime_restart(connection_.timer_context(), recheck_, when);
    return;
  }
  recheck_ = pa_context_rttime_new(
      connection_.timer_context(), when,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* self = static_cast<TapStream*>(userdata);
        self->recheck_due_ = 0;
        if (pa_context* c = self->connection_.ready_context(); c && self->running())
          self->resync(c);
      },
      this);
}

void TapStream::monitor(pa_context* c, Member& member, std::uint32_t sink_input) {
  member.sink_input = sink_input;
  if (pa_context* rc = record_context(c)) {
    open_stream(rc, member);
  } else {
    member.waiting = true;
  }
}

pa_context* TapStream::record_context(pa_context* main) const {
  if (!connection_.pipewire() || record_client_failed_) return main;
  return record_client_ && pa_context_get_state(record_client_) == PA_CONTEXT_READY
             ? record_client_
             : nullptr;
}

void TapStream::open_record_client() {
  // PipeWire's server sends a client what it records only once nothing else waits to go out to
  // that client. On a loaded machine it handles the record streams of one client in a batch, and
  // the sound of one stream then waits seconds behind another's while the tap fills its cycles
  // with silence; and on the main connection it also waits behind answers and events. The tap's
  // streams go on a client of their own: one per tap, as a client costs the session manager work
  // whenever one comes.
  if (!connection_.pipewire() || record_client_ || record_client_failed_) return;
  record_client_ = connection_.new_client("Harkwell capture");
  if (!record_client_) {
    record_client_failed_ = true;
    return;
  }
  pa_context_set_state_callback(record_client_, &TapStream::on_record_client_state, this);
}

void TapStream::reset_record_client() {
  close_record_client();
  record_client_failed_ = false;
}

void TapStream::close_record_client() {
  if (!record_client_) return;
  pa_context_set_state_callback(record_client_, nullptr, nullptr);
  pa_context_disconnect(record_client_);
  pa_context_unref(record_client_);
  record_client_ = nullptr;
}

void TapStream::on_record_client_state(pa_context* c, void* userdata) {
  auto* self = static_cast<TapStream*>(userdata);
  const pa_context_state_t st = pa_context_get_state(c);
  if (st == PA_CONTEXT_READY) {
    if (self->running()) self->open_waiting(c);
    return;
  }
  if (PA_CONTEXT_IS_GOOD(st)) return;
  // Lost while the main connection may live on (a lost server also ends that, and the tap starts
  // afresh then): its streams go on the main connection until the tap stops.
  self->close_record_client();
  self->record_client_failed_ = true;
  const auto reopen = [](Member& member) {
    if (member.stream || member.waiting) {
      member.tap->close(member);
      member.waiting = true;
    }
  };
  for (auto& [index, member] : self->members_) reopen(*member);
  if (self->recorder_) reopen(*self->recorder_);
  if (pa_context* main = self->connection_.ready_context(); main && self->running()) {
    self->open_waiting(main);
  }
}

void TapStream::open_waiting(pa_context* c) {
  for (auto& [index, member] : members_) {
    if (member->waiting) open_stream(c, *member);
  }
  if (recorder_ && recorder_->waiting) open_stream(c, *recorder_);
}

void TapStream::open_stream(pa_context* c, Member& member) {
  member.waiting = false;
  const std::uint32_t sink_input = member.sink_input;
  const std::string source =
      sink_input == PA_INVALID_INDEX ? sink_name_ + ".monitor" : std::string();
  const std::uint32_t sent = connection_.pipewire() ? record_channels_ : channels_;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<std::uint8_t>(sent)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, sent, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Harkwell capture");
  pa_stream* s = pa_stream_new_with_proplist(c, "Harkwell capture", &spec, &map, props);
  pa_proplist_free(props);
  if (!s) return;
  if (sink_input != PA_INVALID_INDEX) pa_stream_set_monitor_stream(s, sink_input);
  pa_stream_set_read_callback(s, &TapStream::on_read, &member);
  pa_stream_set_state_callback(s, &TapStream::on_stream_state, &member);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(960 * 4 * sent);
  // The tap sink's monitor: a new null sink renders two seconds ahead until someone asks for
  // less, and a stream moved in then waits that long. Suspended while our recorder asks for
  // 20 ms, it starts afresh on resume, and what moves in is heard at once. The requests go on
  // the recorder's own context, which the server answers in order.
  const auto suspend = [&](int on) {
    if (sink_input == PA_INVALID_INDEX) {
      unref_now(pa_context_suspend_sink_by_name(c, sink_name_.c_str(), on, nullptr, nullptr));
    }
  };
  suspend(1);
  // DONT_MOVE: a monitored stream that moves ends this one; we monitor it again where it went.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  const int connected = pa_stream_connect_record(
      s, sink_input == PA_INVALID_INDEX ? source.c_str() : nullptr, &attr, flags);
  suspend(0);
  if (connected < 0) {
    pa_stream_unref(s);
    return;
  }
  member.stream = s;
  member.sent_channels = sent;
}

void TapStream::close(Member& member) {
  member.waiting = false;
  if (&member == through_) {
    flush_gathered();
    through_ = nullptr;
  }
  if (!member.stream) return;
  pa_stream_set_read_callback(member.stream, nullptr, nullptr);
  pa_stream_set_state_callback(member.stream, nullptr, nullptr);
  pa_stream_disconnect(member.stream);
  pa_stream_unref(member.stream);
  member.stream = nullptr;
}

void TapStream::on_read(pa_stream* s, std::size_t, void* userdata) {
  auto* member = static_cast<Member*>(userdata);
  TapStream* tap = member->tap;
  tap->choose_through();
  if (member == tap->through_) {
    tap->pass(s, *member);
    return;
  }
  // A stream that starts or resumes after a pause: its first frames are the newest sound, not
  // sound of the cycles still due from the quiet time before (the timer runs those late, to
  // leave late deliveries their place). Filling those with them would start the stream too early
  // and leave it dry, a gap, right after its first delivery. So the cycles due before these frames
  // began run first, and the frames go as far into the next cycle as they began after its start:
  // every start then lies the same time after its sound, not rounded to our cycles.
  if (member->buffer.level() == 0) {
    if (const auto began = began_of(s, *member, pa_rtclock_now())) {
      tap->run_until(*began);
      const pa_usec_t cycle_start = tap->time_of(tap->position_);
      if (tap->running() && *began > cycle_start) {
        member->buffer.start_at(static_cast<std::size_t>((*began - cycle_start) * kRate / 1000000));
      }
    }
  }
  tap->read_all(s, *member, [&](const float* frames, std::size_t n) {
    member->buffer.write(frames, n);
  });
  tap->tick(0);
}

std::optional<pa_usec_t> TapStream::began_of(pa_stream* s, const Member& member, pa_usec_t now) {
  const std::size_t readable = pa_stream_readable_size(s);
  if (readable == static_cast<std::size_t>(-1) || readable == 0) return std::nullopt;
  const pa_usec_t span =
      static_cast<pa_usec_t>(readable / (4 * member.sent_channels)) * 1000000 / kRate;
  return now > span ? now - span : 0;
}

template <class Take>
std::size_t TapStream::read_all(pa_stream* s, Member& member, Take&& take) {
  const std::size_t frame_bytes = 4 * member.sent_channels;
  std::size_t delivered = 0;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    // No data with a size is a hole in the stream: silence.
    const auto* samples = static_cast<const float*>(data);
    const std::size_t frames = bytes / frame_bytes;
    delivered += frames;
    if (channels_ == member.sent_channels || !samples) {
      take(samples, frames);
    } else {
      // A mono tap averages the two channels here, as PulseAudio does when asked for mono:
      // PipeWire mixes each in at -3 dB, which would make the tap 3 dB louder there.
      for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(frames - done, kDownmixFrames);
        for (std::size_t i = 0; i < n; ++i) {
          const float* frame = samples + (done + i) * 2;
          downmix_[i] = 0.5f * (frame[0] + frame[1]);
        }
        take(downmix_.data(), n);
        done += n;
      }
    }
    pa_stream_drop(s);
  }
  return delivered;
}

void TapStream::on_stream_state(pa_stream* s, void* userdata) {
  auto* member = static_cast<Member*>(userdata);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && member->stream == s) {
    // The server holds a reference while it reports the state, so letting go here is safe.
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    member->stream = nullptr;
  }
}

void TapStream::enter_muted(pa_context* c) {
  if (sink_ != PA_INVALID_INDEX) {
    on_sink_ready(c);
    return;
  }
  if (module_ == PA_INVALID_INDEX && !module_loading_) {
    const std::string args = fmt::format(
        "sink_name={} rate={} channels={} format=float32le "
        "sink_properties=\"device.description='Harkwell tap' harkwell.tap=1 "
        "harkwell.owner_pid={}\"",
        sink_name_, kRate, record_channels_, ::getpid());
    module_loading_ = true;
    track(pa_context_load_module(
        c, "module-null-sink", args.c_str(),
        [](pa_context* c, std::uint32_t index, void* userdata) {
          auto* self = static_cast<TapStream*>(userdata);
          self->module_loading_ = false;
          if (index == PA_INVALID_INDEX) return;  // its streams stay monitored where they play
          if (self->unload_when_loaded_) {
            self->unload_when_loaded_ = false;
            unref_now(pa_context_unload_module(c, index, nullptr, nullptr));
            return;
          }
          self->module_ = index;
          self->track(pa_context_get_sink_info_by_name(
              c, self->sink_name_.c_str(),
              [](pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
                auto* tap = static_cast<TapStream*>(userdata);
                if (eol != 0 || !info || !tap->muted_ || tap->module_ == PA_INVALID_INDEX) return;
                tap->sink_ = info->index;
                tap->sinks_.owners[info->index] = tap->age_;
                tap->sinks_.retired.erase(info->index);  // PipeWire reuses the numbers
                if (tap->running()) tap->on_sink_ready(c);
              },
              self));
        },
        this));
  }
  resync(c);
}

void TapStream::on_sink_ready(pa_context* c) {
  if (!recorder_) {
    recorder_.reset(new Member{this, PA_INVALID_INDEX, nullptr,
                               JitterBuffer(channels_, 2 * static_cast<std::size_t>(kRate))});
    monitor(c, *recorder_, PA_INVALID_INDEX);
  }
  resync(c);
}

void TapStream::leave_muted(pa_context* c) {
  if (recorder_) close(*recorder_);
  recorder_.reset();
  while (!held_.empty()) release(*held_.begin());
  // Unloading moves what is still inside (a stream whose sink went away) to the default sink.
  if (module_ != PA_INVALID_INDEX) {
    unref_now(pa_context_unload_module(c, module_, nullptr, nullptr));
  } else if (module_loading_) {
    unload_when_loaded_ = true;
  }
  module_ = PA_INVALID_INDEX;
  if (sink_ != PA_INVALID_INDEX) {
    sinks_.owners.erase(sink_);
    sinks_.retired.insert(sink_);
  }
  sink_ = PA_INVALID_INDEX;
}

void TapStream::tick(pa_usec_t lag) {
  const pa_usec_t now = pa_rtclock_now();
  run_until(now > lag ? now - lag : 0);
}

pa_usec_t TapStream::time_of(std::uint64_t frames) const {
  return started_us_ + frames * 1000000 / kRate;
}

std::uint64_t TapStream::frames_by(pa_usec_t when) const {
  return when > started_us_ ? (when - started_us_) * kRate / 1000000 : 0;
}

void TapStream::run_until(pa_usec_t until) {
  if (!running()) return;
  const std::uint64_t due = frames_by(until);
  const std::uint64_t most = kMostCyclesAtOnce * kCycleFrames;
  // What the source passed through left short of a cycle goes before the silence after it.
  if (position_ + gathered_ + kCycleFrames <= due) flush_gathered();
  if (due > position_ + most) position_ = due - most;
  while (position_ + kCycleFrames <= due && running()) {
    std::fill(mix_.begin(), mix_.end(), 0.0f);
    for (auto& [index, member] : members_) member->buffer.mix_into(mix_.data(), kCycleFrames);
    if (recorder_) recorder_->buffer.mix_into(mix_.data(), kCycleFrames);
    const AudioBuffer buffer{channels_, static_cast<std::uint32_t>(mix_.size() * sizeof(float)),
                             mix_.data()};
    proc_(std::span<const AudioBuffer>(&buffer, 1), client_);
    position_ += kCycleFrames;
    // Passing one source through, only the timer runs cycles: it has gone quiet.
    if (through_) through_quiet_ = true;
  }
  std::erase_if(ops_, [](pa_operation* op) {
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
    pa_operation_unref(op);
    return true;
  });
  arm();
}

void TapStream::arm() {
  if (timer_) {
    pa_context_rttime_restart(connection_.timer_context(), timer_,
                              time_of(position_ + kCycleFrames) + kTimerSlackUsec);
  }
}

void TapStream::emit(const float* frames, std::size_t n) {
  // A call never holds more than a cycle: the tap devices' relays hand on a cycle at a time.
  for (std::size_t done = 0; done < n && running();) {
    const std::size_t take = std::min<std::size_t>(n - done, kCycleFrames);
    const float* data = frames;
    if (frames) {
      data = frames + done * channels_;
    } else {
      std::fill(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(take * channels_), 0.0f);
      data = mix_.data();
    }
    const AudioBuffer buffer{channels_, static_cast<std::uint32_t>(take * channels_ * sizeof(float)),
                             data};
    proc_(std::span<const AudioBuffer>(&buffer, 1), client_);
    position_ += take;
    done += take;
  }
}

void TapStream::choose_through() {
  if (!running()) return;
  Member* only = nullptr;
  if (members_.size() + (recorder_ ? 1 : 0) == 1) {
    only = recorder_ ? recorder_.get() : members_.begin()->second.get();
    if (only->bursty) only = nullptr;
  }
  if (only == through_) return;
  flush_gathered();
  through_ = nullptr;
  through_quiet_ = false;
  // Mixed from here on, the source starts afresh in its buffer (a cushion's time of silence once,
  // as after a pause), and the tap's clock goes on from where the source had led it.
  if (!only) return;
  // Alone now: what its buffer held goes at once, and its sound follows straight on. A source
  // with nothing buffered starts like a resumed one, placed by its first delivery.
  through_ = only;
  if (only->buffer.level() == 0) {
    only->buffer.reset();
    through_quiet_ = true;
    return;
  }
  while (const std::size_t n = only->buffer.take(mix_.data(), kCycleFrames)) emit(mix_.data(), n);
  only->buffer.reset();
  follow_source(pa_rtclock_now());
}

void TapStream::flush_gathered() {
  const std::size_t n = gathered_;
  gathered_ = 0;
  emit(gather_.data(), n);
}

void TapStream::follow_source(pa_usec_t now) {
  // The clock follows the source: its newest frame is now. The timer then runs silence only once
  // the source has been quiet for the timer's slack.
  const pa_usec_t span = (position_ + gathered_) * 1000000 / kRate;
  started_us_ = now > span ? now - span : 0;
  arm();
}

void TapStream::pass(pa_stream* s, Member& member) {
  const pa_usec_t now = pa_rtclock_now();
  // After a quiet time the sound is placed where it began.
  if (through_quiet_) {
    through_quiet_ = false;
    if (const auto when = began_of(s, member, now)) {
      // To the nearest cycle: a delivery of whole cycles then reaches the consumer whole, which
      // hands on 10 ms at a time (a part would wait for the next delivery).
      const std::uint64_t began =
          (frames_by(*when) + kCycleFrames / 2) / kCycleFrames * kCycleFrames;
      if (began > position_ + gathered_) {
        flush_gathered();
        emit(nullptr, static_cast<std::size_t>(began - position_));
      }
    }
  }
  // The server's pieces can be a few frames each: they are gathered into cycles, which is what
  // the consumer takes at a time (it resamples 10 ms at once); a part waits for the rest.
  const auto gather = [&](const float* frames, std::size_t n) {
    while (n > 0) {
      const std::size_t take = std::min<std::size_t>(n, kCycleFrames - gathered_);
      float* to = gather_.data() + gathered_ * channels_;
      if (frames) {
        std::copy(frames, frames + take * channels_, to);
        frames += take * channels_;
      } else {
        std::fill(to, to + take * channels_, 0.0f);
      }
      gathered_ += take;
      n -= take;
      if (gathered_ == kCycleFrames) flush_gathered();
    }
  };
  const std::size_t delivered = read_all(s, member, gather);
  // A source that sends more than a delivery period at once (a player with a large buffer) is
  // mixed from its next delivery, which paces it by the tap's clock.
  if (delivered > JitterBuffer::kMostPeriod) member.bursty = true;
  if (running()) follow_source(now);
}

}  // namespace zc_capture_macos::pulse
