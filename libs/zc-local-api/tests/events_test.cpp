// The engine event stream read with curl -N: exact units, the recording filter, keep-alives, a
// stalled reader and the ticket.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "api_fixture.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_engine/engine.hpp"

namespace zc_local_api::testing {
namespace {

using zc_core::EngineEvent;
namespace ev = zc_core::events;

// Runs curl against the live event endpoint and compares the bytes it prints with units built from
// the same events. A test opens a stream, emits events through the engine, waits until enough
// output has come, and then compares what body_of leaves of it. Events count only once the stream
// is subscribed, so open() first emits a probe until it shows up; body_of later removes the
// answer's head and the probes. The remaining cases cover the recording filter, the keep-alive, a
// reader that falls behind and the one-time ticket.
std::string unit(const EngineEvent& e) {
  return "data: " + zc_core::serialize(e) + "\n\n";
}

// An event that passes every filter of these tests; the tests emit it until it shows in a
// stream, which is then subscribed. Its units are left out of body_of.
const EngineEvent kProbe = ev::Status{"rec-a", "probe", std::nullopt};

// Gives an empty string until the whole head has arrived, so it can be polled on partial output.
// How many probes a stream holds varies, because opening one stream also sends probes to those
// already open; all complete ones are cut out wherever they stand.
std::string body_of(const std::string& out) {
  const auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return std::string();
  std::string body = out.substr(end + 4);
  const std::string probe = unit(kProbe);
  for (auto at = body.find(probe); at != std::string::npos; at = body.find(probe)) {
    body.erase(at, probe.size());
  }
  return body;
}

class EventsTest : public ApiTest {
 protected:
  void SetUp() override { start_api(); }

  // curl -N on the stream; with `sync`, once the stream is subscribed (curl shows the answer's
  // head only with the first bytes of its body, so a probe event brings both).
  std::unique_ptr<Streaming> open(const std::string& query, bool with_token = true,
                                  bool sync = true) {
    // With -i the head is part of the output, where parse_answer and body_of look for it; -N makes
    // curl pass bytes on as they come.
    std::vector<std::string> argv{"curl", "-s", "-i", "-N"};
    if (with_token) argv.insert(argv.end(), {"-H", bearer_header()});
    argv.push_back(url("/v1/events" + query));
    auto s = std::make_unique<Streaming>(argv);
    const std::string probe = unit(kProbe);
    // Each round emits one more probe and waits up to 100 ms, so a stream gets about 30 seconds to
    // subscribe. Without sync the loop does not run at all.
    for (int i = 0; sync && i < 300; ++i) {
      engine_->emit(kProbe);
      if (s->read_until([&](const std::string& out) { return out.find(probe) != out.npos; },
                        100ms)) {
        return s;
      }
    }
    // With sync, getting here means all rounds passed in vain, and the test fails. Without it the
    // check holds and the unsynchronised stream is simply handed back.
    EXPECT_FALSE(sync) << "the stream never showed the probe: " << s->output();
    return s;
  }
};

TEST_F(EventsTest, EachEventIsOneUnitOfItsCompactJson) {
  auto stream = open("");
  const auto head = parse_answer(stream->output());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");

  ev::Waveform wave{"rec-b", {0.25f, 1.0f, 0.0625f}, 1200};
  // The preview's text holds quotes, a line break and non-ASCII letters. JSON escapes the break,
  // so it cannot end the unit early: the only real line breaks are the two that unit() appends.
  const std::vector<EngineEvent> sent{
      ev::Status{"rec-a", "capturing", std::nullopt},
      ev::Level{"rec-a", -23.5f, false},
      wave,
      ev::TranscriptPreview{"rec-b", 0, 900, "Grüße \"quoted\"\nnext line"},
      ev::Status{"rec-b", "stopped", "user"},
  };
  std::string expected;
  for (const auto& e : sent) {
    engine_->emit(e);
    expected += unit(e);
  }
  // Waiting for the length rather than for equality lets wrong bytes reach the comparison below,
  // which shows the difference, instead of running into the time limit.
  ASSERT_TRUE(stream->read_until([&](const std::string& out) {
    return body_of(out).size() >= expected.size();
  })) << stream->output();
  EXPECT_EQ(body_of(stream->output()), expected);
}

TEST_F(EventsTest, SessionsNarrowTheStream) {
  const EngineEvent a1 = ev::Level{"rec-a", -10.0f, false};
  const EngineEvent b1 = ev::Level{"rec-b", -11.0f, false};
  const EngineEvent c1 = ev::Level{"rec-c", -12.0f, true};
  const EngineEvent a2 = ev::Status{"rec-a", "stopped", std::nullopt};
  struct Case {
    std::string query;
    std::vector<EngineEvent> expected;
  };
  // "%20rec-b" keeps its leading blank and so matches nothing, leaving only rec-a's events, while
  // an encoded comma separates like a plain one. Other parameters have no effect.
  const std::vector<Case> cases{
      {"", {a1, b1, c1, a2}},
      {"?sessions=rec-a,rec-b", {a1, b1, a2}},
      {"?sessions=rec-a,%20rec-b", {a1, a2}},
      {"?sessions=rec-a%2Crec-b", {a1, b1, a2}},
      {"?sessions=rec-a&other=1", {a1, a2}},
  };
  std::vector<std::unique_ptr<Streaming>> streams;
  // All streams are subscribed before the first event goes out, so each filter is judged on the
  // same four events.
  for (const auto& c : cases) streams.push_back(open(c.query));
  for (const auto& e : {a1, b1, c1, a2}) engine_->emit(e);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].query);
    std::string expected;
    for (const auto& e : cases[i].expected) expected += unit(e);
    // rec-a's last event passes every filter here and comes last.
    EXPECT_TRUE(streams[i]->read_until([&](const std::string& out) {
      return body_of(out).ends_with(unit(a2));
    })) << streams[i]->output();
    EXPECT_EQ(body_of(streams[i]->output()), expected);
  }

  // Naming the parameter twice is an error answered before any stream starts, which is why a plain
  // curl call returns here.
  const auto twice = curl({"-H", bearer_header(), url("/v1/events?sessions=a&sessions=b")});
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;
}

