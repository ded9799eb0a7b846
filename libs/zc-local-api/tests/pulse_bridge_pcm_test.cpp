// A bridge route's live audio over the PCM stream route, on the machine's audio bridge against a
// private sound server of each kind: a player's 1 kHz sine, read by Debian's python3-websockets,
// arrives as "ZCB1" frames numbered from 0 without gaps, carrying the tone at 48 kHz.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "api_fixture.hpp"
#include "audio_checks.hpp"
#include "pulse_fixture.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_engine/engine.hpp"
#include "zc_test/offline_config.hpp"

namespace zc_local_api::testing {
namespace {

namespace fs = std::filesystem;
using zc_core::config::BridgeRoute;

constexpr const char* kPlayer = "org.example.Player";

// What one "collect" of the client said, and the samples it wrote.
struct Collected {
  int frames = 0;
  long long first_seq = -1;
  long long last_seq = -1;
  bool ok = false;
  std::vector<float> samples;  // scaled to [-1, 1]
};

class PcmOnSoundServer : public ApiTest,
                         public ::testing::WithParamInterface<zc_test::ServerKind> {
 protected:
  void SetUp() override {
    server_ = zc_test::make_sound_server(GetParam());
    const fs::path apps = server_->dir() / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / (std::string(kPlayer) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Player\nExec="
        << zc_test::SoundServer::player().string() << " tone 1000\n";
    platform_ = zc_capture_test::platform_on(apps);
  }
  void TearDown() override {
    if (engine_) engine_->stop_bridge();
  }

  // Waits until the listing shows the player emitting.
  bool wait_player(pid_t pid) {
    return zc_engine::testing::eventually(
        [&] {
          for (const auto& app : zc_capture_macos::list_apps(platform_)) {
            if (app.is_emitting && app.app_id == kPlayer &&
                std::find(app.pids.begin(), app.pids.end(), pid) != app.pids.end())
              return true;
          }
          return false;
        },
        30s);
  }

  // Asks the client for `samples` more samples and reads its answer.
  static Collected collect(zc_test::Child& client, std::size_t samples, const fs::path& file) {
    client.write("collect " + std::to_string(samples) + " " + file.string() + "\n");
    Collected out;
    const auto line = client.read_line(40s);
    if (!line) return out;
    std::istringstream words(*line);
    std::string tag, verdict;
    words >> tag >> out.frames >> out.first_seq >> out.last_seq >> verdict;
    out.ok = tag == "collected" && verdict == "ok";
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                               (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
      out.samples.push_back(static_cast<float>(v) / 32767.0f);
    }
    return out;
  }

  std::unique_ptr<zc_test::SoundServer> server_;
  zc_capture_macos::Platform platform_;
};
INSTANTIATE_TEST_SUITE_P(Servers, PcmOnSoundServer, ::testing::ValuesIn(zc_test::kServerKinds),
                         zc_capture_test::server_param_name);

TEST_P(PcmOnSoundServer, APlayersSineArrivesAsContiguousFramesOfTheTone) {
  zc_test::Child player({zc_test::SoundServer::player().string(), "--latency-ms", "200",
                         "--amplitude", "0.5", "tone", "1000"},
                        true);
  ASSERT_TRUE(wait_player(player.pid()));
  zc_engine::EngineOptions options;
  options.bridge = zc_engine::platform_bridge(platform_, std::nullopt);
  start(zc_test::offline_config(), options);
  engine_->start_bridge();
  BridgeRoute route;
  route.id = "r1";
  route.name = "Room";
  route.sources.emplace_back(zc_core::config::BridgeSourceApp{kPlayer, "Player"});
  route.targets.emplace_back(zc_core::config::BridgeTargetWeb{"https://example.org"});
  engine_->save_bridge_routes({route});
  start_api();

  zc_test::Child client({kPython, script("pcm_client.py").string(),
                         "ws://127.0.0.1:" + std::to_string(api_.port) + "/v1/bridge/r1/pcm",
                         token()},
                        true, true);
  ASSERT_EQ(client.read_line(20s), "open");
  const fs::path file = dir_.path() / "pcm.raw";

  const auto first = collect(client, 4800, file);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.first_seq, 0);

  // The tone arrives once the server has settled the new stream's latency; every read in
  // between must still follow on without a numbering gap.
  double share = 0;
  long long last_seq = first.last_seq;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (share <= 0.8 && std::chrono::steady_clock::now() < give_up) {
    const auto next = collect(client, 24000, file);
    ASSERT_TRUE(next.ok) << "frames " << next.first_seq << ".." << next.last_seq;
    ASSERT_EQ(next.first_seq, last_seq + 1);
    last_seq = next.last_seq;
    ASSERT_GE(next.samples.size(), 24000u);
    const std::span<const float> tail(next.samples.end() - 24000, next.samples.end());
    share = zc_capture_test::tone_share(tail, 1000, 48000);
  }
  EXPECT_GT(share, 0.8) << "the player's 1 kHz tone never came through the stream";

  client.write("close\n");
  EXPECT_EQ(client.read_line(20s), "closed");
}

}  // namespace
}  // namespace zc_local_api::testing
