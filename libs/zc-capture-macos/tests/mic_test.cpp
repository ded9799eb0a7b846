// Microphone listing and capture on the simulated layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numbers>

#include "audio_checks.hpp"
#include "capture_recorder.hpp"
#include "fixture_tree.hpp"
#include "zc_capture_macos/mic.hpp"
#include "zc_capture_macos/sim_audio_system.hpp"

namespace zc_capture_test {
namespace {

using namespace zc_capture_macos;
using namespace std::chrono_literals;
using mic::MicCapture;
using Step = SimAudioSystem::Step;
// Compared whole with the error event, so a change of this wording in the library must be made
// here too.
constexpr const char* kAllow =
    "Allow Harkwell in System Settings → Privacy & Security → Microphone";

// A permission whose status and answer the test sets.
class FakePermission final : public MicPermission {
 public:
  // Grant and Refuse answer from another thread. Drop lets the request's reply be destroyed
  // uncalled when request() returns. Never stores it, so the request stays open until
  // answer_pending.
  enum class Answer { Grant, Refuse, Drop, Never };
  Status status_value = Status::Authorized;
  bool status_fails = false;
  bool can_request = true;
  Answer answer = Answer::Grant;

  Status status() override {
    if (status_fails) throw std::runtime_error("no status");
    return status_value;
  }
  bool request(std::function<void(bool)> reply) override {
    if (!can_request) return false;
    switch (answer) {
      case Answer::Grant:
        // The detached thread holds its own copy of the reply, so the answer may come before or
        // after request() returns, and the capture has to cope with both.
        std::thread([reply] { reply(true); }).detach();
        break;
      case Answer::Refuse:
        std::thread([reply] { reply(false); }).detach();
        break;
      case Answer::Drop:
        break;  // the reply goes away unanswered
      case Answer::Never: {
        std::lock_guard lock(mu_);
        pending_ = std::move(reply);
        asked_.notify_all();
        break;
      }
    }
    return true;
  }

  // Waits until a request is held unanswered (Answer::Never); false after `limit`.
  bool wait_asked(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a request that came before this call is found at
    // once rather than waited for.
    return asked_.wait_for(lock, limit, [&] { return pending_ != nullptr; });
  }
  // Needs a request held by Answer::Never: calling an empty std::function throws, so wait for
  // wait_asked to return true first.
  void answer_pending(bool granted) {
    std::function<void(bool)> reply;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock but called after it is released, so whatever the reply does runs
      // without mu_ held.
      reply = std::move(pending_);
    }
    reply(granted);
  }

 private:
  std::mutex mu_;
  std::condition_variable asked_;
  std::function<void(bool)> pending_;
};

class Mic : public ::testing::Test {
 protected:
  void SetUp() override {
    builtin = sim->add_device("BuiltInMicrophoneDevice", "Built-in Microphone", 2);
    usb = sim->add_device("usb-1", "USB Mic", 1, 44100);
    // The listing test expects none of these three: two have input channels but are still left
    // out, and the speakers have no input channels.
    sim->add_device("tap-uid", "Harkwell-org.example.App", 2);
    sim->add_device("com.harkwell.bridge.r1", "Harkwell 音频桥 · Meeting", 2);
    sim->add_device("speakers", "Speakers", 0);
    sim->set_default_input(builtin);
  }
  // Each call wraps the same sim and permission objects, so what a test changes in them later also
  // reaches a capture that is already running.
  Platform platform() { return Platform{sim, steady_clock(), t.sources(), permission, 1}; }
  // Catches what start() throws in the calling thread. Failures that come after start() has
  // returned arrive as events instead, and ended_with reads those.
  std::string start_error(const std::optional<std::string>& id) {
    try {
      MicCapture::start(platform(), id, 16000, rec.sink(), rec.events());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "started";
  }
  // Runs cycles until `done` holds (false after 5 s).
  bool cycle_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      sim->run_cycles(1);
      // The samples reach the recorder from the capture's own thread, so it gets time to run
      // between cycles.
      std::this_thread::sleep_for(1ms);
    }
    // Asked once more, so a condition that came true during the last sleep still counts.
    return done();
  }
  // Runs cycles until the sink has `n` samples (false after 5 s).
  bool cycle_until(std::size_t n) {
    // Counts everything since the recorder was made, not since this call; to wait for new samples,
    // add the current rec.size() to n.
    return cycle_until([&] { return rec.size() >= n; });
  }
  // Starts a capture and returns the one error event it ends with.
  std::string ended_with(const std::optional<std::string>& id) {
    // Held in a local until the function returns, so the event comes from a live capture and not
    // from its teardown.
    auto capture = MicCapture::start(platform(), id, 16000, rec.sink(), rec.events());
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (rec.events_seen().empty() && std::chrono::steady_clock::now() < give_up) {
      sim->run_cycles(1);
      std::this_thread::sleep_for(1ms);
    }
    const auto events = rec.events_seen();
    // The loop also ends on its time limit, which shows here as "events: 0"; a second event seen
    // by now is reported as a failure too.
    if (events.size() != 1) return "events: " + std::to_string(events.size());
    const auto* error = std::get_if<CaptureEvent::Error>(&events[0].value);
    return error ? error->message : "not an error";
  }

