// The bridge's access to the virtual device: the Feed's IO callback, the client list's
// conversion, the bundle version, and the driver itself hosted as the simulated virtual device.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include <nlohmann/json.hpp>

#include "audio_checks.hpp"
#include "bridge_fixture.hpp"

namespace zc_capture_test {
namespace {

using bridge::driver::DriverClient;
using zc_capture_macos::AudioBuffer;
using zc_capture_macos::OutputBuffer;

// Lies outside the expected outputs, so a sample that still holds it was left alone rather than
// written as silence.
constexpr float kUntouched = 7.0f;

// One buffer layout for a four-frame output. The input may be shorter, longer or absent.
struct FeedIoCase {
  const char* name;
  std::uint32_t in_channels;
  std::uint32_t in_frames;
  std::uint32_t out_channels;
  // Expected output channels 1 and 2 per frame (4 frames); NaN: untouched.
  std::vector<std::pair<float, float>> expect;
  // Taken over the frames that were copied: six frames of input reach 0.6, but only four fit the
  // output, so the peak stays at 0.4.
  float peak;
};

// Input frame i, channel c holds (i + 1) / 10, negated for odd channels.
std::vector<float> input(std::uint32_t channels, std::uint32_t frames) {
  // Interleaved, so frame i starts at i * channels: in stereo, frame 2 sits at indexes 4 and 5 and
  // holds 0.3 and -0.3.
  std::vector<float> in(std::size_t(channels) * frames);
  for (std::uint32_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < channels; ++c)
      in[i * channels + c] = (c % 2 ? -1.0f : 1.0f) * float(i + 1) / 10;
  return in;
}

TEST(BridgeFeedIo, WritesTheTapIntoTheFirstPair) {
  // NaN compares unequal to everything, itself included, so the check below must use isnan before
  // it compares values.
  const float u = std::nanf("");
  const std::vector<FeedIoCase> cases = {
      {"mono to both", 1, 4, 18, {{.1f, .1f}, {.2f, .2f}, {.3f, .3f}, {.4f, .4f}}, .4f},
      {"stereo", 2, 4, 18, {{.1f, -.1f}, {.2f, -.2f}, {.3f, -.3f}, {.4f, -.4f}}, .4f},
      {"four channels keep two",
       4,
       4,
       18,
       {{.1f, -.1f}, {.2f, -.2f}, {.3f, -.3f}, {.4f, -.4f}},
       .4f},
      {"short input then silence", 2, 2, 18, {{.1f, -.1f}, {.2f, -.2f}, {0, 0}, {0, 0}}, .2f},
      {"long input cut", 2, 6, 18, {{.1f, -.1f}, {.2f, -.2f}, {.3f, -.3f}, {.4f, -.4f}}, .4f},
      {"no input", 0, 0, 18, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0},
      {"no 18-channel output", 2, 4, 2, {{u, u}, {u, u}, {u, u}, {u, u}}, 0},
  };
  for (const FeedIoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = input(std::max(c.in_channels, 1u), c.in_frames);
    // The second field is a size in bytes, four for each float.
    const AudioBuffer in_buffer{c.in_channels, std::uint32_t(in.size() * 4), in.data()};
    std::vector<float> out(std::size_t(c.out_channels) * 4, kUntouched);
    const OutputBuffer out_buffer{c.out_channels, std::uint32_t(out.size() * 4), out.data()};
    std::atomic<std::uint32_t> peak{0};
    // A case without channels passes an empty span, so the callback gets no input buffer at all
    // rather than one of zero length.
    bridge::driver::feed_io(c.in_channels ? std::span(&in_buffer, 1) : std::span<AudioBuffer>(),
                            std::span(&out_buffer, 1), &peak);
    for (std::size_t i = 0; i < 4; ++i) {
      const float* frame = &out[i * c.out_channels];
      // The case without an 18-channel output ends here. Its frames have two channels, and the
      // loop below would read past them.
      if (std::isnan(c.expect[i].first)) {
        EXPECT_EQ(frame[0], kUntouched);
        continue;
      }
      EXPECT_EQ(frame[0], c.expect[i].first) << "frame " << i;
      EXPECT_EQ(frame[1], c.expect[i].second) << "frame " << i;
      // The buffer started at 7, so zeros here prove that the callback clears the sixteen channels
      // beyond the first pair.
      for (std::size_t ch = 2; ch < 18; ++ch) ASSERT_EQ(frame[ch], 0.0f) << "channel " << ch + 1;
    }
    // The atomic cell holds the bits of a float in a 32-bit integer, so it must be cast back and
    // not converted.
    EXPECT_EQ(std::bit_cast<float>(peak.load()), c.peak);
  }
}

TEST(BridgeFeedIo, PeakOnlyRisesAndNeedsItsCell) {
  const auto in = input(2, 4);
  const AudioBuffer in_buffer{2, std::uint32_t(in.size() * 4), in.data()};
  std::vector<float> out(18 * 4, kUntouched);
  const OutputBuffer out_buffer{18, std::uint32_t(out.size() * 4), out.data()};
  // Starts above the input's highest sample, 0.4, so a callback that stored its own peak without
  // comparing would lower it.
  std::atomic<std::uint32_t> peak{std::bit_cast<std::uint32_t>(0.9f)};
  bridge::driver::feed_io(std::span(&in_buffer, 1), std::span(&out_buffer, 1), &peak);
  EXPECT_EQ(std::bit_cast<float>(peak.load()), 0.9f);
  // The cell is optional: with a null pointer the call just has to return.
  bridge::driver::feed_io(std::span(&in_buffer, 1), std::span(&out_buffer, 1), nullptr);
}

TEST(BridgeDriver, ClientListKeepsWellFormedEntries) {
  const auto list = nlohmann::json::parse(R"([
    {"client": 1, "pid": 123, "pair": 3, "bundle_id": "com.example.app"},
    {"pid": 124, "pair": 0},
    {"pid": 125, "pair": 1, "bundle_id": 5},
    {"pair": 1},
    {"pid": 126},
    {"pid": 18446744073709551615, "pair": 0},
    {"pid": 127, "pair": 1.5},
    "not a dictionary"
  ])");
  // An entry needs an integer pid in range and an integer pair; without either it is dropped. The
  // bundle id is optional: when it is absent or, as for 125, not text, the entry stays with an
  // empty one.
  const std::vector<DriverClient> expect = {
      {123, "com.example.app", 3}, {124, "", 0}, {125, "", 1}};
  EXPECT_EQ(bridge::driver::clients_from(list), expect);
  // An object in place of the array counts as no clients, not as an error.
  EXPECT_TRUE(bridge::driver::clients_from(nlohmann::json::object()).empty());
}

TEST(BridgeDriver, BundleVersionReadsTheTextOnly) {
  FixtureTree files;
  // Writes the smallest bundle that can be read, a Contents/Info.plist around the given body, and
  // returns the bundle's directory.
  const auto bundle = [&](const std::string& name, const std::string& body) {
    const auto dir = files.apps() / name;
    std::filesystem::create_directories(dir / "Contents");
    std::ofstream(dir / "Contents" / "Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" << body << "</plist>";
    return dir;
  };
  EXPECT_EQ(bridge::driver::bundle_version(
                bundle("ok", "<dict><key>CFBundleVersion</key><string>1.4.2</string></dict>")),
            "1.4.2");
  // The key is there but holds an integer, which is not turned into "3".
  EXPECT_EQ(bridge::driver::bundle_version(
                bundle("number", "<dict><key>CFBundleVersion</key><integer>3</integer></dict>")),
            std::nullopt);
  EXPECT_EQ(bridge::driver::bundle_version(bundle("array", "<array/>")), std::nullopt);
  EXPECT_EQ(bridge::driver::bundle_version(files.apps() / "missing"), std::nullopt);

  ::setenv("HARKWELL_DRIVER_ROOT", files.apps().c_str(), 1);
  // The environment variable now points at the fixture's directory, so the installed driver is
  // looked up there by this bundle name.
  bundle("HarkwellAudio.driver", "<dict><key>CFBundleVersion</key><string>9.9</string></dict>");
  EXPECT_EQ(bridge::driver::installed_version(), "9.9");
  ::unsetenv("HARKWELL_DRIVER_ROOT");
}

// Adds nothing to the fixture; it gives the tests on the virtual device a suite name of their own.
class BridgeVirtualDevice : public BridgeTest {};

TEST_F(BridgeVirtualDevice, InstalledNeedsBothDevices) {
  EXPECT_FALSE(bridge::driver::installed(*sim));
  const auto lone = sim->add_device("com.harkwell.mic", "Harkwell Mic", 2);
  EXPECT_FALSE(bridge::driver::installed(*sim));
  // With only one of the two devices present, starting the feed has to throw instead of running
  // half connected.
  EXPECT_THROW(bridge::driver::Feed::start(sim, {player}, false), zc_core::Error);
  // The lone device goes first, so that the result below can come only from the full installation.
  sim->remove_device(lone);
  install();
  EXPECT_TRUE(bridge::driver::installed(*sim));
  sim->remove_virtual_device();
  EXPECT_FALSE(bridge::driver::installed(*sim));
}

TEST_F(BridgeVirtualDevice, RoutingAndClientsReachThePlugIn) {
  try {
    bridge::driver::set_routing(*sim, {});
    FAIL() << "routing without the Mic";
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "Harkwell Mic is not installed");
  }
  // Reading the clients without the device gives an empty list, while writing the routing above
  // throws.
  EXPECT_TRUE(bridge::driver::clients(*sim).empty());

  install();
  sim->add_mic_client(123, "com.example.other");
  sim->add_mic_client(124, "com.example.app.agent");
  sim->add_mic_client(125, std::nullopt);
  // A key is either "pid:" with a number or a bundle id. The second one also matches ids below it,
  // so com.example.app.agent gets pair 2, while 125 matches nothing and falls back to pair 0.
  bridge::driver::set_routing(*sim, {{"pid:123", 3}, {"com.example.app", 2}});
  const std::vector<DriverClient> routed = {
      {123, "com.example.other", 3}, {124, "com.example.app.agent", 2}, {125, "", 0}};
  EXPECT_EQ(bridge::driver::clients(*sim), routed);

  // What the bridge writes: an empty table, every client on pair 0.
  bridge::driver::set_routing(*sim, {});
  for (const DriverClient& c : bridge::driver::clients(*sim)) EXPECT_EQ(c.pair, 0) << c.pid;

  // From here on property access fails: the write reports it by throwing, the read by an empty
  // list.
  sim->fail(zc_capture_macos::SimAudioSystem::Step::Property, 42);
  EXPECT_THROW(bridge::driver::set_routing(*sim, {}), zc_core::Error);
  EXPECT_TRUE(bridge::driver::clients(*sim).empty());
}

TEST_F(BridgeVirtualDevice, FeedCarriesASineToTheMic) {
  install();
  const auto client = sim->add_mic_client(300, std::nullopt);
  std::vector<float> sine(48000 * 2);
  for (std::size_t i = 0; i < sine.size(); ++i)
    sine[i] = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
  sim->play(player, sine);

  auto feed = bridge::driver::Feed::start(sim, {player}, false);
  sim->run_cycles(100);
  // At 48 samples a period, sample 12 falls on the crest, so the sampled sine does reach 0.5.
  EXPECT_NEAR(feed->take_peak(), 0.5f, 0.01f);
  // Taking the peak resets it, and no cycle has run since.
  EXPECT_EQ(feed->take_peak(), 0.0f);
  std::vector<float> heard = sim->take_heard(client);
  ASSERT_GE(heard.size(), 48000u * 2 / 2);
  std::vector<float> left, right;
  // The samples are interleaved stereo. Only the second half is measured, so that silence while
  // the feed starts does not count.
  for (std::size_t i = heard.size() / 2; i + 1 < heard.size(); i += 2) {
    left.push_back(heard[i]);
    right.push_back(heard[i + 1]);
  }
  EXPECT_GT(tone_share(left, 1000, 48000), 0.9);
  EXPECT_GT(tone_share(right, 1000, 48000), 0.9);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), which is -6.02 - 3.01 = -9.03 dB.
  EXPECT_NEAR(level_db(left), -9.03, 0.5);

  // Feed gone: the Mic falls silent within a cycle or two.
  feed.reset();
  sim->run_cycles(3);
  // Throws away what was heard up to now, the tail of the sine included, so that the next read
  // covers only the cycles after it.
  sim->take_heard(client);
  sim->run_cycles(20);
  heard = sim->take_heard(client);
  // Without this the loop below would pass on an empty recording.
  ASSERT_FALSE(heard.empty());
  for (float v : heard) ASSERT_EQ(v, 0.0f);
  // Destroying the feed must release the objects it created in the audio system. The device and
  // its client are still there and do not count.
  EXPECT_EQ(sim->live_objects(), 0u);
}

}  // namespace
}  // namespace zc_capture_test
