// The tab-audio ingest channel against a scripted extension feeding a real tab recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "hub_peer.hpp"
#include "route_client.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_engine/engine.hpp"

namespace zc_local_api::testing {
namespace {

using zc_engine::testing::eventually;
using zc_engine::testing::EventLog;

const std::string kClose = R"(recv {"reason":"session_not_active","t":"close"})";

std::string hello_reply(std::uint32_t next) {
  return R"(recv {"next_seq":)" + std::to_string(next) + R"(,"protocol":1,"t":"hello"})";
}

// A frame as hex: header then n samples of 0x0101.
std::string frame_hex(std::uint32_t seq, std::size_t n, std::size_t extra_bytes = 0,
                      std::string magic = "5a434131", std::size_t declared = SIZE_MAX) {
  const std::size_t count = declared == SIZE_MAX ? n : declared;
  char head[64];
  std::snprintf(head, sizeof head, "%02x%02x%02x%02x", seq & 0xff, (seq >> 8) & 0xff,
                (seq >> 16) & 0xff, (seq >> 24) & 0xff);
  std::string hex = magic + head + "0000000000000000";
  char len[16];
  std::snprintf(len, sizeof len, "%02zx%02zx0000", count & 0xff, (count >> 8) & 0xff);
  hex += len;
  hex.reserve(hex.size() + 4 * n + 2 * extra_bytes);
  for (std::size_t i = 0; i < n; ++i) hex += "0101";
  for (std::size_t i = 0; i < extra_bytes; ++i) hex += "01";
  return hex;
}

// frame_hex with `wall` as the sender's wall time in the header.
std::string frame_hex_at(std::uint32_t seq, std::size_t n, double wall) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &wall, sizeof bits);
  char hex[17];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>((bits >> (8 * i)) & 0xff));
  }
  return frame_hex(seq, n).replace(16, 16, hex, 16);  // after the magic and the number
}

class IngestChannel : public RouteTest {
 protected:
  void open(ApiOptions options = {}) {
    start_api(std::move(options));
    events_.emplace(rt_, *engine_);
  }
  std::string start_tab(int tab = 7) {
    const auto answer = call("POST", "/v1/sessions",
                             R"({"source":{"kind":"chromium_tab","tab_id":)" + std::to_string(tab) +
                                 R"(,"browser":"org.chromium.chromium"}})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer)["session"]["id"];
  }
  std::unique_ptr<ExtensionPeer> connect(const std::string& id, bool expect_open = true) {
    auto peer = std::make_unique<ExtensionPeer>(
        "ws://127.0.0.1:" + std::to_string(api_.port) + "/v1/ingest/" + id, token());
    if (expect_open) {
      EXPECT_EQ(peer->opened(), "open zc.v1");
    }
    return peer;
  }
  // The next message other than an acknowledgement... unless acknowledgements are asked for.
  std::string next_message(ExtensionPeer& peer) { return peer.recv(); }
  std::string after_acks(ExtensionPeer& peer) {
    std::string line = peer.recv();
    while (line.starts_with(R"(recv {"t":"ack")")) line = peer.recv();
    return line;
  }
  // The hello reply; acknowledgements that come first are passed over.
  std::string hello(ExtensionPeer& peer) {
    peer.send(R"(text {"t":"hello"})");
    std::string line = peer.recv();
    while (line.starts_with(R"(recv {"t":"ack")")) line = peer.recv();
    return line;
  }
  std::optional<EventLog> events_;
};

TEST_F(IngestChannel, AnIdThatIsNotRunningGetsOnlyTheCloseNotice) {
  open();
  for (const std::string id : {"nope", "%2F", "..", "a%2F..%2Fb"}) {
    SCOPED_TRACE(id);
    auto peer = connect(id);
    EXPECT_EQ(peer->recv(), kClose);
    EXPECT_EQ(peer->recv(), "end");
  }
}

TEST_F(IngestChannel, TakesValidFramesAndDropsTheRestWithoutAnswer) {
  open();
  const auto id = start_tab();
  auto peer = connect(id);
  EXPECT_EQ(hello(*peer), hello_reply(0));
  peer->send("bin " + frame_hex(5, 1));      // 22 bytes
  peer->send("bin " + frame_hex(6, 16000));  // 32,020 bytes
  EXPECT_EQ(hello(*peer), hello_reply(7));
  const std::vector<std::string> dropped{
      frame_hex(50, 0),                              // n = 0
      frame_hex(50, 16001),                          // n = 16,001
      frame_hex(50, 3, 1),                           // 20 + 2n + 1 bytes
      frame_hex(50, 3, 0, "5b434131"),               // wrong first byte
      frame_hex(50, 3, 0, "5a434131", 4),            // n says 4, 3 samples come
      "5a434131",                                    // shorter than the header
  };
  for (const auto& bytes : dropped) peer->send("bin " + bytes);
  peer->send("bin " + frame_hex(7, 1600));
  EXPECT_EQ(hello(*peer), hello_reply(8));
  EXPECT_EQ(engine_->tab_next_seq(id), 8u);

  // A new channel continues the numbering: from frame 8 on, and past the frames whose time the
  // recording filled with silence while no channel fed it (from its hello on they stay put).
  peer.reset();
  auto again = connect(id);
  const auto resumed = hello(*again);
  const auto next = engine_->tab_next_seq(id);
  EXPECT_GE(next, 8u);
  EXPECT_EQ(resumed, hello_reply(next));
}

TEST_F(IngestChannel, LateFramesHolesAndJumpsFollowTheEngine) {
  ApiOptions options;
  options.hub.ack_period = 0ms;  // every message acknowledges
  open(options);
  const auto id = start_tab();
  auto peer = connect(id);
  // Frames 3 and 4 of a real-time sender are lost: two frames of silence and a gap.
  peer->send("seqs 100 1 2 - - 5");
  for (const auto seq : {1, 2, 5}) {
    EXPECT_EQ(next_message(*peer), R"(recv {"t":"ack","upto_seq":)" + std::to_string(seq) + "}");
  }
  std::optional<zc_core::events::Gap> gap;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events_->events()) {
      if (const auto* g = std::get_if<zc_core::events::Gap>(&e); g && g->session_id == id) gap = *g;
    }
    return gap.has_value();
  }));
  EXPECT_EQ(gap->cause, "ws_gap");
  EXPECT_EQ(gap->end_ms - gap->start_ms, 200);
  // A late frame adds nothing: the acknowledgement repeats the last number taken.
  peer->send("bin " + frame_hex(3, 1600));
  EXPECT_EQ(next_message(*peer), R"(recv {"t":"ack","upto_seq":5})");
  peer->send("bin " + frame_hex(1006, 1600));
  EXPECT_EQ(next_message(*peer), R"(recv {"t":"ack","upto_seq":1006})");
  EXPECT_EQ(hello(*peer), hello_reply(1007));
}

