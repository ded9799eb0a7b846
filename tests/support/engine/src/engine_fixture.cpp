/*
 * Runs a real engine for each test over an in-process capture layer and tears it down in a fixed
 * order. The constructor starts the runtime, start launches an engine once the previous one has
 * ended, and record creates the rows, spawns the session and registers it so that stop and the
 * destructor can find it by id. EventLog subscribes to the engine and gathers its events in a
 * runtime task, while test threads read or wait on them under its mutex.
 */
#include "zc_test/engine_fixture.hpp"

#include <cstdlib>

#include <boost/asio/awaitable.hpp>

#include "zc_test/file_permissions.hpp"
#include "zc_test/offline_config.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::testing {

namespace {
// Read-only folders must refuse writes even when the tests run as root.
const bool kPermissionsHonoured = zc_test::honour_file_permissions();
}  // namespace

// Subscribes on the calling thread, before the task is spawned, so events sent before the task
// first runs are not missed. The task loops without an end of its own and relies on the
// destructor's cancel.
EventLog::EventLog(zc_runtime::Runtime& rt, Engine& engine) {
  auto receiver = std::make_shared<zc_runtime::BroadcastReceiver<zc_core::EngineEvent>>(
      engine.subscribe());
  task_ = rt.spawn([this, receiver]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto event = co_await receiver->receive();
      {
        // Locked only for the append: the mutex is never held across the co_await, where the task
        // may be suspended.
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
      }
      changed_.notify_all();
    }
  });
}

EventLog::~EventLog() {
  task_.cancel();
  // The task writes into this log until it has finished: a cancel that never lands ends the
  // program with a message rather than hanging it or letting the task write into freed memory.
  if (!eventually([&] { return task_.finished(); }, 30s)) {
    ADD_FAILURE() << "the event log's task did not end after its cancel";
    std::abort();
  }
}

std::vector<zc_core::EngineEvent> EventLog::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Works on the copy that events() returns, so the lock is not held while the strings are built.
std::vector<std::string> EventLog::statuses(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (const auto* s = std::get_if<zc_core::events::Status>(&e); s && s->session_id == id)
      out.push_back(s->detail ? s->status + "/" + *s->detail : s->status);
  }
  return out;
}

// Searches the whole log at each wake-up, so a status that arrived before the call counts too. It
// cannot be used to wait for a second occurrence of the same status.
bool EventLog::wait_status(const std::string& id, const std::string& status,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      const auto* s = std::get_if<zc_core::events::Status>(&e);
      if (s && s->session_id == id && s->status == status) return true;
    }
    return false;
  });
}

zc_core::config::Config offline_config() { return zc_test::offline_config(); }

// Speed 0 makes the capture layer play without pauses, so tests do not wait in real time.
EngineTest::EngineTest()
    : rt_(zc_runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 4}),
      dir_("zc-engine"),
      capture_(zc_test::InProcessCapture::create(0)) {
  EXPECT_TRUE(kPermissionsHonoured);
  rt_.start();
}

EngineTest::~EngineTest() {
  // Recordings still running are stopped and finish before the runtime goes.
  if (engine_) {
    for (const auto& row : engine_->store()->sessions(false, 1000)) {
      if (!engine_->is_active(row.id)) continue;
      (void)engine_->handle(row.id)->try_offer(session::msg::Stop{"user"});
    }
    // Needs the runtime still running, since the sessions finish on it; hence the stop comes
    // after.
    EXPECT_TRUE(eventually([&] { return engine_->active_count() == 0; }, 30s));
  }
  rt_.stop();
  // The temporary folder goes next.
  end_engine();
}

// The end is taken from the engine before the reference is dropped, then awaited. Only the
// fixture's reference goes: a copy from start() that a test still holds keeps the engine alive.
// Calling it with no engine is allowed.
void EngineTest::end_engine() {
  if (engine_) last_end_ = engine_->end();
  engine_.reset();
  if (last_end_ && !last_end_->wait_for(30s))
    ADD_FAILURE() << "the engine did not end within 30 s of being let go";
}

std::shared_ptr<Engine> EngineTest::start(zc_core::config::Config config, EngineOptions options) {
  // A test may bring its own capture layer; otherwise the engine gets the shared capture_, which
  // outlasts engine restarts.
  if (!options.capture) options.capture = capture_;
  end_engine();
  engine_ = Engine::start_configured(rt_.executor(), data_dir(), std::move(config), nullptr, llm_,
                                     std::nullopt, std::move(options));
  // Kept now as well, so end_engine can still wait if a test resets engine_ itself.
  last_end_ = engine_->end();
  return engine_;
}

// Needs a started engine. The source row comes first because the session row refers to it by id.
std::string EngineTest::new_recording_row(const zc_core::RecordingFormat& format,
                                          const std::string& kind,
                                          const std::optional<std::string>& archive_root,
                                          const std::string& mode) {
  auto& store = *engine_->store();
  const auto source = store.create_source({kind, "Test recording", {}, {}, {}, {}});
  const auto id = store.begin_context_session(
      source, mode, format.sample_rate, format.bits_per_sample, {},
      zc_core::context::ContextPhase::initial({}, std::nullopt), archive_root);
  store.set_status(id, "capturing", std::nullopt);
  return id;
}

// Leaves id and folder unset, which tells record to create the rows and derive the folder.
session::SessionSpec EngineTest::spec(zc_core::RecordingFormat format, bool wait_for_audio,
                                      zc_core::config::AutoStop auto_stop) {
  session::SessionSpec s;
  s.capture_kind = session::CaptureKind::mic;
  s.title = "Test recording";
  s.format = format;
  s.wait_for_audio = wait_for_audio;
  s.auto_stop = auto_stop;
  return s;
}

// A spec that already has an id is taken to have its rows: none are created and the status is left
// alone, even with wait_for_audio. New rows have the kind "mic" whatever the spec's capture_kind
// is.
std::shared_ptr<session::SessionHandle> EngineTest::record(session::SessionSpec s) {
  if (s.id.empty()) {
    s.id = new_recording_row(s.format, "mic", std::nullopt, std::string(zc_core::to_string(s.mode)));
    if (s.wait_for_audio) engine_->store()->set_status(s.id, "waiting", std::nullopt);
  }
  // Comes after the id is settled, because the folder is derived from it.
  if (s.folder.empty()) s.folder = engine_->session_dir(s.id);
  auto handle = session::spawn(engine_, s);
  engine_->register_session(handle);
  return handle;
}

// Expects the recording to be in the map still. On a time-out the ASSERT leaves only this method,
// so the calling test goes on unless it checks for the failure.
void EngineTest::stop(const std::string& id, const std::string& reason) {
  engine_->handle(id)->offer(session::msg::Stop{reason});
  ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 30s)) << "still active: " << id;
}

}  // namespace zc_engine::testing
