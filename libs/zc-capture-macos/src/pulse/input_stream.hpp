#pragma once
// A microphone on the sound server: a record stream on one source that may not move to another
// (unplugging ends it rather than switching devices), whose server chunks reach the input
// callback in slices of at most 4096 frames on the loop thread.
#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

#include "connection.hpp"
#include "zc_capture_macos/audio_system.hpp"

namespace zc_capture_macos::pulse {

class InputStream final : public InputUnit {
 public:
  static constexpr std::uint32_t kMaxSliceFrames = 4096;

  InputStream(Connection& connection, std::string source, StreamFormat format);
  ~InputStream() override;

  StreamFormat device_format() override { return format_; }
  std::uint32_t max_frames_per_slice() override { return kMaxSliceFrames; }
  void start(InputProc proc, void* client) override;
  void stop() noexcept override;

 private:
  static void on_read(pa_stream* s, std::size_t bytes, void* self);

  Connection& connection_;
  const std::string source_;
  const StreamFormat format_;
  pa_stream* stream_ = nullptr;
  InputProc proc_ = nullptr;
  void* client_ = nullptr;
};

}  // namespace zc_capture_macos::pulse
