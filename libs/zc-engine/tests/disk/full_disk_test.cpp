// A data folder that fills up, on a small tmpfs of the test's own: the recording that meets the
// full disk ends "failed" with its storage error even though the store can write nothing; the
// engine starts on the full folder, refuses new recordings for want of space and leaves the
// recovery for later; once space is freed the next start finishes it. The store stays sound
// throughout. A volume without room for the recordings folder starts too, and says why it cannot
// record. The program runs in a mount namespace of its own (in_mount_namespace.sh).
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../src/session/status_marker.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_recorder/archive_files.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `bytes` (and, when given, that many files and folders) over `dir` while the object
// lives; unmounted in every path (lazily when files are still open on it).
class Tmpfs {
 public:
  Tmpfs(const fs::path& dir, std::size_t bytes, std::optional<std::size_t> inodes = std::nullopt)
      : dir_(dir) {
    fs::create_directories(dir);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (inodes) options += ",nr_inodes=" + std::to_string(*inodes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = errno;
  }
  ~Tmpfs() {
    if (error_ == 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  int error() const { return error_; }

 private:
  fs::path dir_;
  int error_ = 0;
};

// Writes `path` until the volume has no room left, page by page; returns the bytes written.
std::size_t fill_volume(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the filler");
  const std::string page(4096, 'x');
  std::size_t written = 0;
  for (;;) {
    const ssize_t n = ::write(fd, page.data(), page.size());
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const int err = errno;
  ::close(fd);
  if (err != ENOSPC) throw std::runtime_error(std::string("filler: ") + std::strerror(err));
  return written;
}

std::string integrity(Engine& engine) {
  return engine.store()->locked([](zc_store::Connection& c) {
    auto st = c.prepare("PRAGMA integrity_check");
    return st.step() ? st.text(0) : std::string("no answer");
  });
}

// A recording a previous run left behind on a volume that is now full, and the row it must end
// with once a start with room has recovered it.
struct Left {
  std::string id;
  zc_store::KeptStatus recovered;
};

// The parameter names how the previous run left the volume.
class FullDiskTest : public EngineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  static constexpr std::size_t kVolumeBytes = 16 << 20;

  FullDiskTest() : volume_(data_dir(), kVolumeBytes) {}
  ~FullDiskTest() override {
    // The store closes before its volume goes.
    end_engine();
  }
  void SetUp() override {
    if (volume_.error() != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(volume_.error())
                   << "): run it through ctest, which gives it a mount namespace";
    }
  }

  fs::path filler() const { return data_dir() / "filler"; }

  // A live recording meets the full disk: its archive writer fails, and so does every status
  // write from the first one on.
  Left fill_during_a_recording() {
    start();
    auto log = std::make_unique<EventLog>(rt_, *engine_);
    auto s = spec({16000, 16});
    s.mode = zc_core::SummaryMode::kLive;
    auto handle = record(s);
    const std::string id = handle->id();
    fill_volume(filler());
    // A minute of audio and more: the archive has to write a segment.
    const std::vector<float> block(1600, 0.05f);
    for (int i = 0; i < 650; ++i) handle->push_audio(block);
    EXPECT_TRUE(log->wait_status(id, "failed", 30s));
    EXPECT_TRUE(eventually([&] { return !engine_->is_active(id); }, 30s));

    const auto statuses = log->statuses(id);
    const std::string detail =
        statuses.empty() ? "" : statuses.back().substr(std::string("failed/").size());
    EXPECT_EQ(detail.rfind("storage_error: ", 0), 0u) << detail;
    EXPECT_NE(detail.find("No space left on device"), std::string::npos) << detail;
    // Notes aside (failed transcriptions: there is no service), the statuses went one way.
    std::vector<std::string> course;
    for (const auto& s : statuses)
      if (s.find("/asr_unavailable: ") == std::string::npos) course.push_back(s);
    EXPECT_EQ(course,
              (std::vector<std::string>{"stopping/" + detail, "processing", "failed/" + detail}));
    const auto processing = std::find(statuses.begin(), statuses.end(), "processing");
    for (auto it = processing; it != statuses.end(); ++it)
      EXPECT_FALSE(it->starts_with("capturing")) << *it;
    // Not one status reached the store; the folder keeps the last.
    EXPECT_EQ(engine_->store()->session(id)->status, "capturing");
    EXPECT_EQ(session::kept_status(engine_->session_dir(id)),
              (zc_store::KeptStatus{"failed", detail}));
    EXPECT_EQ(integrity(*engine_), "ok");
    log.reset();
    end_engine();
    return {id, {"failed", detail}};
  }

  // A run was cut short during a recording and closed its store; then the disk filled.
  Left fill_while_closed() {
    start();
    const std::string id = new_recording_row({16000, 16}, "mic");
    end_engine();
    fill_volume(filler());
    return {id, {"stopped", "app_restart"}};
  }

  Tmpfs volume_;
};

TEST_P(FullDiskTest, TheEngineStartsOnTheFullFolderAndRecoversOnceThereIsRoom) {
  const Left left =
      GetParam() == "during_a_recording" ? fill_during_a_recording() : fill_while_closed();
  const std::string& id = left.id;
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(zc_recorder::free_bytes(data_dir()), 0u);

  {
    zc_test::LogCapture log;
    ASSERT_NO_THROW(start());
    EXPECT_EQ(log.count("recovery postponed"), 1u);
  }
  // As the full disk keeps it.
  EXPECT_EQ(engine_->store()->session(id)->status, "capturing");
  StartOptions microphone;
  microphone.source = zc_core::Mic{};
  EXPECT_EQ(error_of([&] { engine_->start_session_opts(microphone); }),
            "less than 256 MB of free disk space");
  EXPECT_EQ(engine_->check_recording_folder(data_dir() / "audio"),
            "less than 256 MB of free disk space");
  EXPECT_EQ(integrity(*engine_), "ok");
  end_engine();

  fs::remove(filler());
  start();
  const auto row = engine_->store()->session(id);
  EXPECT_EQ((zc_store::KeptStatus{row->status, row->failure}), left.recovered);
  EXPECT_TRUE(engine_->store()->interrupted_sessions().empty());
  EXPECT_FALSE(fs::exists(engine_->session_dir(id) / session::kStatusMarkerName));
  EXPECT_EQ(integrity(*engine_), "ok");
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullDiskTest,
                         ::testing::Values("during_a_recording", "while_closed"),
                         [](const auto& info) { return info.param; });

// A volume with no room left for a new folder (its files used up), where the recordings folder is
// missing: the engine starts all the same, and its status and a recording's start say why.
class NoRoomForAFolderTest : public EngineTest {
 protected:
  NoRoomForAFolderTest() : volume_(data_dir(), 16 << 20, 64) {}
  ~NoRoomForAFolderTest() override { end_engine(); }
  void SetUp() override {
    if (volume_.error() != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs (" << std::strerror(volume_.error())
                   << "): run it through ctest, which gives it a mount namespace";
    }
  }
  Tmpfs volume_;
};

TEST_F(NoRoomForAFolderTest, TheEngineStartsAndSaysTheRecordingFolderCannotBeMade) {
  // Space is not what is short here: only the files.
  EngineOptions plenty;
  plenty.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  start(offline_config(), plenty);
  end_engine();
  const fs::path audio = data_dir() / "audio";
  fs::remove(audio);
  std::vector<fs::path> fillers;
  for (int i = 0;; ++i) {
    const fs::path p = data_dir() / ("filler-" + std::to_string(i));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      break;
    }
    ::close(fd);
    fillers.push_back(p);
  }
  // Room for the store's log and shared-memory index, none for a folder beside them.
  ASSERT_GE(fillers.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    fs::remove(fillers.back());
    fillers.pop_back();
  }

  const std::string problem =
      "The recording folder " + audio.string() + " cannot be created: No space left on device";
  {
    zc_test::LogCapture log;
    ASSERT_NO_THROW(start(offline_config(), plenty));
    EXPECT_EQ(log.count("recordings folder unavailable error=" + problem), 1u);
  }
  EXPECT_EQ(engine_->status().recordings_folder_error, problem);
  StartOptions tab;
  tab.source = zc_core::ChromiumTab{std::nullopt, "https://example.org/talk", "A talk", "com.browser"};
  tab.summary_mode = zc_core::SummaryMode::kOff;
  tab.auto_stop = zc_core::config::AutoStop{0, 0};
  EXPECT_EQ(error_of([&] { engine_->start_session_opts(tab); }), problem);
  EXPECT_EQ(integrity(*engine_), "ok");

  for (const auto& p : fillers) fs::remove(p);
  const std::string id = engine_->start_session_opts(tab).row.id;
  EXPECT_TRUE(fs::is_directory(audio / id));
  EXPECT_EQ(engine_->status().recordings_folder_error, std::nullopt);
  stop(id);
}

}  // namespace
}  // namespace zc_engine::testing