  FixtureTree t;
  std::shared_ptr<SimAudioSystem> sim = std::make_shared<SimAudioSystem>();
  std::shared_ptr<FakePermission> permission = std::make_shared<FakePermission>();
  AudioObjectId builtin = 0, usb = 0;
  CaptureRecorder rec;
};

TEST_F(Mic, ListsDevicesAndTheirChannelsDefaultFirst) {
  // The stereo device gives an entry for the whole and one for each channel, counted from 1 and
  // not marked default. The mono device gives a single entry.
  const std::vector<MicrophoneInfo> expected{
      {"BuiltInMicrophoneDevice", "Built-in Microphone", true, std::nullopt},
      {"channel:23:BuiltInMicrophoneDevice:1", "Built-in Microphone · Channel 1", false, 1u},
      {"channel:23:BuiltInMicrophoneDevice:2", "Built-in Microphone · Channel 2", false, 2u},
      {"usb-1", "USB Mic", false, std::nullopt},
  };
  EXPECT_EQ(mic::list_microphones(platform()), expected);
  sim->set_default_input(usb);
  EXPECT_EQ(mic::list_microphones(platform()).front().id, "usb-1");
  EXPECT_EQ(mic::microphone(platform(), std::nullopt).id, "usb-1");
  // A channel entry resolves to the object of its device, even though the default is the USB
  // microphone by now.
  EXPECT_EQ(mic::resolve(platform(), "channel:23:BuiltInMicrophoneDevice:2").first, builtin);
}

TEST_F(Mic, UnavailableMicrophonesAndUnreadableLists) {
  EXPECT_EQ(start_error("no-such-mic"), "The selected microphone is unavailable");
  sim->set_default_input(std::nullopt);
  EXPECT_EQ(start_error(std::nullopt), "The selected microphone is unavailable");
  // The list itself fails now, so even an attached device cannot be found, and the injected code 2
  // shows up in the message.
  sim->fail(Step::DeviceList, 2);
  EXPECT_EQ(start_error("usb-1"), "Could not list audio devices: simulated failure (2)");
  EXPECT_THROW(mic::list_microphones(platform()), zc_core::Error);
  EXPECT_EQ(sim->live_objects(), 0u);
}

TEST_F(Mic, RecordsAtTheAskedRateInBlocksOfATenthOfASecond) {
  // 1 s of a 500 Hz tone at the device's 44.1 kHz.
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 500 * i / 44100.0));
  }
  sim->feed(usb, tone);
  auto capture = MicCapture::start(platform(), "usb-1", 16000, rec.sink(), rec.events());
  // One second of tone makes about 16000 samples at the asked rate. Waiting for 14000 does not
  // depend on the very end of it, yet covers the 13000 that the check below reads.
  ASSERT_TRUE(cycle_until(14000));
  const auto s = rec.samples();
  // Skips the first 1000 samples, where the conversion from 44.1 kHz settles, and measures the
  // next 12000, which is 0.75 s.
  EXPECT_NEAR(tone_frequency(std::span(s).subspan(1000, 12000), 16000, 400, 600), 500.0, 1.0);
  EXPECT_LE(rec.largest_call(), 1600u);
  EXPECT_TRUE(rec.events_seen().empty());
}