TEST_F(EventsTest, QuietStreamGetsAKeepAliveAfterFifteenSeconds) {
  // Taken before curl starts, so the measured time also contains the connection's set-up and
  // cannot come out shorter than the server's own wait.
  const auto opened = std::chrono::steady_clock::now();
  // No probe would pass this empty filter, so the stream must be opened without sync.
  auto stream = open("?sessions=", true, false);  // matches no recording
  engine_->emit(ev::Level{"rec-a", -10.0f, false});
  ASSERT_TRUE(
      stream->read_until([](const std::string& out) { return !body_of(out).empty(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 14500ms);
  // A line that begins with a colon is a comment in the event-stream format; clients skip it, so
  // it keeps the connection busy without delivering an event.
  EXPECT_EQ(body_of(stream->output()), ":\n\n");
}

TEST_F(EventsTest, StalledReaderFindsASilentJump) {
  auto stream = open("");
  // curl blocks on its full output pipe while the test does not read: the stream's socket fills,
  // and the channel's 4,096 places overflow long before 5,000 events of 16 KiB have gone out.
  const std::string text(16 * 1024, 'w');
  // start_ms serves as a serial number, so the reader can later tell which events are missing.
  // Together the texts come to about 78 MiB.
  for (int i = 0; i < 5000; ++i) engine_->emit(ev::TranscriptPreview{"rec-a", i, i + 1, text});
  engine_->emit(ev::TranscriptPreview{"rec-a", 5000, 5001, "last"});

  // Reading starts only here. The check looks at the end of the output alone, which stays cheap
  // however much has arrived.
  ASSERT_TRUE(stream->read_until(
      [](const std::string& out) {
        return out.ends_with(R"("start_ms":5000,"end_ms":5001,"text":"last"})"
                             "\n\n");
      },
      60s));
  const std::string body = body_of(stream->output());
  // Unit by unit, without std::regex: its matcher recurses once per character of a 16 KiB text.
  const std::string head = R"(data: {"type":"transcript_preview","session_id":"rec-a","start_ms":)";
  std::vector<int> seen;
  std::size_t consumed = 0;
  while (consumed < body.size()) {
    const std::size_t end = body.find("\n\n", consumed);
    ASSERT_NE(end, std::string::npos) << "a unit without its end at " << consumed;
    const std::string unit = body.substr(consumed, end - consumed);
    ASSERT_TRUE(unit.starts_with(head)) << unit.substr(0, 120);
    std::size_t digits = 0;
    // stoi stops at the first character that is no digit and reports how many it used: for
    // 17,"end_ms": it gives 17 and 2, so the rest begins at the comma.
    const int start = std::stoi(unit.substr(head.size()), &digits);
    const std::string rest = unit.substr(head.size() + digits);
    const std::string text_key = R"(,"text":")";
    const std::size_t text_at = rest.find(text_key);
    ASSERT_TRUE(rest.starts_with(R"(,"end_ms":)") && text_at != std::string::npos) << rest;
    const std::string text = rest.substr(text_at + text_key.size());
    // Apart from the final event, a text must be nothing but w up to its closing quote and brace;
    // a unit cut short or mixed with another would fail here.
    ASSERT_TRUE(text == "last\"}" ||
                (text.ends_with("\"}") &&
                 text.find_first_not_of('w') == text.size() - 2))
        << text.substr(0, 40);
    seen.push_back(start);
    consumed = end + 2;
  }
  EXPECT_EQ(consumed, body.size());
  ASSERT_GE(seen.size(), 2u);
  // 5001 events were sent, numbers 0 to 5000, so fewer units mean that some were lost.
  EXPECT_LT(seen.size(), 5001u);
  bool jumped = false;
  // Numbers must rise strictly, which rules out repeats and reordering. A 17 followed by 19 counts
  // as a jump, and since every unit had to be a transcript preview, nothing in the stream
  // announces it.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i], seen[i - 1]);
    jumped |= seen[i] > seen[i - 1] + 1;
  }
  EXPECT_TRUE(jumped);
}

TEST_F(EventsTest, TicketOpensTheStreamOnce) {
  const auto issued = curl({"-X", "POST", "-H", bearer_header(), url("/v1/sse-ticket")});
  ASSERT_EQ(issued.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(issued.body, m, std::regex(R"re(\{"ticket":"([0-9a-f]{64})"\})re")))
      << issued.body;
  const std::string ticket = m[1];
  EXPECT_NE(ticket, token());

  // No bearer header is sent, so the ticket in the query is the only credential.
  auto stream = open("?t=" + ticket, false);
  EXPECT_EQ(parse_answer(stream->output()).status, 200);
  const EngineEvent e = ev::Status{"rec-a", "capturing", std::nullopt};
  engine_->emit(e);
  EXPECT_TRUE(stream->read_until([&](const std::string& out) { return body_of(out) == unit(e); }))
      << stream->output();

  // The first stream is still open at this point: the ticket is spent by being used, not by its
  // stream ending.
  const auto again = curl({url("/v1/events?t=" + ticket)});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"error":"missing or bad token"})");
}

}  // namespace
}  // namespace zc_local_api::testing