TEST_F(IngestChannel, AcknowledgesOnceASecondWhileMessagesCome) {
  open();
  const auto id = start_tab();
  auto peer = connect(id);
  // 4.5 s of frames: long enough that a second of the server's time lost to a busy machine still
  // leaves several periods with frames in them.
  peer->send("paced 0 45 100");
  std::vector<std::string> acks;
  for (std::string line = peer->recv(2); line != "timeout"; line = peer->recv(2)) {
    acks.push_back(line);
  }
  // About one per second, carrying the last frame taken; none once the frames stop.
  ASSERT_GE(acks.size(), 2u);
  ASSERT_LE(acks.size(), 5u);
  for (const auto& ack : acks) EXPECT_TRUE(ack.starts_with(R"(recv {"t":"ack","upto_seq":)")) << ack;
  // A ping after the period applies the rule too, and the channel stays open.
  peer->send("ping");
  std::string pinged = peer->recv(5);
  for (int i = 0; i < 20 && pinged == "timeout"; ++i) {
    peer->send("ping");
    pinged = peer->recv(1);
  }
  EXPECT_EQ(pinged, R"(recv {"t":"ack","upto_seq":44})");
  EXPECT_EQ(hello(*peer), hello_reply(45));
}

TEST_F(IngestChannel, PacesTheFourHundredAndFirstFrameToTheNextSecond) {
  open();
  const auto id = start_tab();
  auto peer = connect(id);
  const auto start = std::chrono::steady_clock::now();
  peer->send("frames 0 401 1");
  EXPECT_EQ(hello(*peer), hello_reply(401));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(IngestChannel, StopMessagesEndTheRecordingAndTheChannel) {
  open();
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"t":"stop"})", "stopped"},
      {R"({"t":"stop","reason":"user"})", "stopped"},
      {R"({"t":"stop","reason":null})", "stopped"},
      {R"({"t":"stop","reason":"Cancelled"})", "stopped"},
      {R"({"t":"stop","reason":"cancelled"})", "stopped/cancelled"},
  };
  int tab = 10;
  for (const auto& [message, status] : cases) {
    SCOPED_TRACE(message);
    const auto id = start_tab(tab++);
    auto peer = connect(id);
    peer->send("bin " + frame_hex(0, 1600));
    peer->send("text " + message);
    EXPECT_EQ(peer->recv(), "end");
    EXPECT_TRUE(eventually([&] {
      for (const auto& s : events_->statuses(id)) {
        if (s == status || (status == "stopped" && s.starts_with("stopped") &&
                            s != "stopped/cancelled"))
          return true;
      }
      return false;
    }, 30s)) << ::testing::PrintToString(events_->statuses(id));
  }
}

