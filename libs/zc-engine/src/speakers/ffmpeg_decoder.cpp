// The enrolment file decoder on FFmpeg's libraries, for the compressed formats libsndfile does not
// read (AAC in an MP4/M4A container or as a bare ADTS stream), and the decoder that tries
// libsndfile first and FFmpeg after it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zc_core/error.hpp"
#include "zc_engine/speakers/audio_file.hpp"

namespace zc_engine::speakers::enrollment {
namespace {

// The containers a picked file may be in. Each is a single file that refers to no other one:
// playlists and the like (which open further files or addresses) are never probed.
constexpr char kContainers[] = "mov,aac,mp3,wav,flac,ogg,matroska";

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ResamplerFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// One audio stream of an open container, decoded and converted to interleaved floats at the
// stream's own rate and channel count.
class FfmpegFile final : public AudioFile {
 public:
  FfmpegFile(FormatPtr format, CodecPtr codec, ResamplerPtr resampler, int stream)
      : format_(std::move(format)),
        codec_(std::move(codec)),
        resampler_(std::move(resampler)),
        stream_(stream),
        channels_(codec_->ch_layout.nb_channels),
        packet_(av_packet_alloc()),
        frame_(av_frame_alloc()) {
    if (!packet_ || !frame_) throw zc_core::Error("out of memory");
  }

  double sample_rate() const override { return codec_->sample_rate; }
  int channels() const override { return channels_; }

  std::size_t read(std::span<float> out, std::size_t frames) override {
    const auto c = static_cast<std::size_t>(channels_);
    std::size_t done = 0;
    while (done < frames) {
      if (taken_ < pending_.size()) {
        const std::size_t n = std::min(frames - done, (pending_.size() - taken_) / c);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n * c,
                    out.begin() + static_cast<std::ptrdiff_t>(done * c));
        taken_ += n * c;
        done += n;
        continue;
      }
      if (!decode_more()) break;
    }
    return done;
  }

 private:
  // Fills `pending_` with the next decoded frame's samples; false at the end of the stream.
  bool decode_more() {
    pending_.clear();
    taken_ = 0;
    while (!finished_) {
      const int got = avcodec_receive_frame(codec_.get(), frame_.get());
      if (got == 0) {
        convert(frame_.get());
        av_frame_unref(frame_.get());
        if (!pending_.empty()) return true;
        continue;
      }
      if (got == AVERROR_EOF) {
        finished_ = true;
        break;
      }
      if (got != AVERROR(EAGAIN)) throw zc_core::Error(av_text(got));
      feed();
    }
    convert(nullptr);  // what the converter still holds
    return !pending_.empty();
  }

  // Hands the decoder the stream's next packet, or the end of the stream.
  void feed() {
    for (;;) {
      if (drained_) {
        const int sent = avcodec_send_packet(codec_.get(), nullptr);
        if (sent < 0 && sent != AVERROR_EOF) throw zc_core::Error(av_text(sent));
        return;
      }
      const int read = av_read_frame(format_.get(), packet_.get());
      if (read == AVERROR_EOF) {
        drained_ = true;
        continue;
      }
      if (read < 0) throw zc_core::Error(av_text(read));
      const bool ours = packet_->stream_index == stream_;
      const int sent = ours ? avcodec_send_packet(codec_.get(), packet_.get()) : 0;
      av_packet_unref(packet_.get());
      // A packet the decoder refuses as damaged is skipped, as players do.
      if (sent < 0 && sent != AVERROR_INVALIDDATA) throw zc_core::Error(av_text(sent));
      if (ours) return;
    }
  }

  // Appends a decoded frame (null: the converter's remainder) as interleaved floats.
  void convert(const AVFrame* frame) {
    const int in = frame ? frame->nb_samples : 0;
    const int room = swr_get_out_samples(resampler_.get(), in);
    if (room < 0) throw zc_core::Error(av_text(room));
    if (room == 0) return;
    const std::size_t start = pending_.size();
    pending_.resize(start + static_cast<std::size_t>(room) * static_cast<std::size_t>(channels_));
    auto* dst = reinterpret_cast<std::uint8_t*>(pending_.data() + start);
    const int made =
        swr_convert(resampler_.get(), &dst, room,
                    frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, in);
    if (made < 0) throw zc_core::Error(av_text(made));
    pending_.resize(start + static_cast<std::size_t>(made) * static_cast<std::size_t>(channels_));
  }

  FormatPtr format_;
  CodecPtr codec_;
  ResamplerPtr resampler_;
  int stream_;
  int channels_;
  PacketPtr packet_;
  FramePtr frame_;
  std::vector<float> pending_;
  std::size_t taken_ = 0;
  bool drained_ = false;   // the container has no more packets
  bool finished_ = false;  // the decoder has given its last frame
};

// The codec context of the file's best audio stream, opened; null when there is none.
CodecPtr open_codec(AVFormatContext* format, int& stream) {
  const AVCodec* decoder = nullptr;
  stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || !decoder) return nullptr;
  CodecPtr codec(avcodec_alloc_context3(decoder));
  if (!codec) return nullptr;
  if (avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar) < 0)
    return nullptr;
  // One thread: the file is read on the caller's thread, a few seconds of it.
  codec->thread_count = 1;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return nullptr;
  if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int n = codec->ch_layout.nb_channels;
    av_channel_layout_uninit(&codec->ch_layout);
    av_channel_layout_default(&codec->ch_layout, n);
  }
  return codec;
}

// A converter from the decoder's sample format to interleaved floats, same rate and channels.
ResamplerPtr open_resampler(AVCodecContext& codec) {
  SwrContext* raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &codec.ch_layout, AV_SAMPLE_FMT_FLT, codec.sample_rate,
                          &codec.ch_layout, codec.sample_fmt, codec.sample_rate, 0, nullptr) < 0)
    return nullptr;
  ResamplerPtr resampler(raw);
  if (swr_init(resampler.get()) < 0) return nullptr;
  return resampler;
}

class FfmpegDecoder final : public AudioFileDecoder {
 public:
  FfmpegDecoder() {
    // The library's own messages would go to standard error; failures are reported by open and
    // read instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  }

  std::unique_ptr<AudioFile> open(const std::filesystem::path& path) const override {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kContainers, 0);
    AVFormatContext* raw = nullptr;
    // "file:" keeps a name with a colon in it from being read as another protocol.
    const std::string url = "file:" + path.string();
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return nullptr;
    FormatPtr format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return nullptr;
    int stream = -1;
    CodecPtr codec = open_codec(format.get(), stream);
    if (!codec || codec->sample_rate <= 0 || codec->ch_layout.nb_channels <= 0) return nullptr;
    ResamplerPtr resampler = open_resampler(*codec);
    if (!resampler) return nullptr;
    return std::make_unique<FfmpegFile>(std::move(format), std::move(codec), std::move(resampler),
                                        stream);
  }
};

// libsndfile for what it reads, FFmpeg for the rest.
class EitherDecoder final : public AudioFileDecoder {
 public:
  std::unique_ptr<AudioFile> open(const std::filesystem::path& path) const override {
    if (auto file = sndfile_decoder().open(path)) return file;
    return ffmpeg_decoder().open(path);
  }
};

}  // namespace

const AudioFileDecoder& ffmpeg_decoder() {
  static const FfmpegDecoder decoder;
  return decoder;
}

const AudioFileDecoder& voice_file_decoder() {
  static const EitherDecoder decoder;
  return decoder;
}

}  // namespace zc_engine::speakers::enrollment
