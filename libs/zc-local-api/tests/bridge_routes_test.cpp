// The audio bridge's routes: the route list over curl, and the PCM stream read by Debian's
// python3-websockets from an engine whose bridge hands out chunks when the test says so.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "route_client.hpp"
#include "zc_local_api/bridge_routes.hpp"
#include "zc_test/sound_server.hpp"

namespace zc_local_api::testing {
namespace {

using zc_core::config::BridgeRoute;

// A bridge whose listeners get the chunks the test delivers, on the test's thread, under the
// listener lock as the real bridge calls them.
class PcmBridge : public zc_engine::AudioBridge {
 public:
  nlohmann::json status() const override { return nlohmann::json::object(); }
  void set_routes(std::vector<BridgeRoute>) override {}
  void set_guard_exe(std::filesystem::path) override {}
  // Ids start at 1 because the counter is raised before use, and they are not reused after a
  // listener leaves. The notification wakes a test blocked in wait_listeners.
  std::uint64_t listen_pcm(const std::string&, zc_engine::PcmCallback callback) override {
    std::lock_guard lock(mu_);
    listeners_[++next_] = std::move(callback);
    changed_.notify_all();
    return next_;
  }
  // Takes the lock that deliver holds during its calls, so once this returns the removed callback
  // is neither running nor called again. An unknown id changes nothing.
  void unlisten_pcm(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
    changed_.notify_all();
  }
  void shutdown() override {}

  // The callbacks run with the mutex held, so a listener must not call listen_pcm or unlisten_pcm
  // from inside: the mutex is not recursive.
  void deliver(const std::vector<std::int16_t>& chunk) {
    std::lock_guard lock(mu_);
    for (auto& [id, listener] : listeners_) listener(chunk);
  }
  // Waits for exactly n listeners, so 0 can be used to see a client's registration disappear.
  // Returns false if the count is not reached within 20 seconds.
  bool wait_listeners(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return listeners_.size() == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint64_t, zc_engine::PcmCallback> listeners_;
  std::uint64_t next_ = 0;
};

class PcmBridgeLayer : public zc_engine::BridgeLayer {
 public:
  // Hands out the same bridge at each start and ignores the arguments, so a test can keep using
  // `bridge` to deliver chunks to whatever the engine registered.
  std::shared_ptr<zc_engine::AudioBridge> start(std::vector<BridgeRoute>,
                                                std::optional<std::string>,
                                                zc_engine::SavedInputCallback) override {
    return bridge;
  }
  nlohmann::json readers() override { return nlohmann::json::array(); }
  std::optional<std::string> default_input_uid() override { return std::nullopt; }
  bool installed() override { return true; }
  std::optional<std::string> installed_version() override { return std::nullopt; }

  std::shared_ptr<PcmBridge> bridge = std::make_shared<PcmBridge>();
};

BridgeRoute route(std::string id, bool enabled, std::vector<std::string> origins) {
  BridgeRoute r;
  r.id = id;
  r.name = "Route " + id;
  r.enabled = enabled;
  for (auto& origin : origins) r.targets.emplace_back(zc_core::config::BridgeTargetWeb{origin});
  return r;
}

class BridgeRoutes : public RouteTest {
 protected:
  // The layer has to be in the options before the engine starts, and the routes are saved before
  // the bridge runs. With `running` false the routes exist but no bridge has been started.
  void start_with_bridge(bool running) {
    zc_engine::EngineOptions options;
    options.bridge = layer_;
    start(zc_engine::testing::offline_config(), options);
    engine_->save_bridge_routes({route("on", true, {"https://a.example", "https://b.example"}),
                                 route("off", false, {}), route("plain", true, {})});
    if (running) engine_->start_bridge();
    start_api();
  }
  // Also runs when a test leaves early on a failed assertion, and comes before the base fixture's
  // destructor takes the API and engine down.
  ~BridgeRoutes() override {
    if (engine_) engine_->stop_bridge();
  }

  // On return the socket is open, but the PCM listener may not be registered yet. Tests that
  // deliver chunks call wait_listeners(1) first, since a chunk delivered to no listener is lost.
  zc_test::Child client(const std::string& route_id) {
    zc_test::Child child({kPython, script("pcm_client.py").string(),
                          "ws://127.0.0.1:" + std::to_string(api_.port) + "/v1/bridge/" +
                              route_id + "/pcm",
                          token()},
                         true, true);
    EXPECT_EQ(child.read_line(20s), "open");
    return child;
  }