TEST_F(IngestChannel, ARecordingStoppedOnTheDesktopClosesTheChannel) {
  ApiOptions options;
  options.hub.ingest_check = 300ms;
  open(options);
  // Frames keep coming: the next one gets the close notice.
  const auto id = start_tab(1);
  auto peer = connect(id);
  peer->send("bin " + frame_hex(0, 1600));
  stop(id);
  peer->send("bin " + frame_hex(1, 1600));
  EXPECT_EQ(peer->recv(), kClose);
  EXPECT_EQ(peer->recv(), "end");

  // Quiet while running: the channel stays; stopped while quiet: it ends without a word.
  const auto quiet = start_tab(2);
  auto idle = connect(quiet);
  idle->send("bin " + frame_hex(0, 1600));
  EXPECT_EQ(idle->recv(2), "timeout");  // several quiet checks passed
  EXPECT_EQ(hello(*idle), hello_reply(1));
  stop(quiet);
  EXPECT_EQ(after_acks(*idle), "end");
}

TEST_F(IngestChannel, BoundsMessagesAndMergesChannels) {
  open();
  const auto id = start_tab();
  auto a = connect(id);
  auto b = connect(id);
  // Both channels feed one numbering. Two connections' messages have no order between them, so
  // each frame is confirmed by its own channel's hello (answered only after the frames before it)
  // before the other channel sends the next.
  a->send("bin " + frame_hex(0, 1600));
  EXPECT_EQ(hello(*a), hello_reply(1));
  b->send("bin " + frame_hex(1, 1600));
  EXPECT_EQ(hello(*b), hello_reply(2));
  a->send("bin " + frame_hex(2, 1600));
  EXPECT_EQ(hello(*a), hello_reply(3));
  EXPECT_EQ(hello(*b), hello_reply(3));
  // A hello message's contents play no part; a refused one gets no answer. Unreadable page
  // messages are dropped and the channel goes on.
  for (const std::string dropped :
       {R"({"t":"hello","resume_from":-1})", R"({"t":"pause"})", R"({"t":"Hello"})", R"("hello")",
        "not json", R"({"t":"caption_state","active":true,"t":"caption_state"})"}) {
    a->send("text " + std::string(dropped));
  }
  a->send(R"(text {"t":"hello","resume_from":7})");
  std::string reply = a->recv();
  while (reply.starts_with(R"(recv {"t":"ack")")) reply = a->recv();
  EXPECT_EQ(reply, hello_reply(3));
  a->send("big 262144");
  EXPECT_EQ(hello(*a), hello_reply(3));
  a->send("big 262145");
  std::string last = a->recv();
  while (last.starts_with(R"(recv {"t":"ack")")) last = a->recv();
  EXPECT_EQ(last, "end");
  EXPECT_EQ(hello(*b), hello_reply(3));
}

