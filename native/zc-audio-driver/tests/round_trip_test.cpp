// The whole audio path in the simulated audio server: a Feed thread playing one tone per stereo
// pair, a Mic thread serving three clients, each of which must hear its routed pair.
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

#include "driver_fixture.hpp"

namespace driver_test {
namespace {

using halsim::ListedClient;

constexpr std::uint32_t kFrames = 512;
constexpr double kAmplitude = 0.5;

double tone_frequency(int pair, bool second_run) {
  return second_run ? 3000.0 + 170.0 * pair : 300.0 + 190.0 * pair;
}

// The exact sample the Feed plays on pair `pair` at frame t.
float tone(int pair, std::int64_t t, bool second_run) {
  return float(kAmplitude * std::sin(2 * std::numbers::pi * tone_frequency(pair, second_run) *
                                     double(t) / 48000.0));
}

// Power of the component at `freq` (Goertzel), normalised so that a full-scale sine gives 0.25.
double goertzel(const std::vector<float>& x, double freq) {
  const double w = 2 * std::numbers::pi * freq / 48000.0;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return power / (double(x.size()) * double(x.size()));
}

// What each Mic client heard: left samples by sample time.
class Recorder {
 public:
  halsim::MicSink sink() {
    return [this](std::uint32_t client, std::int64_t first, const float* stereo,
                  std::uint32_t frames) {
      std::lock_guard lock(mu_);
      auto& track = tracks_[client];
      for (std::uint32_t i = 0; i < frames; ++i) track.emplace_back(first + i, stereo[2 * i]);
    };
  }
  std::vector<std::pair<std::int64_t, float>> track(std::uint32_t client) {
    std::lock_guard lock(mu_);
    return tracks_[client];
  }

 private:
  std::mutex mu_;
  std::map<std::uint32_t, std::vector<std::pair<std::int64_t, float>>> tracks_;
};

halsim::FeedSource tones(bool second_run) {
  return [second_run](std::int64_t first, float* frames18, std::uint32_t frames) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      for (int pair = 0; pair < kPairs; ++pair) {
        const float v = tone(pair, first + i, second_run);
        frames18[i * kFeedChannels + 2 * pair] = v;
        frames18[i * kFeedChannels + 2 * pair + 1] = v;
      }
    }
  };
}

struct Listener {
  std::uint32_t client;
  int pair;
};
constexpr Listener kListeners[] = {{123, 3}, {124, 2}, {125, 0}};

class HalsimRoundTrip : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    host->add_client(kMicId, {123, 123, "com.example.app"});
    host->add_client(kMicId, {124, 124, "com.example.app.agent"});
    host->add_client(kMicId, {125, 125, std::nullopt});
    ASSERT_EQ(host->set_routing(routes({{"pid:123", 3}, {"com.example.app", 2}}).get()), hal::kOk);
  }
};

TEST_F(HalsimRoundTrip, EachClientHearsItsPairThenSilenceThenOnlyTheNewAudio) {
  Recorder rec;
  host->start_mic(kFrames, rec.sink());
  host->start_feed(kFrames, tones(false));
  EXPECT_EQ(value<std::uint32_t>(kFeedId, hal::kPropIsRunning), 1u);
  host->advance_frames(10 * 48000);

  EXPECT_EQ(host->clients(), (std::vector<ListedClient>{{123, 123, 3, "com.example.app"},
                                                        {124, 124, 2, "com.example.app.agent"},
                                                        {125, 125, 0, ""}}));
  for (const Listener& l : kListeners) {
    const auto track = rec.track(l.client);
    ASSERT_GT(track.size(), 9u * 48000) << l.client;
    // Once audio arrives, every frame is the Feed's frame of the same sample time on this pair.
    std::size_t first_audio = 0;
    while (first_audio < track.size() && track[first_audio].second == 0.0f) ++first_audio;
    ASSERT_LT(first_audio, 3u * kFrames) << l.client;
    std::vector<float> heard;
    for (std::size_t i = first_audio; i < track.size(); ++i) {
      const auto [t, v] = track[i];
      ASSERT_EQ(v, tone(l.pair, t, false)) << l.client << " at " << t;
      heard.push_back(v);
    }
    for (int pair = 0; pair < kPairs; ++pair) {
      const double p = goertzel(heard, tone_frequency(pair, false));
      if (pair == l.pair) {
        EXPECT_NEAR(p, kAmplitude * kAmplitude / 4, 0.01) << l.client;
      } else {
        EXPECT_LT(p, 1e-6) << l.client << " hears pair " << pair;
      }
    }
  }

  // The Feed stops: after the last frame it wrote, the Mic delivers digital silence.
  const std::size_t before_stop = rec.track(123).size();
  host->stop_feed();
  EXPECT_EQ(value<std::uint32_t>(kFeedId, hal::kPropIsRunning), 0u);
  host->advance_frames(24000);
  auto track = rec.track(123);
  std::size_t first_silent = before_stop;
  while (first_silent < track.size() && track[first_silent].second != 0.0f) ++first_silent;
  ASSERT_LT(first_silent, track.size());
  EXPECT_LE(first_silent - before_stop, std::size_t(kZeroTimeStampPeriod));
  for (std::size_t i = first_silent; i < track.size(); ++i) ASSERT_EQ(track[i].second, 0.0f);

  // Half a second later (less than a lap of the ring) it starts again with other tones: the Mic
  // hears silence or the new tone, never a frame from before the stop.
  const std::size_t before_restart = track.size();
  host->start_feed(kFrames, tones(true));
  host->advance_frames(2 * 48000);
  track = rec.track(123);
  std::size_t new_audio = 0;
  for (std::size_t i = before_restart; i < track.size(); ++i) {
    const auto [t, v] = track[i];
    if (v == 0.0f) continue;
    ASSERT_EQ(v, tone(3, t, true)) << "at " << t;
    ++new_audio;
  }
  EXPECT_GT(new_audio, 48000u);
  host->stop_feed();
  host->stop_mic();
}

// The same path paced by the system clock, briefly.
TEST(HalsimSystemClock, AudioFlowsInRealTime) {
  auto host = halsim::Host::load(ZC_AUDIO_BUNDLE);
  host->add_client(kMicId, {9, 9, "com.example.app"});
  ASSERT_EQ(host->set_routing(routes({{"com.example.app", 5}}).get()), hal::kOk);
  Recorder rec;
  host->start_mic(256, rec.sink());
  host->start_feed(256, tones(false));
  // The clocks run until the Mic has heard a tenth of a second, a twentieth of it the tone (a
  // busy machine may take its time), not for a fixed while.
  const auto enough = [&] {
    const auto track = rec.track(9);
    std::size_t sound = 0;
    for (const auto& [t, v] : track) sound += v != 0.0f;
    return track.size() > 48000u / 10 && sound > 48000u / 20;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!enough() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  host->stop_feed();
  host->stop_mic();
  const auto track = rec.track(9);
  ASSERT_GT(track.size(), 48000u / 10);
  std::size_t matching = 0;
  for (const auto& [t, v] : track) {
    if (v != 0.0f) {
      ASSERT_EQ(v, tone(5, t, false));
      ++matching;
    }
  }
  EXPECT_GT(matching, 48000u / 20);
}

}  // namespace
}  // namespace driver_test
