// Microphones against a private sound server, and the listings without one.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "audio_checks.hpp"
#include "capture_recorder.hpp"
#include "pulse_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_capture_macos/mic.hpp"

namespace zc_capture_test {
namespace {

using namespace std::chrono_literals;
using zc_capture_macos::MicrophoneInfo;
using zc_capture_macos::mic::MicCapture;
constexpr std::size_t kMicRate = 16000;

class PulseMic : public PulseTest {};
INSTANTIATE_TEST_SUITE_P(Servers, PulseMic, ::testing::ValuesIn(zc_test::kServerKinds),
                         server_param_name);

TEST_P(PulseMic, MicrophonesAreTheRealSourcesWithTheirChannelsDefaultFirst) {
  const std::vector<MicrophoneInfo> expected{
      {"realmic", "RealMic", true, std::nullopt},
      {"channel:7:realmic:1", "RealMic · Channel 1", false, 1u},
      {"channel:7:realmic:2", "RealMic · Channel 2", false, 2u},
  };
  EXPECT_EQ(zc_capture_macos::mic::list_microphones(platform_), expected);
  EXPECT_EQ(zc_capture_macos::mic::microphone(platform_, std::nullopt).id, "realmic");
  // Sources are their index + 1, sinks have the top bit too; monitors are no devices.
  const auto mic = platform_.audio->device_by_uid("realmic");
  const auto out = platform_.audio->device_by_uid("out");
  ASSERT_TRUE(mic && out);
  EXPECT_EQ(*mic & 0x80000000u, 0u);
  EXPECT_EQ(*out & 0x80000000u, 0x80000000u);
  EXPECT_EQ(platform_.audio->default_input_device(), mic);
  for (const auto& device : platform_.audio->devices()) EXPECT_NE(device.uid, "out.monitor");
}

TEST_P(PulseMic, SpeechKeepsItsEnvelope) {
  const fs::path wav = server_->dir() / "speech.wav";
  ASSERT_EQ(zc_test::Child({"espeak-ng", "-w", wav.string(),
                            "The quarterly numbers look strong, and the team will present them "
                            "on Thursday morning."})
                .wait(),
            0);
  std::ifstream in(wav, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  const std::vector<float> source = zc_audio::decode_wav_to_16k(bytes);

  CaptureRecorder rec;
  auto capture = MicCapture::start(platform_, std::nullopt, kMicRate, rec.sink(), rec.events());
  // The capture runs once its thread has connected and the server has linked the stream (on
  // PipeWire its session manager links it a moment later): speech played before would be lost.
  ASSERT_TRUE(rec.wait_samples(kMicRate / 10));
  // Played by a copy of the server's own player, so that it is a program of its own.
  const fs::path speaker = server_->dir() / "speech-player";
  fs::copy_file("/usr/bin/pacat", speaker);
  zc_test::Child player({speaker.string(), "--playback", "--device=micsrc", "--latency-msec=200",
                         "--file-format=wav", wav.string()});
  const auto first = rec.wait_sound(source.size() + kMicRate / 2, 0.01f, 15s);
  ASSERT_TRUE(first);
  const auto captured = rec.samples();
  // Align the envelopes on the first sound of each, then compare them in 20 ms windows.
  const auto source_onset = onsets(source, 0.01f, 1)[0];
  const std::size_t n = source.size() - source_onset;
  const auto a = envelope(std::span(source).subspan(source_onset, n), 320);
  const auto b = envelope(std::span(captured).subspan(*first, n), 320);
  EXPECT_GE(correlation(a, b), 0.9);
  EXPECT_TRUE(rec.events_seen().empty());
}

TEST_P(PulseMic, AChannelEntryRecordsThatChannel) {
  auto player = play({"--latency-ms", "200", "--device", "micsrc", "stereo", "440", "1000"});
  CaptureRecorder rec;
  auto capture =
      MicCapture::start(platform_, "channel:7:realmic:2", kMicRate, rec.sink(), rec.events());
  const auto first = rec.wait_sound(kMicRate, 0.05f, 10s);
  ASSERT_TRUE(first);
  const auto s = rec.samples();
  const std::span<const float> tone = std::span(s).subspan(*first + kMicRate / 4, kMicRate / 2);
  EXPECT_GT(tone_share(tone, 1000, kMicRate), 0.5);
  EXPECT_LT(tone_share(tone, 440, kMicRate), 0.02);
}

TEST_P(PulseMic, UnloadingTheSourceEndsTheCaptureWithinASecond) {
  auto player = play({"--latency-ms", "200", "--device", "micsrc", "tone", "440"});
  CaptureRecorder rec;
  auto capture = MicCapture::start(platform_, "realmic", kMicRate, rec.sink(), rec.events());
  ASSERT_TRUE(rec.wait_sound(kMicRate / 10, 0.05f, 10s));
  std::string module;
  std::istringstream modules(server_->pactl({"list", "short", "modules"}));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("source_name=realmic") != std::string::npos)
      module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty());
  const auto unloaded = std::chrono::steady_clock::now();
  server_->pactl({"unload-module", module});
  const CaptureEvent expected{CaptureEvent::Error{"Microphone disconnected: RealMic"}};
  ASSERT_TRUE(rec.wait_event([&](const CaptureEvent& e) { return e == expected; }, 3s));
  EXPECT_LE(std::chrono::steady_clock::now() - unloaded, 1s);
  EXPECT_EQ(rec.events_seen().size(), 1u);
}

// Without a server both listings fail with the server's reason, and work once it is there.
class PulseWithoutServer : public ::testing::TestWithParam<zc_test::ServerKind> {};
INSTANTIATE_TEST_SUITE_P(Servers, PulseWithoutServer, ::testing::ValuesIn(zc_test::kServerKinds),
                         server_param_name);

TEST_P(PulseWithoutServer, ListingsFailUntilTheServerStarts) {
  const auto server_ptr = zc_test::make_sound_server(GetParam(), false);
  auto& server = *server_ptr;
  const Platform platform = platform_on(server.dir() / "applications");
  const std::regex reason(R"(.+ \(\d+\))");
  const auto message = [](const auto& call) -> std::string {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string apps_error = message([&] { zc_capture_macos::list_apps(platform); });
  const std::string mics_error =
      message([&] { zc_capture_macos::mic::list_microphones(platform); });
  ASSERT_TRUE(apps_error.starts_with("process list: ")) << apps_error;
  EXPECT_TRUE(std::regex_match(apps_error.substr(14), reason)) << apps_error;
  ASSERT_TRUE(mics_error.starts_with("Could not list audio devices: ")) << mics_error;
  EXPECT_TRUE(std::regex_match(mics_error.substr(30), reason)) << mics_error;

  const auto last_attempt = std::chrono::steady_clock::now();
  server.start();
  // A new attempt waits a second after the last one (checked when the start was quick enough).
  if (std::chrono::steady_clock::now() - last_attempt < 800ms) {
    EXPECT_EQ(message([&] { zc_capture_macos::mic::list_microphones(platform); }), mics_error);
  }
  std::vector<MicrophoneInfo> mics;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (mics.empty() && std::chrono::steady_clock::now() < give_up) {
    try {
      mics = zc_capture_macos::mic::list_microphones(platform);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);  // a new attempt waits a second after the last
    }
  }
  EXPECT_EQ(mics.size(), 3u);
  EXPECT_NO_THROW(zc_capture_macos::list_apps(platform));
}

}  // namespace
}  // namespace zc_capture_test