// A wall time that is no time (not finite, or 2^53 ms and beyond) makes a frame or a page
// message malformed: dropped without an answer like the others, the channel going on.
TEST_F(IngestChannel, DropsFramesAndPageMessagesWhoseWallTimeIsNoTime) {
  open();
  const auto id = start_tab();
  auto peer = connect(id);
  constexpr double kWall = 1'700'000'000'000.0;
  peer->send("bin " + frame_hex_at(0, 1600, kWall));
  EXPECT_EQ(hello(*peer), hello_reply(1));

  const double inf = std::numeric_limits<double>::infinity();
  // What a sender's 2^53 + 1 becomes as a double; the next double beyond it too.
  const double two_53 = 9007199254740992.0;
  const std::vector<std::pair<std::string, double>> frames{
      {"1e300", 1e300},
      {"-1e300", -1e300},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", inf},
      {"-infinity", -inf},
      {"2^53 + 1", two_53},
      {"-(2^53 + 1)", -two_53},
      {"2^53 + 2", std::nextafter(two_53, inf)},
  };
  for (const auto& [name, wall] : frames) {
    SCOPED_TRACE("frame at " + name);
    peer->send("bin " + frame_hex_at(1, 1600, wall));
    EXPECT_EQ(hello(*peer), hello_reply(1));  // the recording did not take it
  }

  // JSON has no NaN or infinity (a number beyond a double is refused as any unreadable text);
  // 9007199254740993 reads as 2^53.
  const char* const walls[] = {"1e300", "-1e300", "9007199254740993", "-9007199254740993",
                               "9007199254740992"};
  const std::string source = R"("source":{"platform":"youtube","kind":"asr"})";
  for (const std::string wall : walls) {
    SCOPED_TRACE("page messages at " + wall);
    peer->send(R"(text {"t":"caption","text":"bad )" + wall + R"(","wall_ms":)" + wall +
               R"(,"dur_ms":500,)" + source + "}");
    peer->send(R"(text {"t":"media_mark","wall_ms":)" + wall +
               R"(,"media_ms":5000,"video_key":"youtube:bad"})");
    EXPECT_EQ(hello(*peer), hello_reply(1));  // each message handled, in order
    EXPECT_EQ(engine_->store()->session(id)->video_key, std::nullopt);
  }

  // The channel goes on taking what is well formed.
  peer->send("bin " + frame_hex_at(1, 1600, kWall + 100));
  peer->send(
      R"(text {"t":"media_mark","wall_ms":1700000000150,"media_ms":61000,"video_key":"youtube:good"})");
  peer->send(R"(text {"t":"caption","text":"good line","wall_ms":1700000000150,"dur_ms":500,)" +
             source + "}");
  EXPECT_EQ(hello(*peer), hello_reply(2));
  EXPECT_EQ(engine_->store()->session(id)->video_key, "youtube:good");
  EXPECT_EQ(engine_->store()->media_time_at(id, 250), 61'000);
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] {
    lines.clear();
    for (const auto& e : events_->events()) {
      if (const auto* t = std::get_if<zc_core::events::Transcript>(&e); t && t->session_id == id)
        lines.push_back(t->event.text);
    }
    return std::find(lines.begin(), lines.end(), "good line") != lines.end();
  }));
  // The bad lines came before the good one on the same channel: none was taken.
  EXPECT_EQ(lines, std::vector<std::string>{"good line"});
}

// The recording outlives its channel: without the page's stop it runs on with silence, shows
// "reconnecting" with "ingest_closed", and the next channel's frames make it capture again, with
// one gap over the outage.
TEST_F(IngestChannel, ARecordingWhoseLastChannelEndsWithoutStopWaitsForTheNext) {
  open();
  struct Case {
    std::string name;
    std::function<void(std::unique_ptr<ExtensionPeer>&)> end;
    bool outage;
  };
  const std::vector<Case> cases = {
      {"the extension closes the channel",
       [](auto& peer) {
         peer->write("close");
         EXPECT_EQ(peer->line(), "closed");
       },
       true},
      {"the extension's process goes", [](auto& peer) { peer.reset(); }, true},
      {"the page stopped the recording",
       [](auto& peer) {
         peer->send(R"(text {"t":"stop"})");
         EXPECT_EQ(peer->recv(), "end");
       },
       false},
  };
  int tab = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = start_tab(tab++);
    auto peer = connect(id);
    peer->send("frames 0 10 1600");
    EXPECT_EQ(hello(*peer), hello_reply(10));
    c.end(peer);
    if (!c.outage) {
      ASSERT_TRUE(events_->wait_status(id, "stopped", 30s));
      for (const auto& s : events_->statuses(id)) EXPECT_FALSE(s.starts_with("reconnecting")) << s;
      EXPECT_TRUE(engine_->store()->gaps(id).empty());
      continue;
    }
    ASSERT_TRUE(eventually([&] {
      const auto all = events_->statuses(id);
      return std::find(all.begin(), all.end(), "reconnecting/ingest_closed") != all.end();
    })) << ::testing::PrintToString(events_->statuses(id));
    auto again = connect(id);
    const auto reply = hello(*again);
    const auto next = engine_->tab_next_seq(id);
    ASSERT_EQ(reply, hello_reply(next));
    again->send("frames " + std::to_string(next) + " 5 1600");
    EXPECT_EQ(hello(*again), hello_reply(next + 5));
    stop(id);
    const auto statuses = events_->statuses(id);
    const auto back = std::find(statuses.begin(), statuses.end(), "reconnecting/ingest_closed");
    ASSERT_NE(back, statuses.end());
    EXPECT_NE(std::find(back, statuses.end(), "capturing"), statuses.end())
        << ::testing::PrintToString(statuses);
    const auto gaps = engine_->store()->gaps(id);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].cause, "ingest_closed");
    EXPECT_EQ(gaps[0].start_ms, 1000);
    EXPECT_EQ(engine_->store()->session(id)->audio_ms, gaps[0].end_ms + 500);
  }
}

}  // namespace
}  // namespace zc_local_api::testing
