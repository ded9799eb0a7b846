// The restart after an update goes through the quit path: the bridge gives the default input
// back and the application ends before the installed program is started in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "../../../../libs/zc-engine/tests/fake_bridge.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace {

class UpdateRestartTest : public WindowTest {
 protected:
  void adjust_engine_options(zc_engine::EngineOptions& options) override {
    options.bridge = bridge_layer_;
  }
  void start_with_fake_bridge() {
    start_desktop();
    // What the program's setup does when it starts the bridge (the fixture leaves it off).
    engine_->start_bridge();
  }
  using fs_path = std::filesystem::path;
  std::shared_ptr<zc_engine::testing::FakeBridgeLayer> bridge_layer_ =
      std::make_shared<zc_engine::testing::FakeBridgeLayer>();
};

TEST_F(UpdateRestartTest, TheBridgeGivesTheInputBackBeforeTheApplicationEndsForTheNewProgram) {
  start_with_fake_bridge();
  std::shared_ptr<zc_engine::testing::FakeBridge> bridge;
  {
    std::lock_guard lock(bridge_layer_->mu_);
    bridge = bridge_layer_->bridge;
  }
  ASSERT_TRUE(bridge) << "the bridge did not start";
  EXPECT_EQ(desktop_->restart_program(), std::nullopt);

  // The updater calls it from its blocking pool once the new folder is in place.
  const fs_path program = dir_.path() / "opt" / "harkwell" / "bin" / "harkwell-desktop";
  std::thread pool_thread([&] { desktop_->restart_into(program); });
  pool_thread.join();
  ASSERT_EQ(exit_code_.wait_for(20s), std::future_status::ready) << "the application did not end";
  EXPECT_EQ(exit_code_.get(), 0);
  // By the time the application is told to end, the bridge has stopped and given back the input
  // it had saved; the program's end starts the installed program after that.
  const auto calls = bridge->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "shutdown"), calls.end())
      << "the bridge was still running when the application ended";
  EXPECT_EQ(desktop_->restart_program(), program);
}

// The status line says in words why updates are off and why a check failed, as the updater
// publishes them.
TEST_F(UpdateRestartTest, TheStatusLineSaysWhyUpdatesAreOffAndWhyACheckFailed) {
  start_desktop();
  const std::string shown = "document.querySelector('#status-line .update')";
  struct Case {
    nlohmann::ordered_json state;
    std::string text;
  };
  const std::string reason =
      "Harkwell is installed in /home/ada/.local, which other software shares; install it into a "
      "folder of its own (such as /opt/harkwell) to update it here";
  const Case cases[] = {
      {{{"phase", "disabled"}, {"reason", reason}}, "Updates are off: " + reason},
      {{{"phase", "disabled"}}, "Updates are off"},
      {{{"phase", "failed"},
        {"error", "the update package is version 0.0.5, not 99.0.0 as offered"}},
       "The update check failed: the update package is version 0.0.5, not 99.0.0 as offered"},
      {{{"phase", "failed"}}, "The update check failed"},
  };
  for (const auto& c : cases) {
    desktop_->events()->emit("app-update", c.state.dump());
    EXPECT_TRUE(page_until("return String(" + shown +
                           ".textContent === " + nlohmann::json(c.text).dump() + ")"))
        << c.text << " / shown: " << element_text(shown);
    if (c.state.contains("reason")) {
      if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS"))
        snapshot_page(fs_path(dir) / "update-disabled-reason.png");
    }
  }
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
