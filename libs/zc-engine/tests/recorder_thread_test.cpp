// The archive writer thread: its name, its segments indexed in order, and how each way of failing
// reaches the finish step.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/session/recorder_thread.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_engine::session {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::eventually;

// Runs the archive writer thread on a temporary folder and watches three outlets: the index
// callback, the stop signal and what finish() throws. The callback runs the optional extra hook
// and then notes the segment's index, while the receiver of the stop signal is kept for later.
// Tests set the hook before start() and read the indexes after finish(). The callback points back
// at this object, so it must outlive the thread; the tests declare it first.
struct WriterRun {
  std::mutex mu;
  std::vector<std::int64_t> indexed;
  std::function<void(const zc_recorder::SegmentInfo&)> extra;
  std::optional<zc_runtime::OneshotReceiver<bool>> stopped;

  RecorderThread start(const std::string& id, const fs::path& folder) {
    auto [tx, rx] = zc_runtime::oneshot<bool>();
    stopped.emplace(std::move(rx));
    return RecorderThread::start(
        id, zc_recorder::SegmentWriter(folder, 0, 0, {16000, 16}), 16000, 16,
        [this](const zc_recorder::SegmentInfo& s) {
          // Runs before the index is noted, so a hook that throws leaves the list empty, as the
          // failure cases expect.
          if (extra) extra(s);
          std::lock_guard lock(mu);
          indexed.push_back(s.index);
        },
        std::move(tx));
  }
  // Whether the stop signal carries a value (an error), as opposed to being dropped.
  bool signalled_error() {
    // A dropped sender throws ChannelClosed and a signal still open gives no value; both count as
    // no error.
    try {
      return stopped->try_receive().has_value();
    } catch (const zc_runtime::ChannelClosed&) {
      return false;
    }
  }
};

// Linux lists each thread of the process under /proc/self/task, with its name in "comm". Such
// names hold at most 15 characters, which "zc-rec-" and the last eight of the id fill exactly.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(RecorderThread, RunsUnderItsNameAndIndexesEverySegmentInOrder) {
  zc_test::TempDir dir;
  WriterRun run;
  const std::string id = "01hzyxwvutsrqponmkjhgfedcb";
  RecorderThread thread = run.start(id, dir / id);
  EXPECT_EQ(RecorderThread::thread_name(id), "zc-rec-jhgfedcb");
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "zc-rec-jhgfedcb"), names.end());
  for (int i = 0; i < 13; ++i) thread.send_samples(std::vector<float>(160000, 0.2f));  // 130 s
  thread.finish();
  // Segments are 60 s long: 130 s makes two full ones, and finish() closes the remaining 10 s as
  // the third.
  EXPECT_EQ(run.indexed, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_FALSE(run.signalled_error());
  EXPECT_FALSE(thread.send_samples({0.1f}));
}

TEST(RecorderThread, EachFailureEndsTheThreadWithItsOwnMessage) {
  struct Case {
    std::string name;
    // Called after the thread has started, because the recording's folder must exist by then, and
    // before any samples are sent.
    std::function<void(const fs::path& folder)> prepare;
    std::function<void(const zc_recorder::SegmentInfo&)> index;
    std::string message;
    std::vector<std::int64_t> indexed;
  };
  const std::vector<Case> cases = {
      // The second of two segments completed by one block cannot be written: the first is on
      // disk and still indexed.
      {"a write fails after another segment completed",
       [](const fs::path& folder) { fs::create_directory(folder / "000001.flac.part"); }, nullptr,
       "cannot create {}/000001.flac.part: Is a directory", {0}},
      {"the store refuses the index", nullptr,
       [](const zc_recorder::SegmentInfo&) { throw zc_core::Error("disk I/O error"); },
       "Could not index saved audio", {}},
      {"something unexpected escapes", nullptr,
       [](const zc_recorder::SegmentInfo&) { throw std::logic_error("bug"); },
       "Audio archive writer stopped unexpectedly", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zc_test::TempDir dir;
    const fs::path folder = dir / "rec";
    WriterRun run;
    run.extra = c.index;
    RecorderThread thread = run.start("rec", folder);
    if (c.prepare) c.prepare(folder);
    // 125 s in a single block completes segments 0 and 1 in one go, with 5 s left over.
    thread.send_samples(std::vector<float>(16000 * 125, 0.2f));
    // An empty block adds no audio and serves as a probe: sending returns false once the thread
    // has ended.
    ASSERT_TRUE(eventually([&] { return !thread.send_samples({}); }));
    EXPECT_TRUE(run.signalled_error());
    std::string expected = c.message;
    // The message contains the temporary folder's path, known only at run time, so it is put in
    // place of "{}".
    if (const auto at = expected.find("{}"); at != std::string::npos)
      expected.replace(at, 2, folder.string());
    EXPECT_EQ(error_of([&] { thread.finish(); }), expected);
    EXPECT_EQ(run.indexed, c.indexed);
  }
}

TEST(RecorderThread, AnswersTheAudioSoFar) {
  zc_test::TempDir dir;
  WriterRun run;
  RecorderThread thread = run.start("rec", dir / "rec");
  thread.send_samples(std::vector<float>(16000 * 70, 0.25f));
  auto [reply, answer] = zc_runtime::oneshot<Result<PausedAudio>>();
  // Queued behind the samples, so the answer covers all 70 s: one finished segment of 60 s and 10
  // s still pending.
  thread.send_paused_audio(std::move(reply));
  ASSERT_TRUE(eventually([&] {
    // A dropped reply or an error result throws. It is recorded as a failure and true ends the
    // polling, instead of waiting for the timeout.
    try {
      auto got = answer.try_receive();
      if (!got) return false;
      const PausedAudio audio = got->get();
      EXPECT_EQ(audio.segments.size(), 1u);
      EXPECT_EQ(audio.pending.size(), 16000u * 10);
      EXPECT_EQ(audio.rate, 16000u);
      EXPECT_EQ(audio.bits, 16);
      return true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return true;
    }
  }));
  thread.finish();
}

}  // namespace
}  // namespace zc_engine::session
