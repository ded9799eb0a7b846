#pragma once
// One tap on the sound server: follows every sink input of a set of processes and, while its IO
// runs, hands 48 kHz float audio to the IO callback, at most a 10 ms cycle per call, with silence
// where nothing arrived (corked or ended streams, no server). Several sources are mixed: a cycle
// for every 10 ms of our own clock, run as they fall due when sound arrives, or from a timer when
// none does. One source alone is handed on as it arrives, and the clock follows it; the timer
// runs silence once it has been quiet for a while.
// Unmuted, each sink input is recorded through its own monitor stream and the streams are mixed
// here. Muted, the sink inputs move into a null sink of the tap's own, whose monitor is recorded,
// and move back to their sinks when the tap is unmuted or stops.
// Every member is used with the connection's loop locked.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connection.hpp"
#include "jitter_buffer.hpp"
#include "zc_capture_macos/audio_system.hpp"

namespace zc_capture_macos::pulse {

// What the taps of one connection share about the sink inputs they hold muted: whose tap sink a
// sink is (a newer tap takes an input out of an older tap's sink, never the other way round, so
// a tap and the one replacing it do not pull an input to and fro), and the sink of the user's
// that each held input goes back to. Used with the loop locked.
struct TapSinks {
  std::map<std::uint32_t, std::uint64_t> owners;  // tap sink index -> its tap's age
  std::map<std::uint32_t, std::uint32_t> homes;   // sink input -> the sink it came from
  // Sinks of taps that let go. A stream seen in one is on its way home: PipeWire answers a move
  // before its session manager has carried it out, PulseAudio once it is done.
  std::set<std::uint32_t> retired;
  // PipeWire only: sink inputs that a tap moved lately, with the time (pa_rtclock_now) until which
  // the move may still be under way. Its session manager relinks a moved stream a moment after
  // the server answered, and meanwhile the stream may be reported unlinked or on the default
  // sink; what is seen of it then is neither a home nor a reason to move it again.
  std::map<std::uint32_t, pa_usec_t> moving;
  std::uint64_t next_age = 1;

  // Marks a move of `sink_input` just sent (PipeWire only).
  void moved(std::uint32_t sink_input, bool pipewire);
  // The time until which `sink_input` may still be moving, or 0 when it has settled.
  pa_usec_t settling_until(std::uint32_t sink_input) const;
};

class TapStream final : public Connection::Observer {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint32_t kCycleFrames = 480;

  TapStream(Connection& connection, TapSinks& sinks, std::string sink_name, std::uint32_t channels);
  ~TapStream() override;

  std::uint32_t channels() const { return channels_; }
  const std::set<std::int32_t>& pids() const { return pids_; }
  bool muted() const { return muted_; }

  // Changes in place; a running tap follows at once.
  void set_pids(std::set<std::int32_t> pids);
  void set_muted(bool muted);

  // Starts and stops the cycles. After stop() the callback is not called again.
  void start(IoProc proc, void* client);
  void stop();
  bool running() const { return proc_ != nullptr; }

  void on_connected(pa_context* context) override;
  void on_disconnected() override;
  void on_sink_input(pa_context* context, pa_subscription_event_type_t type,
                     std::uint32_t index) override;

 private:
  struct Member {
    TapStream* tap;
    std::uint32_t sink = PA_INVALID_INDEX;  // the sink it is monitored on
    pa_stream* stream = nullptr;
    JitterBuffer buffer;
    bool corked = false;  // as the server last reported the monitored stream
    std::uint32_t sent_channels = 0;  // the channels the server sends on `stream`
    // What it records: a sink input, or else (the tap sink's recorder) the tap sink's monitor.
    std::uint32_t sink_input = PA_INVALID_INDEX;
    bool waiting = false;  // its stream opens once the record client is ready
    bool bursty = false;   // it sent more than a delivery period at once: always mixed
  };

