// Playback answers as the window's URI-scheme handler hands them to WebKit (answer_body), read
// the way WebKit reads them: 8 KiB asynchronous reads on a loop of the reading thread. The
// recording's, the evidence's and a paused recording's WAV images arrive byte for byte as the
// engine builds them whole, read on other threads than the loop's; a segment removed while the
// audio plays breaks the answer off with its reason; and two hours of a recording play with a
// few blocks of memory, not with the image held whole.
#include <gio/gio.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "files_fixture.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "harkwell_desktop/recording_files/exports.hpp"
#include "harkwell_desktop/shell/answer_stream.hpp"
#include "zc_audio/samples.hpp"
#include "zc_audio/wav.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_store/store.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::files_testing {
namespace {

using namespace std::chrono_literals;
using main::Answer;

// Keeps the threads a streamed answer was read on.
class ThreadNotingStream final : public main::ByteStream {
 public:
  explicit ThreadNotingStream(std::shared_ptr<main::ByteStream> inner) : inner_(std::move(inner)) {}
  std::uint64_t size() const override { return inner_->size(); }
  std::size_t read(std::span<std::uint8_t> out) override {
    {
      std::lock_guard lock(mu_);
      threads_.insert(std::this_thread::get_id());
    }
    return inner_->read(out);
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::shared_ptr<main::ByteStream> inner_;
  mutable std::mutex mu_;
  std::set<std::thread::id> threads_;
};

// What a read of an answer's body as WebKit does it saw.
struct BodyRead {
  std::int64_t length = 0;  // the length handed to WebKit with the stream
  std::uint64_t received = 0;
  std::optional<std::string> error;  // the failed read's message
  int error_code = 0;
  std::set<std::thread::id> reader_threads;  // where a streamed answer's bytes were made
};

// Reads the body of `answer` as the URI-scheme handler hands it to WebKit, in WebKit's 8 KiB
// asynchronous reads on a loop of this thread; each block goes to `sink`, and `after_first`
// runs once the first block has arrived.
BodyRead read_body_as_webkit(Answer answer,
                             const std::function<void(std::span<const std::uint8_t>)>& sink,
                             const std::function<void()>& after_first = {}) {
  std::shared_ptr<ThreadNotingStream> noted;
  if (answer.stream) {
    noted = std::make_shared<ThreadNotingStream>(std::move(answer.stream));
    answer.stream = noted;
  }
  const AnswerBody body = answer_body(std::move(answer));
  BodyRead result;
  result.length = body.length;

  struct Reading {
    GInputStream* stream;
    std::array<std::uint8_t, 8192> buffer{};
    const std::function<void(std::span<const std::uint8_t>)>* sink;
    const std::function<void()>* after_first;
    BodyRead* result;
    bool done = false;
    static void next(Reading* r) {
      g_input_stream_read_async(r->stream, r->buffer.data(), r->buffer.size(), G_PRIORITY_DEFAULT,
                                nullptr, &Reading::arrived, r);
    }
    static void arrived(GObject* source, GAsyncResult* res, gpointer data) {
      auto* r = static_cast<Reading*>(data);
      GError* error = nullptr;
      const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, &error);
      if (n <= 0) {
        if (error) {
          r->result->error = error->message;
          r->result->error_code = error->code;
          g_error_free(error);
        }
        r->done = true;
        return;
      }
      const bool first = r->result->received == 0;
      r->result->received += static_cast<std::uint64_t>(n);
      (*r->sink)(std::span<const std::uint8_t>(r->buffer.data(), static_cast<std::size_t>(n)));
      if (first && *r->after_first) (*r->after_first)();
      next(r);
    }
  };
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Reading reading{body.stream, {}, &sink, &after_first, &result};
  Reading::next(&reading);
  while (!reading.done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_object_unref(body.stream);
  g_main_context_unref(context);
  if (noted) result.reader_threads = noted->threads();
  return result;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Peak resident memory since the last reset, and the reset (Linux keeps the peak in VmHWM and
// lets a process start it again from what it holds now).
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  return 0;
}
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class AudioAnswerTest : public FilesTest {
 protected:
  // The answer of a command, through the dispatcher as the window runs it.
  Answer ask(const std::string& name, const nlohmann::json& args) {
    main::Shared shared;
    shared.state = std::shared_ptr<AppState>(&state_, [](AppState*) {});
    shared.executor = rt_.executor();
    shared.post_ui = [](std::function<void()> fn) { fn(); };
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    EXPECT_TRUE(main::dispatch_command(shared, name, args.dump(), [done](Answer a) {
      done->set_value(std::move(a));
    })) << name;
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready) << name;
    return answer.get();
  }

  // The body of an answer as WebKit gets it, whole.
  std::string body_of(Answer answer, BodyRead* read = nullptr) {
    std::string bytes;
    auto got = read_body_as_webkit(std::move(answer), [&](std::span<const std::uint8_t> b) {
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    });
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(static_cast<std::uint64_t>(got.length), bytes.size());
    if (read) *read = got;
    return bytes;
  }
};

TEST_F(AudioAnswerTest, PlaybackAnswersAreTheEnginesImagesMadeOffTheReadingThread) {
  start_with_lang("en");
  const auto narrow = add_recording("Call");
  add_audio(narrow, 150);
  const auto wide = add_recording("Concert", std::nullopt, {48000, 24});
  add_audio(wide, 65, {48000, 24});
  const auto lines = add_lines(narrow, {{59000, 75000, "across a border", std::nullopt}});

  struct Case {
    const char* name;
    std::string command;
    nlohmann::json args;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"three segments", "load_recording_audio", {{"id", narrow}}, engine_->audio_wav(narrow)},
      {"24 bits at 48 kHz", "load_recording_audio", {{"id", wide}}, engine_->audio_wav(wide)},
      {"evidence",
       "load_evidence_audio",
       {{"id", narrow}, {"eventId", lines[0]}},
       load_evidence_audio_now(state_, narrow, lines[0])},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = ask(c.command, c.args);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.binary);
    EXPECT_TRUE(answer.stream) << "sent while it is made";
    EXPECT_TRUE(answer.body.empty());
    BodyRead read;
    const std::string bytes = body_of(std::move(answer), &read);
    EXPECT_EQ(bytes.size(), c.expected.size());
    EXPECT_TRUE(bytes == as_text(c.expected));
    EXPECT_FALSE(read.reader_threads.empty());
    EXPECT_FALSE(read.reader_threads.contains(std::this_thread::get_id()))
        << "the archive was read on the thread that runs the loop";
  }

