// The hand-over to the UI thread: work posted from another thread runs on the thread that runs
// the default context's loop, also when that loop has not started yet (as during the
// application's start-up signal, or while a test program's main thread is still starting its
// loop): it waits for the loop, and never runs on the posting thread. No GTK display is needed.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "harkwell_desktop/shell/gtk_ui.hpp"

namespace harkwell_desktop {
namespace {

TEST(GtkUiPost, RunsOnTheThreadOfTheDefaultContextsLoopOnly) {
  struct Case {
    const char* caller;
    bool from_ui_thread;  // the caller owns the default context, else another thread posts
  };
  const Case cases[] = {
      {"another thread, before the UI thread's loop has started", false},
      {"the UI thread", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    // No other thread of this program owns the default context (no loop runs yet).
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    g_main_context_release(nullptr);
    const auto ui_thread = std::this_thread::get_id();
    std::thread::id ran_on;
    bool ran = false;
    const auto job = [&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    };
    if (c.from_ui_thread) {
      ASSERT_TRUE(g_main_context_acquire(nullptr));
      gtk_ui::post(job);
      EXPECT_TRUE(ran) << "a post on the UI thread runs at once";
      g_main_context_release(nullptr);
    } else {
      std::thread caller([&] { gtk_ui::post(job); });
      caller.join();
      ASSERT_FALSE(ran) << "the job ran on the posting thread";
      // This thread is the UI thread from here on: its loop's next turn runs the job.
      while (!ran) g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(ran_on, ui_thread);
  }
}

}  // namespace
}  // namespace harkwell_desktop