  void follow();    // start following sink inputs on the current connection
  void unfollow();  // stop following; muted inputs go back to their sinks
  void resync(pa_context* context);
  void reconcile(pa_context* context, const pa_sink_input_info& info);
  void forget(std::uint32_t sink_input);
  void release(std::uint32_t sink_input);  // a held input goes back to its sink
  // Looks at every sink input again at `when` (at the latest), once moves have settled.
  void recheck_at(pa_usec_t when);
  // Records `sink_input`, or else the tap sink's monitor, into `member`: at once, or once the
  // record client is ready.
  void monitor(pa_context* context, Member& member, std::uint32_t sink_input);
  void open_stream(pa_context* context, Member& member);
  void close(Member& member);
  // PipeWire: the context the tap's record streams go on, made when the tap starts following and
  // kept until it stops or the connection is lost. `main` when there is none to wait for
  // (PulseAudio, or it failed); null while it connects.
  pa_context* record_context(pa_context* main) const;
  void open_record_client();
  void close_record_client();
  void reset_record_client();  // closed, and tried again at the next follow
  void open_waiting(pa_context* context);  // the streams that waited for the record client
  static void on_record_client_state(pa_context* c, void* tap);
  void close_all();  // every stream
  void cancel_operations();
  void enter_muted(pa_context* context);
  // The tap sink is there: record its monitor and move the streams in.
  void on_sink_ready(pa_context* context);
  void leave_muted(pa_context* context);
  void track(pa_operation* op);
  // Runs the cycles that fell due at least `lag` ago and sets the timer.
  void tick(pa_usec_t lag);
  // Runs the cycles that ended by `until` (pa_rtclock_now time) and sets the timer.
  void run_until(pa_usec_t until);
  void arm();
  pa_usec_t time_of(std::uint64_t frames) const;  // when the tap's clock reaches `frames`
  std::uint64_t frames_by(pa_usec_t when) const;  // the tap's frames that ended by `when`
  // Hands on `n` frames (null: silence) in calls of at most a cycle, and counts them.
  void emit(const float* frames, std::size_t n);
  // Passes the only source through, or goes back to mixing, as the sources now are.
  void choose_through();
  void pass(pa_stream* s, Member& member);  // the delivery of the source passed through
  // When the frames `member`'s stream holds began, were the newest of them heard at `now`; none
  // while it holds nothing.
  static std::optional<pa_usec_t> began_of(pa_stream* s, const Member& member, pa_usec_t now);
  // Reads all that `member`'s stream holds, in the tap's channels, into take(frames or null, n);
  // returns the frames read.
  template <class Take>
  std::size_t read_all(pa_stream* s, Member& member, Take&& take);
  void follow_source(pa_usec_t now);        // the clock's newest frame is `now`
  void flush_gathered();                    // hands on what was gathered, however short

  static void on_read(pa_stream* s, std::size_t bytes, void* member);
  static void on_stream_state(pa_stream* s, void* member);

  Connection& connection_;
  TapSinks& sinks_;
  const std::uint64_t age_;
  const std::string sink_name_;
  const std::uint32_t channels_;
  // PipeWire is asked for stereo also for a mono tap, which mixes it down itself (see on_read);
  // PulseAudio sends a mono tap mono. Also the tap sink's channels.
  const std::uint32_t record_channels_;
  std::vector<float> downmix_;
  std::set<std::int32_t> pids_;
  bool muted_ = false;

  IoProc proc_ = nullptr;
  void* client_ = nullptr;
  pa_time_event* timer_ = nullptr;
  pa_time_event* recheck_ = nullptr;
  pa_usec_t recheck_due_ = 0;  // 0: not armed
  pa_usec_t started_us_ = 0;
  std::uint64_t position_ = 0;  // frames handed on since the start
  std::vector<float> mix_;
  // The one source, handed on as it arrives: mixing waits for a cycle to fall due, and a cushion
  // against late deliveries, which one source does not need. Null while mixing.
  Member* through_ = nullptr;
  bool through_quiet_ = false;  // the timer ran silence since its last delivery
  std::vector<float> gather_;   // its frames gathered into a cycle from the server's pieces
  std::size_t gathered_ = 0;

  pa_context* record_client_ = nullptr;
  bool record_client_failed_ = false;  // until the tap stops or the connection is lost
  std::map<std::uint32_t, std::unique_ptr<Member>> members_;  // by sink input
  // Muted: the null sink's module, its sink, the recorder of its monitor, the sink inputs moved
  // into it, and those that refused to move.
  std::uint32_t module_ = PA_INVALID_INDEX;
  bool module_loading_ = false;
  bool unload_when_loaded_ = false;
  std::uint32_t sink_ = PA_INVALID_INDEX;
  std::unique_ptr<Member> recorder_;
  std::set<std::uint32_t> held_;
  std::set<std::uint32_t> unmovable_;

  struct MoveRequest {
    TapStream* tap;
    std::uint32_t sink_input;
  };
  std::list<MoveRequest> moves_;  // moves into the tap sink whose answer is outstanding
  static void on_moved(pa_context* context, int success, void* request);

  std::vector<pa_operation*> ops_;  // outstanding operations whose callbacks reach this tap
};

}  // namespace zc_capture_macos::pulse
