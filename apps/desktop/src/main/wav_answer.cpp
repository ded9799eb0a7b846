/*
 * Turns a recorded WAV into a streamed answer: an adapter takes ownership of the archive reader
 * and passes size and reads straight through, so this layer holds no audio of its own.
 */
#include "harkwell_desktop/main/wav_answer.hpp"

#include <memory>
#include <utility>

namespace harkwell_desktop::main {
namespace {

class WavStream final : public ByteStream {
 public:
  explicit WavStream(zc_recorder::ArchiveWav wav) : wav_(std::move(wav)) {}
  std::uint64_t size() const override { return wav_.size(); }
  std::size_t read(std::span<std::uint8_t> out) override { return wav_.read(out); }

 private:
  zc_recorder::ArchiveWav wav_;
};

}  // namespace

Answer wav_answer(zc_recorder::ArchiveWav wav) {
  return Answer::streamed(std::make_shared<WavStream>(std::move(wav)));
}

}  // namespace harkwell_desktop::main