TEST_F(Mic, ChannelEntryKeepsItsChannel) {
  std::vector<float> frames;
  // The channels differ so that the result tells them apart: the first alone would give 0.25, a
  // mix -0.125, and the second -0.5.
  for (int i = 0; i < 4800; ++i) frames.insert(frames.end(), {0.25f, -0.5f});
  sim->feed(builtin, frames);
  auto capture = MicCapture::start(platform(), "channel:23:BuiltInMicrophoneDevice:2", 48000,
                                   rec.sink(), rec.events());
  ASSERT_TRUE(cycle_until(4800));
  const auto s = rec.samples();
  EXPECT_EQ(s[100], -0.5f);
}

TEST_F(Mic, FailuresEndTheCaptureWithOneError) {
  sim->fail(Step::OpenInput, 9);
  EXPECT_EQ(ended_with("usb-1"), "Could not open microphone USB Mic: simulated failure (9)");
  sim->clear(Step::OpenInput);
  // ended_with stops at the first event it sees, so the last case's error has to go or it would be
  // taken for this one's.
  rec = CaptureRecorder();
  sim->fail(Step::InputStart, 3);
  EXPECT_EQ(ended_with("usb-1"), "Could not open microphone USB Mic: simulated failure (3)");
  sim->clear(Step::InputStart);
  rec = CaptureRecorder();
  sim->set_device_format(usb, StreamFormat{44100, true, 32, 0});
  EXPECT_EQ(ended_with("usb-1"), "USB Mic has no usable input channels");
  rec = CaptureRecorder();
  // The device now has one channel, so the entry for its second channel still starts, and the
  // capture then ends with an error event.
  sim->set_device_format(builtin, StreamFormat{48000, true, 32, 1});
  EXPECT_EQ(ended_with("channel:23:BuiltInMicrophoneDevice:2"),
            "Input channel unavailable: Built-in Microphone · Channel 2");
  rec = CaptureRecorder();
  sim->fail_render(builtin, -50);
  EXPECT_EQ(ended_with(std::nullopt), "Could not read audio from Built-in Microphone");
  EXPECT_EQ(sim->live_objects(), 0u);
}

TEST_F(Mic, UnpluggingEndsTheCaptureWithinASecond) {
  sim->feed(usb, std::vector<float>(4410, 0.1f));
  auto capture = MicCapture::start(platform(), "usb-1", 16000, rec.sink(), rec.events());
  // Waits for one sample, so the device is removed from a running capture and not from one still
  // opening.
  ASSERT_TRUE(cycle_until(1));
  const auto unplugged = std::chrono::steady_clock::now();
  sim->remove_device(usb);
  // No cycles run after the removal, so the capture has to notice it without being called by the
  // device. The wait allows 2 s so that a late report fails on the time check below.
  ASSERT_TRUE(rec.wait_for<CaptureEvent::Error>(2s));
  EXPECT_LE(std::chrono::steady_clock::now() - unplugged, 1s);
  EXPECT_EQ(rec.events_seen(),
            std::vector<CaptureEvent>{{CaptureEvent::Error{"Microphone disconnected: USB Mic"}}});
}

