// Saving config.json while others read it, and a saver killed in the middle of its work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "config_test_support.hpp"
#include "zc_core/config/config.hpp"

namespace {

using namespace config_test;
using zc_core::config::Config;

// Two valid configurations with large documents (about a megabyte), so that one write takes many
// system calls and a reader or a kill can fall in the middle of it.
Config large(char fill) {
  Config c;
  c.allowed_extension_ids.assign(12000, std::string(80, fill));
  c.output_lang = std::string(1, fill);
  return c;
}

TEST(AtomicSave, ReadersNeverSeeAPartialDocument) {
  TempDir tmp;
  const Config a = large('a');
  const Config b = large('b');
  a.save(tmp.path());

  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    for (int i = 0; !stop.load(); ++i) {
      (i % 2 ? a : b).save(tmp.path());
      saves.fetch_add(1);
    }
  });
  int reads = 0;
  int failures = 0;
  // Reads go on for a while and at least over four saves; a saver stuck for 30 s fails below.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until ||
         (saves.load() < 4 && std::chrono::steady_clock::now() < give_up)) {
    try {
      const Config seen = Config::load_strict(tmp.path());
      if (!(seen == a || seen == b)) ++failures;
    } catch (const std::exception&) {
      ++failures;
    }
    ++reads;
  }
  stop = true;
  saver.join();
  EXPECT_EQ(failures, 0) << "of " << reads << " reads during " << saves.load() << " saves";
  EXPECT_GE(saves.load(), 4);
}

TEST(AtomicSave, SaverKilledMidWriteLeavesALoadableDocument) {
  TempDir tmp;
  const Config a = large('a');
  const Config b = large('b');
  // How long one save takes here, so that the kills spread over the whole of one.
  const auto t0 = std::chrono::steady_clock::now();
  a.save(tmp.path());
  const auto save_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();

  // Kill at random moments until several kills have fallen while a temporary file existed, that is
  // between its creation and its rename.
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> offset_us(0, 2 * save_us);
  int killed_with_temporary_file = 0;
  for (int round = 0; round < 400 && killed_with_temporary_file < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The saver saves for ever, holding the test's output: it ends with the test program
      // should the test stop before it kills the saver (the forking thread is the main one).
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      ::close(ready[0]);
      b.save(tmp.path());
      (void)!::write(ready[1], "r", 1);
      for (int i = 0;; ++i) (i % 2 ? a : b).save(tmp.path());
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (fs::exists(tmp.path() / "config.json.tmp")) ++killed_with_temporary_file;

    const Config loaded = Config::load_or_init(tmp.path());
    ASSERT_TRUE(loaded == a || loaded == b) << "round " << round;
  }
  // Some kills fell while a temporary file was being written.
  EXPECT_GT(killed_with_temporary_file, 0);
}

}  // namespace
