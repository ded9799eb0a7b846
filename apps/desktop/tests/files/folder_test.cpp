// The recordings folder commands with the real xdg-open handing folders to a recording $BROWSER.
#include "files_fixture.hpp"
#include "harkwell_desktop/storage/recording_folder.hpp"
#include "scoped_env.hpp"

namespace harkwell_desktop::files_testing {
namespace {

namespace fs = std::filesystem;

// The paths build on out_, a member of the base class, which is constructed before them.
struct FolderTest : FilesTest {
  fs::path record = out_ / "opened.txt";
  fs::path browser = out_ / "browser.sh";
  testing::ScopedEnv env;

  void SetUp() override {
    // Without a desktop session xdg-open falls back to $BROWSER, which makes the script below
    // receive the folder.
    env.without_desktop_session()
        .set("BROWSER", browser.string());
    browser_does("exit 0");
    start_with_lang("ja");
  }
  // Writes the script anew: it appends its first argument as a line to `record`, then runs `then`,
  // whose exit status tells the opener how it went. Lines from earlier opens stay, so the record
  // also shows how often a folder was opened. The file needs the execute permission to be started.
  void browser_does(const std::string& then) {
    write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n" + then +
                            "\n");
    fs::permissions(browser, fs::perms::owner_all);
  }
};

TEST_F(FolderTest, ShowOpenPickAndReset) {
  // Kept as the reference for the default folder, which is picked and reset to further down.
  const auto initial = storage::recording_storage_now(state_);
  EXPECT_TRUE(initial.is_default);
  const fs::path picked = out_ / "picked";
  fs::create_directories(picked / "real");
  fs::create_directory_symlink(picked / "real", picked / "link");

  // Picked through a link: the opener gets the canonical folder.
  shell_->answers = {(picked / "link").string()};
  const auto chosen = storage::choose_recording_folder_now(state_, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->is_default);
  EXPECT_TRUE(chosen->available);
  EXPECT_EQ(shell_->folders.back().title, "録音フォルダを選択");
  EXPECT_EQ(shell_->folders.back().start_dir, fs::path(initial.folder));
  EXPECT_EQ(storage::recording_storage_now(state_), *chosen);
  EXPECT_EQ(storage::open_recording_folder_now(state_), *chosen);
  // Exactly one line: choosing the folder opened nothing, and the open command ran the script
  // once.
  EXPECT_EQ(read_file(record), (picked / "real").string() + "\n");

  // Cancelled: null, nothing changed; a given title is shown as it is.
  shell_->answers = {std::nullopt};
  EXPECT_EQ(storage::choose_recording_folder_now(state_, std::string(" Pick ")), std::nullopt);
  EXPECT_EQ(shell_->folders.back().title, " Pick ");
  // The configuration still holds the folder chosen before the cancelled dialog.
  EXPECT_EQ(engine_->config().storage.recordings_dir, fs::path(chosen->folder));

  // The default folder itself, as a file URL: stored as the default.
  shell_->answers = {"file://" + initial.folder};
  const auto back = storage::choose_recording_folder_now(state_, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_default);

  // The commands answer the state with the room left on the folder's volume.
  const auto reset = rt_.block_on(storage::reset_recording_folder(state_));
  // The default was already in force, so a reset with nothing to undo succeeds as well.
  EXPECT_TRUE(reset.is_default);
  EXPECT_EQ(reset.folder, initial.folder);
  ASSERT_TRUE(reset.free_bytes.has_value());
  EXPECT_GT(*reset.free_bytes, 0u);
  // rfind from position 0 can match only at the start, making this a prefix check. It fixes the
  // keys and their order but leaves out the free space, which differs from run to run.
  EXPECT_EQ(zc_core::json::to_compact(reset).rfind(
                R"({"folder":)" + zc_core::json::to_compact(initial.folder) +
                    R"(,"is_default":true,"available":true,"free_bytes":)",
                0),
            0u)
      << zc_core::json::to_compact(reset);
}

TEST_F(FolderTest, DeletedFolderAndOpenerFailures) {
  const fs::path gone = out_ / "gone";
  fs::create_directories(gone);
  shell_->answers = {gone.string()};
  // The folder must exist while it is picked and become the configured one; it is deleted only
  // afterwards.
  ASSERT_TRUE(storage::choose_recording_folder_now(state_, std::nullopt));
  fs::remove_all(gone);
  const auto state = storage::recording_storage_now(state_);
  EXPECT_FALSE(state.available);
  EXPECT_EQ(message_of([&] { storage::open_recording_folder_now(state_); }),
            "Recording folder is unavailable: " + gone.string());
  EXPECT_FALSE(fs::exists(record)) << "the opener was not started";
  // The awaitable form refuses with the same message as the direct call.
  EXPECT_EQ(message_of([&] { rt_.block_on(storage::open_recording_folder(state_)); }),
            "Recording folder is unavailable: " + gone.string());
  // A folder that is not there has no free space to tell.
  EXPECT_EQ(zc_core::json::to_compact(rt_.block_on(storage::recording_storage(state_))),
            R"({"folder":)" + zc_core::json::to_compact(gone.string()) +
                R"(,"is_default":false,"available":false,"free_bytes":null})");

  // Back to the default folder first: with the deleted one still configured, the call would be
  // refused before it got to the opener.
  storage::reset_recording_folder_now(state_);
  // The script now gets the folder but reports failure.
  browser_does("exit 1");
  EXPECT_EQ(message_of([&] { storage::open_recording_folder_now(state_); }),
            "Could not open the recording folder");
  // An opener program that doesn't exist ends in the same message as one that fails.
  EXPECT_EQ(message_of([&] {
              storage::open_recording_folder_now(state_,
                                                 platform::Opener((out_ / "no-opener").string()));
            }),
            "Could not open the recording folder");
}

}  // namespace
}  // namespace harkwell_desktop::files_testing
