#pragma once
// What the engine tests share: a runtime, a data folder in a temporary folder, an engine over the
// in-process capture layer, recordings made the way a start makes them (rows, then a spawned
// session in the map), a collector of engine events, and waiting with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zc_core/context.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/in_process_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_engine::testing {

using namespace std::chrono_literals;

// The message of what `fn` throws, or "(no error)".
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every engine event from its creation on, kept in order.
class EventLog {
 public:
  EventLog(zc_runtime::Runtime& rt, Engine& engine);
  ~EventLog();
  std::vector<zc_core::EngineEvent> events() const;
  // The status events of one recording as "status" or "status/detail".
  std::vector<std::string> statuses(const std::string& id) const;
  // Waits until a status event of the recording has this status.
  bool wait_status(const std::string& id, const std::string& status,
                   std::chrono::milliseconds timeout = 20s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<zc_core::EngineEvent> events_;
  zc_runtime::TaskHandle task_;
};

// A settings copy that starts without any online service (no transcription, no model).
zc_core::config::Config offline_config();

class EngineTest : public ::testing::Test {
 protected:
  EngineTest();
  ~EngineTest() override;

  // Starts the engine in the data folder (overrides as start_configured takes them), after the
  // end of the one before: two engines never hold the folder at once.
  std::shared_ptr<Engine> start(zc_core::config::Config config = offline_config(),
                                EngineOptions options = {});
  // Lets go of the engine and awaits its end: afterwards the data folder may be removed or
  // reused. A failure of the test when it does not come within 30 s.
  void end_engine();
  // A recording's rows ("capturing", or "waiting" when it waits for audio) with its source.
  std::string new_recording_row(const zc_core::RecordingFormat& format, const std::string& kind,
                                const std::optional<std::string>& archive_root = std::nullopt,
                                const std::string& mode = "off");
  // A running recording as a start makes it: rows, spawned session, registered in the map.
  std::shared_ptr<session::SessionHandle> record(session::SessionSpec spec);
  session::SessionSpec spec(zc_core::RecordingFormat format, bool wait_for_audio = false,
                            zc_core::config::AutoStop auto_stop = {0, 0});
  // Stops a recording and waits until it has left the map.
  void stop(const std::string& id, const std::string& reason = "user");

  std::filesystem::path data_dir() const { return dir_.path() / "data"; }

  zc_runtime::Runtime rt_;
  zc_test::TempDir dir_;
  std::shared_ptr<zc_insight::llm::Llm> llm_;  // the model client of start(), if any
  std::shared_ptr<zc_test::InProcessCapture> capture_;
  std::shared_ptr<Engine> engine_;

 private:
  // The end of the last engine start() made.
  std::optional<EngineEnd> last_end_;
};

}  // namespace zc_engine::testing