  // Refusals stay JSON messages, before any byte.
  const Answer missing = ask("load_recording_audio", {{"id", "nope"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_FALSE(missing.stream);
  EXPECT_EQ(missing.body, "\"no session nope\"");
}

TEST_F(AudioAnswerTest, APausedRecordingPlaysWhatItHasSoFar) {
  start_with_lang("en");
  auto handle = record(spec({16000, 16}));
  const auto id = handle->id();
  // 70 s: one closed segment and ten seconds that the archive writer still buffers.
  for (int s = 0; s < 70; ++s)
    handle->push_audio(std::vector<float>(16000, static_cast<float>(s % 50) / 100.0f));
  handle->set_paused(true);
  auto review = [&] {
    return rt_.block_on([&]() -> boost::asio::awaitable<std::vector<std::uint8_t>> {
      co_return co_await engine_->paused_audio_wav(id);
    });
  };
  std::vector<std::uint8_t> expected;
  // The pause reaches the writer behind the audio in the recording's queue.
  ASSERT_TRUE(zc_engine::testing::eventually(
      [&] {
        try {
          expected = review();
        } catch (const std::exception&) {
          return false;
        }
        return expected.size() == 44u + 2 * 16000 * 70;
      },
      30s));
  Answer answer = ask("load_paused_audio", {{"id", id}});
  EXPECT_TRUE(answer.stream);
  EXPECT_TRUE(body_of(std::move(answer)) == as_text(expected));
  stop(id);
}

TEST_F(AudioAnswerTest, ASegmentRemovedWhileTheAudioPlaysBreaksTheAnswerOff) {
  start_with_lang("en");
  const auto id = add_recording("Call");
  add_audio(id, 150);
  const auto segments = engine_->store()->segments(id);
  ASSERT_EQ(segments.size(), 3u);
  Answer answer = ask("load_recording_audio", {{"id", id}});
  const auto announced = answer.stream ? answer.stream->size() : 0;
  EXPECT_EQ(announced, 44u + 2 * 16000 * 150);
  const BodyRead read = read_body_as_webkit(
      std::move(answer), [](std::span<const std::uint8_t>) {},
      [&] { std::filesystem::remove(segments[2].path); });
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error_code, G_IO_ERROR_FAILED);
  EXPECT_EQ(*read.error, "cannot open " + segments[2].path + ": No such file or directory");
  EXPECT_EQ(read.received, 44u + 2 * 16000 * 120) << "everything before the removed segment";

  // A cancelled read ends the answer as cancelled.
  const auto short_id = add_recording("Short call");
  add_audio(short_id, 5);
  Answer again = ask("load_recording_audio", {{"id", short_id}});
  ASSERT_TRUE(again.stream);
  const AnswerBody body = answer_body(std::move(again));
  GCancellable* cancel = g_cancellable_new();
  g_cancellable_cancel(cancel);
  std::array<std::uint8_t, 64> buffer{};
  GError* error = nullptr;
  EXPECT_EQ(g_input_stream_read(body.stream, buffer.data(), buffer.size(), cancel, &error), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, G_IO_ERROR_CANCELLED);
  g_error_free(error);
  g_object_unref(cancel);
  g_object_unref(body.stream);
}

// A sample of the long recording: a 400 Hz tone whose level steps every second, so that a
// second out of place shows.
float long_sample(std::uint64_t i) {
  static const auto tone = [] {
    std::array<float, 40> t{};
    for (std::size_t k = 0; k < t.size(); ++k)
      t[k] = 0.25f *
             static_cast<float>(std::sin(2.0 * 3.14159265358979 * static_cast<double>(k) / 40.0));
    return t;
  }();
  return tone[i % 40] + static_cast<float>((i / 16000) % 97) / 1000.0f;
}

TEST_F(AudioAnswerTest, TwoHoursPlayWithAFewBlocksOfMemory) {
  start_with_lang("en");
  const auto id = add_recording("All-day workshop");
  constexpr std::uint64_t kSamples = 16000ull * 7200;
  {
    // Written a second at a time, so that making the archive needs little memory itself.
    zc_recorder::SegmentWriter writer(engine_->session_dir(id), 0, 0, {16000, 16});
    auto add = [&](const zc_recorder::SegmentInfo& s) {
      engine_->store()->add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                                    static_cast<std::int64_t>(s.bytes), s.sha256);
    };
    std::vector<float> second(16000);
    for (std::uint64_t at = 0; at < kSamples; at += second.size()) {
      for (std::size_t k = 0; k < second.size(); ++k) second[k] = long_sample(at + k);
      for (const auto& s : writer.push(second)) add(s);
    }
    if (auto last = writer.finish()) add(*last);
  }
  const std::uint64_t wav_size = 44 + 2 * kSamples;
  const std::vector<std::uint8_t> header = zc_audio::wav_header({16000, 16}, kSamples);

  const bool reset = reset_peak_memory();
  const std::uint64_t before_kib = reset ? status_kib("VmRSS:") : status_kib("VmHWM:");
  Answer answer = ask("load_recording_audio", {{"id", id}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Every byte checked as it arrives: the header, then each sample as the archive holds it.
  std::uint64_t at = 0;
  std::uint64_t wrong = 0;
  std::optional<std::uint64_t> first_wrong;
  const BodyRead read =
      read_body_as_webkit(std::move(answer), [&](std::span<const std::uint8_t> b) {
        for (const std::uint8_t byte : b) {
          std::uint8_t expected = 0;
          if (at < header.size()) {
            expected = header[at];
          } else {
            const std::uint64_t sample = (at - header.size()) / 2;
            const auto v =
                static_cast<std::uint16_t>(zc_audio::pcm_sample(16, long_sample(sample)));
            expected = static_cast<std::uint8_t>((at - header.size()) % 2 == 0 ? v : v >> 8);
          }
          if (byte != expected) {
            ++wrong;
            if (!first_wrong) first_wrong = at;
          }
          ++at;
        }
      });
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  EXPECT_FALSE(read.error) << *read.error;
  EXPECT_EQ(static_cast<std::uint64_t>(read.length), wav_size);
  EXPECT_EQ(read.received, wav_size);
  EXPECT_EQ(wrong, 0u) << "first at byte " << first_wrong.value_or(0);
  const std::uint64_t growth = peak_kib > before_kib ? (peak_kib - before_kib) * 1024 : 0;
  std::printf("two hours: %.1f MB image, peak memory grew by %.1f MB (reset %s)\n",
              static_cast<double>(wav_size) / 1e6, static_cast<double>(growth) / 1e6,
              reset ? "yes" : "no");
  // Held whole, the image alone is its size, and a copy of it twice that.
  EXPECT_LT(growth, wav_size / 10) << "peak memory grew by " << growth << " bytes";
}

}  // namespace
}  // namespace harkwell_desktop::files_testing
