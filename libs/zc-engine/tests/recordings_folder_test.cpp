// Choosing the recordings folder, and finding a recording's archive folder.
#include <sys/stat.h>

#include <fstream>

#include "zc_test/engine_fixture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// Runs a table of choices against one engine. The cases depend on their order, since each starts
// from the setting the previous one left behind.
TEST_F(EngineTest, ChoosingARecordingsFolder) {
  std::optional<std::uint64_t> free_bytes;  // what the volume reports: unknown at first
  EngineOptions options;
  // Captured by reference, so assigning `free_bytes` in the loop changes what the engine is told
  // on its next check. The cases with no value show that an unknown amount of free space does not
  // refuse a folder.
  options.free_space = [&](const fs::path&) { return free_bytes; };
  start(offline_config(), options);
  const fs::path fallback = data_dir() / "audio";
  const fs::path chosen = dir_ / "chosen";
  const fs::path read_only = dir_ / "read-only";
  const fs::path file = dir_ / "file";
  const fs::path link = dir_ / "link-to-default";
  fs::create_directories(chosen);
  fs::create_directories(read_only);
  ::chmod(read_only.c_str(), 0555);
  std::ofstream(file) << "not a folder";
  // The link's path differs from the default's as text but leads to the same folder, so
  // recognising it as the default takes more than comparing strings.
  fs::create_directory_symlink(fallback, link);

  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::optional<std::uint64_t> free;
    std::string error;  // empty: accepted
    // No value means the default is in use. Refused cases leave the loop before this is read.
    std::optional<fs::path> stored;
  };
  // "back to another" sets a different folder first, so that the link case really has to return to
  // the default. The two sizes straddle the limit: 255 << 20 is 267386880 bytes and refused, while
  // 256 << 20 is 268435456 bytes and accepted, so exactly 256 MB is enough.
  const std::vector<Case> cases = {
      {"another folder", chosen.string(), std::nullopt, "", chosen},
      {"the default by its path", fallback.string(), std::nullopt, "", std::nullopt},
      {"back to another", chosen.string(), std::nullopt, "", chosen},
      {"the default through a link", link.string(), std::nullopt, "", std::nullopt},
      {"missing", (dir_ / "missing").string(), std::nullopt,
       "Recording folder is unavailable: " + (dir_ / "missing").string(), std::nullopt},
      {"read-only", read_only.string(), std::nullopt,
       "Cannot write to the recording folder: " + read_only.string(), std::nullopt},
      {"a file", file.string(), std::nullopt, "Recording folder is unavailable: " + file.string(),
       std::nullopt},
      {"a full disk", chosen.string(), 255u << 20, "less than 256 MB of free disk space",
       std::nullopt},
      {"enough room", chosen.string(), 256u << 20, "", chosen},
      {"the default (none)", std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    free_bytes = c.free;
    // A refused choice must leave the setting as it was, so it is remembered before the call.
    const auto before = engine_->config().storage.recordings_dir;
    std::optional<storage::RecordingStorage> result;
    const std::string error = error_of([&] { result = engine_->set_recordings_dir(c.folder); });
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(engine_->config().storage.recordings_dir, before);
      continue;
    }
    // Stops the test if the call threw, because `result` would then be empty and must not be
    // dereferenced below.
    ASSERT_EQ(error, "(no error)");
    EXPECT_EQ(engine_->config().storage.recordings_dir, c.stored);
    EXPECT_EQ(result->is_default, !c.stored.has_value());
    EXPECT_EQ(result->folder, c.stored ? c.stored->string() : fallback.string());
    EXPECT_TRUE(result->available);
  }
  // No probe folder was left anywhere.
  for (const auto& folder : {chosen, read_only, fallback}) {
    // rfind with position 0 returns 0 only when the name starts with the prefix.
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_NE(entry.path().filename().string().rfind(".harkwell-", 0), 0u) << entry.path();
  }

  // A chosen folder that goes away is reported, not refused.
  engine_->set_recordings_dir(chosen.string());
  // fs::remove deletes a directory only when it is empty, so anything left inside would make this
  // line throw.
  fs::remove(chosen);
  const auto gone = engine_->recording_storage();
  EXPECT_EQ(gone.folder, chosen.string());
  EXPECT_FALSE(gone.is_default);
  EXPECT_FALSE(gone.available);
}

// A row without a root resolves to the default audio folder, and one with a root to that root plus
// the id. The relative root is stored without complaint and refused only when the folder is asked
// for.
TEST_F(EngineTest, ARecordingsArchiveFolderFollowsItsStoredRoot) {
  start();
  const auto in_default = new_recording_row({16000, 16}, "mic");
  const auto elsewhere = new_recording_row({16000, 16}, "mic", (dir_ / "disk").string());
  const auto relative = new_recording_row({16000, 16}, "mic", "disk/recordings");
  EXPECT_EQ(engine_->session_dir(in_default), data_dir() / "audio" / in_default);
  EXPECT_EQ(engine_->session_dir(elsewhere), dir_ / "disk" / elsewhere);
  EXPECT_EQ(error_of([&] { engine_->session_dir(relative); }),
            "The recording folder must be an absolute path");
  // The dot makes this id malformed, whereas "unknown" is well formed and merely has no row, hence
  // the different errors.
  EXPECT_EQ(error_of([&] { engine_->session_dir("a.b"); }), "invalid session id");
  EXPECT_EQ(error_of([&] { engine_->session_dir("unknown"); }), "Recording not found");
}

}  // namespace
}  // namespace zc_engine::testing