  std::shared_ptr<PcmBridgeLayer> layer_ = std::make_shared<PcmBridgeLayer>();
};

TEST(BridgeFrame, MagicSequenceAndLittleEndianSamples) {
  const std::vector<std::int16_t> samples{1, -2, 32767, -32767};
  const auto frame = bridge::encode(0x01020304u, samples);
  ASSERT_EQ(frame.size(), 8u + 2 * samples.size());
  // The sequence number 0x01020304 appears lowest byte first, as 04 03 02 01, right after the four
  // magic bytes.
  EXPECT_EQ(frame.substr(0, 8), std::string("ZCB1\x04\x03\x02\x01", 8));
  // The explicit length is needed because the second byte is zero and would end a plain C string.
  // In two's complement -2 is 0xfffe, sent as fe ff, and -32767 is 0x8001, sent as 01 80.
  EXPECT_EQ(frame.substr(8), std::string("\x01\x00\xfe\xff\xff\x7f\x01\x80", 8));
  EXPECT_EQ(bridge::encode(7, {}).size(), 8u);
}

TEST_F(BridgeRoutes, ListsEveryConfiguredRouteWithItsWebOrigins) {
  start(zc_engine::testing::offline_config());
  start_api();
  EXPECT_EQ(get("/v1/bridge/routes").body, R"({"rate":48000,"routes":[]})");
  // Saved on a running engine: the next request must show the new routes without a restart, the
  // disabled one included.
  engine_->save_bridge_routes({route("on", true, {"https://a.example"}), route("off", false, {})});
  EXPECT_EQ(get("/v1/bridge/routes").body,
            R"({"rate":48000,"routes":[{"enabled":true,"id":"on","name":"Route on",)"
            R"("web_origins":["https://a.example"]},{"enabled":false,"id":"off",)"
            R"("name":"Route off","web_origins":[]}]})");
}

TEST_F(BridgeRoutes, RefusedRegistrationSendsOneTextMessageThenEnds) {
  start_with_bridge(true);
  // A disabled route and an unknown one get the same message, so a client cannot tell them apart.
  for (const std::string id : {"off", "ghost"}) {
    auto c = client(id);
    c.write("read 1\nend\n");
    EXPECT_EQ(c.read_line(20s), R"(text {"error":"no audio bridge route )" + id + R"(","t":"error"})");
    EXPECT_EQ(c.read_line(20s), "end");
  }
  engine_->stop_bridge();
}

TEST_F(BridgeRoutes, BridgeNotRunning) {
  start_with_bridge(false);
  // Route "on" is configured and enabled, which leaves the stopped bridge as the only ground for
  // refusal.
  auto c = client("on");
  c.write("read 1\nend\n");
  EXPECT_EQ(c.read_line(20s), R"(text {"error":"The audio bridge is not running","t":"error"})");
  EXPECT_EQ(c.read_line(20s), "end");
}

TEST_F(BridgeRoutes, StreamsNumberedFramesAndKeepsNumberingAcrossAStall) {
  start_with_bridge(true);
  auto& bridge = *layer_->bridge;
  auto c = client("on");
  ASSERT_TRUE(bridge.wait_listeners(1));
  for (std::int16_t i = 0; i < 3; ++i) bridge.deliver(std::vector<std::int16_t>(480, i + 5));
  c.write("read 3\n");
  for (int i = 0; i < 3; ++i) {
    // The expected fields are magic, sequence number, frame size and first sample. 480 samples of
    // two bytes plus the 8-byte header make 968.
    EXPECT_EQ(c.read_line(20s), "frame ZCB1 " + std::to_string(i) + " 968 " + std::to_string(i + 5));
  }
  // A text message from the client keeps the stream.
  c.write("send hello\n");
  bridge.deliver(std::vector<std::int16_t>(10, 1));
  c.write("read 1\n");
  EXPECT_EQ(c.read_line(20s), "frame ZCB1 3 28 1");

  // The client stops reading while the bridge produces far more than the queue and the socket
  // hold; once it reads again, the marker chunk (3 samples) comes after contiguous numbers.
  const std::vector<std::int16_t> big(48000, 100);
  // Each chunk makes a frame of 96,008 bytes, so the 300 together come to nearly 29 MB.
  for (int i = 0; i < 300; ++i) bridge.deliver(big);
  // 14 is the size of the marker's frame: 8 header bytes plus 3 samples of 2 bytes. No other chunk
  // sent here has that size.
  c.write("until 14\n");
  std::optional<std::string> summary;
  // A marker can itself be dropped while the queue is still full, so it is delivered again until
  // the client reports, for about a minute at 100 ms a try.
  for (int tries = 0; !summary && tries < 600; ++tries) {
    bridge.deliver(std::vector<std::int16_t>(3, 7));
    summary = c.read_line(100ms);
  }
  ASSERT_TRUE(summary);
  std::istringstream words(*summary);
  std::string tag, contiguous;
  int count = 0, first = 0, last = 0;
  words >> tag >> count >> first >> last >> contiguous;
  EXPECT_EQ(tag, "frames");
  // Frames 0 to 3 were read before the stall, so the numbering goes on at 4.
  EXPECT_EQ(first, 4);
  EXPECT_EQ(contiguous, "yes");
  EXPECT_LT(count, 300);  // chunks were dropped, numbers were not

  c.write("close\n");
  EXPECT_EQ(c.read_line(20s), "closed");
  EXPECT_TRUE(bridge.wait_listeners(0));
}

TEST_F(BridgeRoutes, AClientMessageOver64KiBEndsTheStream) {
  start_with_bridge(true);
  auto c = client("on");
  ASSERT_TRUE(layer_->bridge->wait_listeners(1));
  // Exactly 64 KiB is still accepted. The frame read next proves that the stream survived: 4
  // samples give 16 bytes, and it carries number 0 as the first chunk delivered.
  c.write("big 65536\n");
  layer_->bridge->deliver(std::vector<std::int16_t>(4, 9));
  c.write("read 1\n");
  EXPECT_EQ(c.read_line(20s), "frame ZCB1 0 16 9");
  // One byte more crosses the limit. The stream ends, and the listener must then be gone from the
  // bridge too.
  c.write("big 65537\nend\n");
  EXPECT_EQ(c.read_line(20s), "end");
  EXPECT_TRUE(layer_->bridge->wait_listeners(0));
}

}  // namespace
}  // namespace zc_local_api::testing
