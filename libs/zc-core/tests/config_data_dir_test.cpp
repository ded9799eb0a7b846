/*
 * Checks where the data folder is looked for, how private files are written, and which provider
 * key is used. The folder tests set environment variables for their own scope and read the
 * resulting path; an explicit folder comes before XDG_DATA_HOME, which comes before HOME. The file
 * tests look at permission bits as well as content, once through a FIFO to see the mode while a
 * write is still in progress. They change state shared by the whole process, such as the
 * environment and the umask, so they cannot run side by side in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "config_test_support.hpp"
#include "zc_core/config/data_dir.hpp"

namespace {

using namespace config_test;
using zc_core::default_data_dir;
using zc_core::config::IoError;
using zc_core::config::resolve_key;
using zc_core::config::set_private;
using zc_core::config::write_private_bytes;

TEST(DataDir, ExplicitFolderIsTakenAsIs) {
  TempDir tmp;
  const fs::path wanted = tmp.path() / "does" / "not" / "exist";
  ScopedEnv env("ZC_DATA_DIR", wanted.string());
  EXPECT_EQ(default_data_dir(), wanted);
  // Finding the path must not create it.
  EXPECT_FALSE(fs::exists(wanted));
}

TEST(DataDir, RelativeExplicitFolderIsMadeAbsolute) {
  ScopedEnv env("ZC_DATA_DIR", "rel/data");
  EXPECT_EQ(default_data_dir(), fs::current_path() / "rel/data");
}

TEST(DataDir, EmptyOrNonUtf8ExplicitFolderCountsAsUnset) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  // The second value is not valid UTF-8. Both values must fall through to the XDG folder set
  // above.
  for (const char* value : {"", "\xff\xfe"}) {
    ScopedEnv env("ZC_DATA_DIR", std::string(value));
    EXPECT_EQ(default_data_dir(), tmp.path() / "Harkwell");
  }
}

TEST(DataDir, PerUserFolderFollowsXdgThenHome) {
  TempDir tmp;
  // The variable has to be removed, since a value from the surrounding environment would come
  // first and hide the rule under test.
  ScopedEnv unset("ZC_DATA_DIR", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
    EXPECT_EQ(default_data_dir(), tmp.path() / "Harkwell");
  }
  // An XDG folder that is unset, empty or relative is passed over in the same way, and the path is
  // built from HOME.
  for (std::optional<std::string> xdg_value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/xdg")}) {
    ScopedEnv xdg("XDG_DATA_HOME", xdg_value);
    ScopedEnv home("HOME", tmp.path().string());
    EXPECT_EQ(default_data_dir(), tmp.path() / ".local/share/Harkwell");
  }
}

TEST(DataDir, FormerFolderIsMovedIntoPlaceOnlyWhileTheNewOneIsMissing) {
  TempDir tmp;
  ScopedEnv unset("ZC_DATA_DIR", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
  const fs::path former = tmp.path() / "Zephyrcast";
  const fs::path current = tmp.path() / "Harkwell";

  // The former folder gets a file and a subfolder, to show that the move takes the whole content.
  fs::create_directories(former / "audio");
  write_file(former / "config.json", "{}");
  EXPECT_EQ(default_data_dir(), current);
  EXPECT_FALSE(fs::exists(former));
  EXPECT_EQ(read_file(current / "config.json"), "{}");
  EXPECT_TRUE(fs::is_directory(current / "audio"));

  // Both exist: nothing moves.
  fs::create_directories(former);
  write_file(former / "marker", "x");
  EXPECT_EQ(default_data_dir(), current);
  EXPECT_TRUE(fs::exists(former / "marker"));
  EXPECT_FALSE(fs::exists(current / "marker"));

  // The former is a plain file: nothing moves.
  fs::remove_all(current);
  // Both must go first: a current folder left from the step above would prevent the move by
  // itself, and the test would not show that a plain file is left alone.
  fs::remove_all(former);
  write_file(former, "not a folder");
  EXPECT_EQ(default_data_dir(), current);
  EXPECT_FALSE(fs::exists(current));
  EXPECT_TRUE(fs::is_regular_file(former));
}

TEST(PrivateFiles, WriteCreatesOwnerOnlyAndTightensAnExistingFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "secret.json";
  // With an empty umask the 0600 below must come from the function itself and not from the mask of
  // whoever runs the test.
  const mode_t old_mask = ::umask(0);
  write_private_bytes(file, "one");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), "one");

  // A creation mode has no effect on a file that already exists, so the wider 0644 has to be
  // tightened explicitly.
  fs::permissions(file, fs::perms(0644));
  write_private_bytes(file, "two");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_file(file), "two");
  ::umask(old_mask);

  // The parent folder is missing and is not created by the write. The message is the bare system
  // text, without the path.
  const auto message = failure_of([&] { write_private_bytes(tmp.path() / "no" / "f", "x"); });
  EXPECT_EQ(message, "No such file or directory");
  EXPECT_THROW(write_private_bytes(tmp.path() / "no" / "f", "x"), IoError);
}

TEST(PrivateFiles, ExistingFileIsOwnerOnlyBeforeItsFirstByte) {
  // Through a FIFO the reader sees the first byte while the writer is still blocked in its write
  // (more bytes than the pipe holds), so the mode it sees is the mode while secrets are written.
  TempDir tmp;
  const fs::path fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ::chmod(fifo.c_str(), 0644);
  // One mebibyte is more than a pipe holds by default, which is 64 KiB on Linux, so the writer
  // cannot finish before the reader takes bytes.
  const std::string secret(1 << 20, 's');
  unsigned mode_at_first_byte = 0;
  std::size_t received = 0;
  // The reader needs its own thread because opening a FIFO blocks until the other end is opened as
  // well.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    char c = 0;
    if (!in.get(c)) return;
    mode_at_first_byte = mode_of(fifo);
    received = 1;
    std::string chunk(65536, '\0');
    // The final read is short and fails, yet it still delivers bytes, so gcount must be checked
    // too. After the first byte 1048575 remain: 15 full chunks and one of 65535.
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)
      received += static_cast<std::size_t>(in.gcount());
  });
  write_private_bytes(fifo, secret);
  // The join has to come before the checks, since the thread writes both variables without a lock.
  reader.join();
  EXPECT_EQ(received, secret.size());
  EXPECT_EQ(mode_at_first_byte, 0600u);
}

TEST(PrivateFiles, SetPrivateIgnoresFailures) {
  TempDir tmp;
  const fs::path file = tmp.path() / "api.json";
  write_file(file, "{}");
  fs::permissions(file, fs::perms(0666));
  set_private(file);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_NO_THROW(set_private(tmp.path() / "missing"));
}

TEST(ProviderKeys, EnvironmentThenInlineKey) {
  // The blank value ends in U+3000, an ideographic space, so trimming has to know Unicode spaces
  // and not only ASCII ones.
  ScopedEnv blank("ZC_TEST_KEY_BLANK", " \t\u3000");
  ScopedEnv padded("ZC_TEST_KEY_PADDED", "  sk-env \n");
  ScopedEnv unset("ZC_TEST_KEY_UNSET", std::nullopt);
  ScopedEnv bad("ZC_TEST_KEY_BAD", "\xff");
  // A variable that is unset, blank or not UTF-8 gives way to the inline key. Whichever key is
  // chosen is returned trimmed, and the result is empty when neither gives one.
  const struct {
    std::string env;
    std::string inline_key;
    std::string expected;
  } cases[] = {
      {"", "  sk-inline  ", "sk-inline"},
      {"ZC_TEST_KEY_PADDED", "sk-inline", "sk-env"},
      {"ZC_TEST_KEY_BLANK", "\u00A0sk-inline", "sk-inline"},
      {"ZC_TEST_KEY_UNSET", "sk-inline", "sk-inline"},
      {"ZC_TEST_KEY_BAD", "sk-inline", "sk-inline"},
      {" ZC_TEST_KEY_PADDED", "sk-inline", "sk-inline"},  // the name is not trimmed
      {"ZC_TEST_KEY_UNSET", "   ", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_key(c.env, c.inline_key), c.expected) << c.env;
}

}  // namespace
