/*
 * Records float samples from one source of the sound server and passes them to a plain callback.
 * start() builds and connects the stream under the connection's lock; from then on the server's
 * data arrives in on_read, which cuts it into slices for the callback that start() stored. stop()
 * takes the same lock, detaches on_read and releases the stream. It does nothing when no stream is
 * open, so the destructor can run it at any time.
 */
#include "input_stream.hpp"

#include <algorithm>

namespace zc_capture_macos::pulse {

InputStream::InputStream(Connection& connection, std::string source, StreamFormat format)
    : connection_(connection), source_(std::move(source)), format_(format) {}

InputStream::~InputStream() { stop(); }

void InputStream::start(InputProc proc, void* client) {
  Connection::Lock lock(connection_);
  pa_context* c = connection_.context();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format_.sample_rate),
                            static_cast<std::uint8_t>(format_.channels)};
  pa_channel_map map;
  pa_channel_map_init_extend(&map, format_.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Harkwell microphone");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_stream* s = pa_stream_new_with_proplist(c, "Harkwell microphone", &spec, &map, props);
  pa_proplist_free(props);
  if (!s) throw error_from(pa_context_errno(c));
  // Set before the read callback is installed, since on_read calls proc_ without checking it.
  proc_ = proc;
  client_ = client;
  pa_stream_set_read_callback(s, &InputStream::on_read, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Asks for 20 ms fragments: at 48 kHz with 2 channels that is 960 frames of 8 bytes, 7680 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(s, source_.c_str(), &attr, flags) < 0) {
    const int err = pa_context_errno(c);
    pa_stream_unref(s);
    throw error_from(err);
  }
  // Kept only once connecting has succeeded, so after a throw stop() finds nothing to release.
  stream_ = s;
}

void InputStream::stop() noexcept {
  Connection::Lock lock(connection_);
  if (!stream_) return;
  // Detached first, so that nothing during the disconnect can call back into an object that may be
  // going away.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void InputStream::on_read(pa_stream* s, std::size_t, void* userdata) {
  auto* self = static_cast<InputStream*>(userdata);
  const std::uint32_t channels = self->format_.channels;
  const std::size_t frame_bytes = 4 * static_cast<std::size_t>(channels);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means nothing is queued. The loop must leave before pa_stream_drop, which is
    // valid only after a peek that returned data or a hole.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    const auto* samples = static_cast<const float*>(data);
    const std::size_t frames = bytes / frame_bytes;
    // A fragment of 10000 frames goes out as slices of 4096, 4096 and 1808.
    for (std::size_t at = 0; at < frames; at += kMaxSliceFrames) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxSliceFrames, frames - at));
      // A hole in the recording has a length but no data. It is passed on as slices with null
      // samples, so the receiver can still count its frames and keep time.
      const InputSlice slice{n, channels, samples ? samples + at * channels : nullptr, 0};
      self->proc_(slice, self->client_);
    }
    pa_stream_drop(s);
  }
}

}  // namespace zc_capture_macos::pulse
