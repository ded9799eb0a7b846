// An engine's end: once it is reached, nothing of the engine touches its data folder again, so the
// folder can be removed or handed to the next engine at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "zc_engine/engine_end.hpp"
#include "zc_test/engine_fixture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

// The store's last holder is not the engine (a recording's archive writer indexing its last
// segment, say): it writes on after the engine is let go and closes the database on its own
// thread. The end comes only after that close, so the folder removed right then stays removed.
TEST_F(EngineTest, AFolderRemovedAtTheEnginesEndStaysRemoved) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    std::promise<void> let_go;
    std::thread writer([store = engine_->store(), let_go = let_go.get_future()]() mutable {
      let_go.wait();
      for (int i = 0; i < 20; ++i) store->create_source({"mic", "Late write", {}, {}, {}, {}});
      store.reset();
    });
    const EngineEnd end = engine_->end();
    engine_.reset();
    EXPECT_FALSE(end.reached()) << "the end came while the store was still held";
    let_go.set_value();
    ASSERT_TRUE(end.wait_for(30s));
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
    EXPECT_FALSE(ec) << ec.message();
    writer.join();
    ASSERT_FALSE(fs::exists(data_dir())) << "a file of the ended engine came back";
  }
}

// The last holder of an engine may be a task ending on a runtime worker, where nothing may wait
// for the transcription dispatcher: the engine goes there without a wait, and its end comes.
TEST_F(EngineTest, AnEngineLetGoOnARuntimeWorkerEnds) {
  start();
  const EngineEnd end = engine_->end();
  std::promise<bool> dropped;
  auto on_worker = dropped.get_future();
  boost::asio::post(rt_.executor(), [engine = std::move(engine_), &dropped]() mutable {
    const bool worker = zc_runtime::Runtime::current() != nullptr;
    engine.reset();
    dropped.set_value(worker);
  });
  ASSERT_EQ(on_worker.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(on_worker.get());
  EXPECT_TRUE(end.wait_for(30s));
}

}  // namespace
}  // namespace zc_engine::testing
