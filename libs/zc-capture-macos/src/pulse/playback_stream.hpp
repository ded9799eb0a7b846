#pragma once
// A playback stream of 48 kHz float frames into one sink, kept short (at most 150 ms queued; what
// does not fit waits briefly for room, then is dropped) so that what is written is heard soon.
// Frames come at the pace they are played, so the queue when playback starts stays for the
// stream's life: a sink that takes nothing for a while as the stream starts (waking from suspend)
// lets the whole room fill, which would add its length to every later sound. Such a queue is
// dropped when playback starts, and playback starts again from the start threshold.
// Written from the loop thread, in
// the tap's cycles; frames written while the stream is not ready are dropped, and a stream lost
// with its connection is made again at the next write. Every member is used with the connection's
// loop locked.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>

#include "connection.hpp"
#include "write_backlog.hpp"

namespace zc_capture_macos::pulse {

class PlaybackStream {
 public:
  // `aux_channels`: channels named aux0, aux1, ... (else the default map of `channels`).
  PlaybackStream(Connection& connection, std::string sink, std::uint32_t channels,
                 bool aux_channels);
  ~PlaybackStream();
  PlaybackStream(const PlaybackStream&) = delete;
  PlaybackStream& operator=(const PlaybackStream&) = delete;

  std::uint32_t channels() const { return channels_; }
  void write(const float* frames, std::uint32_t count);

 private:
  void open(pa_context* context);
  void close();
  void flush();       // writes what waits, as far as the server has room
  void on_started();  // the server began playing (first start or after an underrun)

  Connection& connection_;
  const std::string sink_;
  const std::uint32_t channels_;
  const bool aux_;
  pa_context* context_ = nullptr;  // the context the stream belongs to
  pa_stream* stream_ = nullptr;
  WriteBacklog backlog_;
  pa_usec_t flushed_us_ = 0;  // when the queue was last flushed (0: never)
};

}  // namespace zc_capture_macos::pulse
