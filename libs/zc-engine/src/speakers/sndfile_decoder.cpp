// The enrolment file decoder on libsndfile, which converts every stored sample type to float.
#include <sndfile.h>

#include "zc_core/error.hpp"
#include "zc_engine/speakers/audio_file.hpp"

namespace zc_engine::speakers::enrollment {
namespace {

// Owns the open handle and closes it on destruction; copying is deleted because two owners would
// close it twice.
class SndFile final : public AudioFile {
 public:
  SndFile(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~SndFile() override { sf_close(file_); }
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;

  double sample_rate() const override { return info_.samplerate; }
  int channels() const override { return info_.channels; }

  // Counts in frames, not floats: 1024 stereo frames fill 2048 interleaved floats, so out must
  // hold frames times channels. A result of 0 means the end of the file.
  std::size_t read(std::span<float> out, std::size_t frames) override {
    const sf_count_t got = sf_readf_float(file_, out.data(), static_cast<sf_count_t>(frames));
    // Zero frames can mean the end or a failure, and only the handle's error state tells them
    // apart.
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR))
      throw zc_core::Error(sf_strerror(file_));
    return static_cast<std::size_t>(got);
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

class SndFileDecoder final : public AudioFileDecoder {
 public:
  // Gives nullptr both for a path that is not a regular file and for one libsndfile cannot open;
  // the error_code overload keeps a failed file check from throwing.
  std::unique_ptr<AudioFile> open(const std::filesystem::path& path) const override {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    // libsndfile expects a zeroed format field when opening for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return nullptr;
    return std::make_unique<SndFile>(file, info);
  }
};

}  // namespace

const AudioFileDecoder& sndfile_decoder() {
  static const SndFileDecoder decoder;
  return decoder;
}

}  // namespace zc_engine::speakers::enrollment