TEST_F(Mic, AnOutageGivesSilenceAndTheSameMicrophoneBack) {
  // The default input is recorded; it is the same microphone that comes back, whatever the
  // default is by then.
  auto capture = MicCapture::start(platform(), std::nullopt, 16000, rec.sink(), rec.events());
  const struct {
    const char* name;
    bool server_lost;  // the layer lost its server: the open unit is cut off from it
    Step unreadable;   // what cannot be read while the server is away
    std::string message;
  } cases[] = {
      {"the unit is cut off", true, Step::DeviceList, "connection lost: simulated failure (11)"},
      {"the device cannot be asked about", false, Step::DeviceAlive,
       "connection lost: simulated failure (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->feed(builtin, std::vector<float>(19200, 0.25f));
    ASSERT_TRUE(cycle_until(rec.size() + 1600));
    // 0 in the first case and 2 in the second, since each pass adds one SourceLost and one
    // SourceBack.
    const std::size_t before = rec.events_seen().size();
    // Code 11 comes from here and the other failures use 5, so the first message shows that the
    // loss itself is reported and not the failing list.
    if (c.server_lost) sim->lose_service(11);
    sim->fail(c.unreadable, 5);
    // With the list failing as well, the microphone cannot be found again, and the outage lasts
    // until both steps are cleared.
    sim->fail(Step::DeviceList, 5);
    ASSERT_TRUE(rec.wait_event(
        [&](const CaptureEvent& e) {
          return e == CaptureEvent{CaptureEvent::SourceLost{c.message}};
        },
        5s));
    // Moved while the source is away: a capture that reopened the default instead of its own
    // device would pick up the USB microphone.
    sim->set_default_input(usb);
    // A second of silence at the owner's rate, as time passes, and no other event meanwhile.
    const std::size_t lost_at = rec.size();
    // No cycles run here, so these 16000 samples, one second at 16 kHz, come from the capture's
    // own timing.
    ASSERT_TRUE(rec.wait_samples(lost_at + 16000, 10s));
    const auto s = rec.samples();
    EXPECT_TRUE(std::all_of(s.begin() + static_cast<std::ptrdiff_t>(lost_at), s.end(),
                            [](float v) { return v == 0.0f; }));
    EXPECT_EQ(rec.events_seen().size(), before + 1);
    EXPECT_LE(rec.largest_call(), 1600u);

    sim->clear(c.unreadable);
    sim->clear(Step::DeviceList);
    // Counts from the start of the test: 0 / 2 + 1 = 1 in the first case, 2 / 2 + 1 = 2 in the
    // second.
    ASSERT_TRUE(rec.wait_count<CaptureEvent::SourceBack>(before / 2 + 1, 5s));
    EXPECT_EQ(rec.events_seen().size(), before + 2);
    EXPECT_EQ(rec.events_seen().back(), CaptureEvent{CaptureEvent::SourceBack{}});
    // Heard again through a new unit on the same device, not on the new default.
    sim->feed(usb, std::vector<float>(4410, -0.5f));
    sim->feed(builtin, std::vector<float>(19200, 0.5f));
    const std::size_t back_at = rec.size();
    ASSERT_TRUE(cycle_until([&] {
      const auto s = rec.samples();
      // The limit of 0.4 lies between the 0.25 fed before the outage and the 0.5 fed after it, so
      // left-over sound cannot pass for the new.
      return std::any_of(s.begin() + static_cast<std::ptrdiff_t>(std::min(back_at, s.size())),
                         s.end(), [](float v) { return v > 0.4f; });
    }));
    const auto heard = rec.samples();
    // The USB microphone was fed -0.5, so a sample below -0.1 would mean that the wrong device was
    // opened.
    EXPECT_TRUE(std::none_of(heard.begin() + static_cast<std::ptrdiff_t>(back_at), heard.end(),
                             [](float v) { return v < -0.1f; }));
    // The next case starts from the same default; the running capture stays on its device.
    sim->set_default_input(builtin);
  }
}

TEST_F(Mic, PermissionFlow) {
  using S = MicPermission::Status;
  using A = FakePermission::Answer;
  const struct {
    S status;
    A answer;
    bool status_fails, can_request;
    const char* outcome;  // the error, or "" when it records
  } cases[] = {
      {S::Authorized, A::Grant, false, true, ""},
      {S::NotDetermined, A::Grant, false, true, ""},
      {S::Denied, A::Grant, false, true, kAllow},
      {S::Restricted, A::Grant, false, true, kAllow},
      {S::NotDetermined, A::Refuse, false, true, kAllow},
      {S::NotDetermined, A::Drop, false, true, kAllow},
      {S::NotDetermined, A::Grant, false, false, "Could not request microphone permission"},
      {S::Authorized, A::Grant, true, true, "Could not check microphone permission"},
  };
  for (const auto& c : cases) {
    rec = CaptureRecorder();
    permission->status_value = c.status;
    permission->answer = c.answer;
    permission->status_fails = c.status_fails;
    permission->can_request = c.can_request;
    // The capture ends with each pass, before the next one replaces the recorder and changes the
    // permission.
    auto capture = MicCapture::start(platform(), "usb-1", 16000, rec.sink(), rec.events());
    if (*c.outcome) {
      ASSERT_TRUE(rec.wait_for<CaptureEvent::Error>(2s)) << c.outcome;
      EXPECT_EQ(rec.events_seen(), std::vector<CaptureEvent>{{CaptureEvent::Error{c.outcome}}});
    } else {
      sim->feed(usb, std::vector<float>(4410, 0.1f));
      // Cycles run while the permission is still being answered on another thread, and the new
      // recorder is empty, so one sample proves that this capture records.
      EXPECT_TRUE(cycle_until(1)) << static_cast<int>(c.status);
    }
  }
}

TEST_F(Mic, DroppedWhileAskingEndsQuietly) {
  permission->status_value = MicPermission::Status::NotDetermined;
  permission->answer = FakePermission::Answer::Never;
  {
    auto capture = MicCapture::start(platform(), "usb-1", 16000, rec.sink(), rec.events());
    // Makes sure the request is open before the scope ends and drops the capture; without it the
    // drop could come before the question, and answer_pending would have nothing to call.
    ASSERT_TRUE(permission->wait_asked(10s));
  }
  permission->answer_pending(true);     // an answer after the drop changes nothing
  ASSERT_TRUE(rec.wait_released(10s));  // the thread has ended
  EXPECT_TRUE(rec.events_seen().empty());
  EXPECT_EQ(sim->live_objects(), 0u);
}

TEST(ReadInput, MixesOrPicksAndFlagsWhatItCannotTake) {
  mic::InputContext ctx;
  // Must match the length of mono below, since it is the limit for the frames of one slice.
  ctx.frame_capacity = 4;
  ctx.mono = std::make_unique<float[]>(4);
  ctx.ring = std::make_shared<SpscRing>(16);
  ctx.error = std::make_shared<std::atomic<bool>>(false);
  ctx.channels = 2;
  const std::vector<float> stereo{0.2f, 0.4f, -0.2f, 0.6f};
  // Empties the ring, so each check sees just the samples of its own slice.
  const auto pop = [&] {
    std::vector<float> out(ctx.ring->size());
    ctx.ring->pop(out);
    return out;
  };
  // Two frames of two channels: (0.2, 0.4) averages to 0.3 and (-0.2, 0.6) to 0.2. The last field
  // is the status handed back to the caller.
  EXPECT_EQ(mic::read_input({2, 2, stereo.data(), 0}, &ctx), 0);
  EXPECT_EQ(pop(), (std::vector<float>{(0.2f + 0.4f) / 2, (-0.2f + 0.6f) / 2}));
  // Channels are picked counting from 1, so 2 takes the second sample of each frame: 0.4 and 0.6.
  ctx.pick = 2;
  mic::read_input({2, 2, stereo.data(), 0}, &ctx);
  EXPECT_EQ(pop(), (std::vector<float>{0.4f, 0.6f}));
  mic::read_input({3, 2, nullptr, 0}, &ctx);  // a hole is silence
  EXPECT_EQ(pop(), (std::vector<float>{0, 0, 0}));
  EXPECT_FALSE(ctx.error->load());

  // Five frames exceed the capacity of 4, one channel is not the two expected, and -7 is a failed
  // read. The first two return 0, so the flag alone reports them. The first slice also claims ten
  // samples where stereo holds four, so it must be refused before its data is read.
  const struct {
    InputSlice slice;
    int result;
  } faults[] = {{{5, 2, stereo.data(), 0}, 0},
                {{2, 1, stereo.data(), 0}, 0},
                {{2, 2, stereo.data(), -7}, -7}};
  for (const auto& f : faults) {
    // Lowered for each case, so that a flag raised by an earlier fault cannot pass for this one's.
    ctx.error->store(false);
    EXPECT_EQ(mic::read_input(f.slice, &ctx), f.result);
    EXPECT_TRUE(ctx.error->load());
    EXPECT_EQ(ctx.ring->size(), 0u);
  }
}

}  // namespace
}  // namespace zc_capture_test
