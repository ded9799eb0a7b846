#include "playback_stream.hpp"

#include <algorithm>

namespace zc_capture_macos::pulse {

namespace {
constexpr std::uint32_t kRate = 48000;
// Tap cycles arrive in bursts as the tapped streams are rendered: room for a burst, while playback
// starts (and starts again after an underrun) once 40 ms are queued, a cushion that rides out a
// busy machine's late cycles and is the lasting delay the stream adds.
constexpr std::uint32_t kQueuedFrames = kRate * 150 / 1000;
constexpr std::uint32_t kStartFrames = kRate * 40 / 1000;
// What waits for room longer than a window is a lasting surplus only beyond this: PipeWire
// leaves up to 50 ms waiting as long as the stream plays, and PulseAudio gives no room for a
// moment while a new recorder of the sink's monitor starts; a null sink that did not take
// frames yet leaves the whole capacity.
constexpr std::uint32_t kSurplusFrames = kRate * 100 / 1000;
}  // namespace

PlaybackStream::PlaybackStream(Connection& connection, std::string sink, std::uint32_t channels,
                               bool aux_channels)
    : connection_(connection),
      sink_(std::move(sink)),
      channels_(channels),
      aux_(aux_channels),
      backlog_(channels, kQueuedFrames, kSurplusFrames) {
  if (pa_context* c = connection_.ready_context()) open(c);
}

PlaybackStream::~PlaybackStream() {
  close();
}

void PlaybackStream::open(pa_context* c) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<std::uint8_t>(channels_)};
  pa_channel_map map;
  if (aux_) {
    pa_channel_map_init(&map);
    map.channels = static_cast<std::uint8_t>(channels_);
    for (std::uint32_t i = 0; i < channels_; ++i)
      map.map[i] = static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + i);
  } else {
    pa_channel_map_init_extend(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Harkwell bridge");
  pa_stream* s = pa_stream_new_with_proplist(c, "Harkwell bridge", &spec, &map, props);
  pa_proplist_free(props);
  if (!s) return;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kQueuedFrames * 4 * channels_;
  attr.prebuf = kStartFrames * 4 * channels_;
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(s, sink_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    pa_stream_unref(s);
    return;
  }
  pa_stream_set_write_callback(
      s, [](pa_stream*, std::size_t, void* self) { static_cast<PlaybackStream*>(self)->flush(); },
      this);
  pa_stream_set_started_callback(
      s, [](pa_stream*, void* self) { static_cast<PlaybackStream*>(self)->on_started(); }, this);
  stream_ = s;
  context_ = c;
  backlog_.clear();
}

void PlaybackStream::on_started() {
  // The queue when playback (re)starts is the delay of everything played from now on. It is the
  // start threshold, unless the sink took nothing for a while (a suspended sink waking up): then
  // the whole room filled, so start again from the threshold.
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
  const std::size_t room = pa_stream_writable_size(stream_);
  if (!attr || room == static_cast<std::size_t>(-1) || room > attr->tlength) return;
  const std::size_t frame_bytes = std::size_t(channels_) * sizeof(float);
  if ((attr->tlength - room) / frame_bytes <= 2 * kStartFrames) return;
  // The room reported just after a flush may still be the old one: one flush per second at most.
  const pa_usec_t now = pa_rtclock_now();
  if (flushed_us_ != 0 && now < flushed_us_ + 1000000) return;
  flushed_us_ = now;
  pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr);
  if (op) pa_operation_unref(op);
  backlog_.clear();
}

void PlaybackStream::close() {
  if (!stream_) return;
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_started_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  context_ = nullptr;
}

void PlaybackStream::write(const float* frames, std::uint32_t count) {
  pa_context* c = connection_.ready_context();
  if (stream_ && (c != context_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))) close();
  if (!stream_ && c) open(c);
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  backlog_.push(frames, count);
  flush();
  backlog_.observe(pa_rtclock_now());
}

void PlaybackStream::flush() {
  if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  const std::size_t frame_bytes = std::size_t(channels_) * sizeof(float);
  const std::size_t room = pa_stream_writable_size(stream_);
  if (room == static_cast<std::size_t>(-1)) return;
  const std::size_t frames = std::min(backlog_.frames(), room / frame_bytes);
  if (frames == 0) return;
  pa_stream_write(stream_, backlog_.data(), frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
  backlog_.drop_front(frames);
}

}  // namespace zc_capture_macos::pulse
