// A segment's rename to its final name is made durable by a sync of its folder, wherever a segment
// is renamed: by the writer (a completed segment, the last shorter one) and by the recovery of a
// ".part" file. Seen from the C library's fsync, which this program takes over and hands on; a
// folder sync that fails is the write's error, and the next attempt writes the segment again.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "archive_fixture.hpp"
#include "zc_recorder/flac.hpp"
#include "zc_recorder/recovery.hpp"
#include "zc_recorder/segment_writer.hpp"

namespace {

// A folder's names as its sync saw them.
struct FolderSync {
  std::string folder;
  std::vector<std::string> names;
};

std::mutex g_sync_mu;
bool g_sync_watching = false;
int g_sync_error = 0;  // what a watched folder sync fails with; 0: it goes through
std::vector<FolderSync> g_folder_syncs;

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::lock_guard lock(g_sync_mu);
    if (g_sync_watching) {
      std::error_code ec;
      FolderSync seen{
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string(), {}};
      for (std::filesystem::directory_iterator it(seen.folder, ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        seen.names.push_back(it->path().filename().string());
      std::sort(seen.names.begin(), seen.names.end());
      g_folder_syncs.push_back(std::move(seen));
      if (g_sync_error != 0) {
        errno = g_sync_error;
        return -1;
      }
    }
  }
  return real(fd);
}

namespace {

using namespace archive_test;
using zc_recorder::SegmentWriter;

// Watches the folder syncs of the test; those it made are handed back by `syncs()`.
class FolderSyncTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::lock_guard lock(g_sync_mu);
    g_folder_syncs.clear();
    g_sync_error = 0;
    g_sync_watching = true;
  }
  void TearDown() override {
    {
      std::lock_guard lock(g_sync_mu);
      g_sync_watching = false;
      g_sync_error = 0;
    }
    TempDirTest::TearDown();
  }
  static std::vector<FolderSync> syncs() {
    std::lock_guard lock(g_sync_mu);
    return std::exchange(g_folder_syncs, {});
  }
  static void fail_syncs_with(int err) {
    std::lock_guard lock(g_sync_mu);
    g_sync_error = err;
  }
};

TEST_F(FolderSyncTest, EveryRenamedSegmentIsFollowedByASyncOfItsFolder) {
  const zc_core::RecordingFormat format{16000, 16};
  const auto audio = test_signal(16000 * 70, 16000);
  struct Case {
    std::string name;
    // Writes into the folder; returns the names the folder must hold once its last sync is done.
    std::function<std::vector<std::string>(const fs::path&)> write;
  };
  const Case cases[] = {
      {"a segment the writer completes",
       [&](const fs::path& dir) {
         SegmentWriter w(dir, 0, 0, format);
         EXPECT_EQ(w.push(std::span(audio).first(16000 * 61)).size(), 1u);
         return std::vector<std::string>{"000000.flac"};
       }},
      {"the writer's last, shorter segment",
       [&](const fs::path& dir) {
         SegmentWriter w(dir, 0, 0, format);
         w.push(std::span(audio).first(16000 * 12));
         EXPECT_TRUE(w.finish());
         return std::vector<std::string>{"000000.flac"};
       }},
      {"a segment rebuilt from its .part file",
       [&](const fs::path& dir) {
         {
           SegmentWriter w(dir, 0, 0, format);
           w.push(std::span(audio).first(16000 * 12));
         }  // dropped as a killed process leaves it
         EXPECT_TRUE(syncs().empty()) << "the writer synced its folder before any rename";
         EXPECT_TRUE(zc_recorder::recover_segment(dir / "000000.flac.part"));
         return std::vector<std::string>{"000000.flac"};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / std::to_string(n++);
    const std::vector<std::string> renamed = c.write(dir);
    const auto seen = syncs();
    ASSERT_FALSE(seen.empty()) << "no folder was synced";
    EXPECT_EQ(seen.back().folder, fs::canonical(dir).string());
    for (const auto& name : renamed) {
      EXPECT_TRUE(std::binary_search(seen.back().names.begin(), seen.back().names.end(), name))
          << name << " was not in its folder at the last sync";
    }
  }
}

TEST_F(FolderSyncTest, AFolderSyncThatFailsIsTheWritesErrorAndTheSegmentIsWrittenAgain) {
  const zc_core::RecordingFormat format{16000, 16};
  const fs::path dir = root_ / "rec";
  const auto audio = test_signal(16000 * 62, 16000);
  SegmentWriter w(dir, 0, 0, format);
  fail_syncs_with(EIO);
  EXPECT_EQ(error_of([&] { w.push(std::span(audio).first(16000 * 61)); }),
            "cannot sync folder " + dir.string() + ": Input/output error");
  EXPECT_EQ(w.buffered(), 16000u * 60);
  EXPECT_EQ(w.next_index(), 0);

  // The caller pushes again what was not taken.
  fail_syncs_with(0);
  (void)syncs();
  const auto done = w.push(std::span(audio).subspan(16000 * 60));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].index, 0);
  EXPECT_EQ(done[0].end_ms, 60000);
  EXPECT_EQ(zc_recorder::decode_flac(done[0].path).samples,
            quantised(std::vector<float>(audio.begin(), audio.begin() + 16000 * 60), 16));
  const auto seen = syncs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].names, (std::vector<std::string>{"000000.flac"}));
  EXPECT_EQ(w.buffered(), 16000u * 2);
}

}  // namespace
