// Creating a recording's session: its queue, its archive writer thread and its task.
#include "status_marker.hpp"
#include "task.hpp"
#include "zc_core/error.hpp"
#include "zc_runtime/task.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

std::shared_ptr<SessionHandle> spawn(const std::shared_ptr<Engine>& engine, SessionSpec spec) {
  spec.format.validate();
  auto [sender, receiver] = zc_runtime::bounded_queue<SessionMsg>(kSessionQueueCapacity);
  auto handle = std::make_shared<SessionHandle>(spec, std::move(sender));
  zc_audio::StreamResampler resampler(spec.format.sample_rate);

  std::optional<zc_recorder::SegmentWriter> writer;
  try {
    writer.emplace(spec.folder, 0, 0, spec.format);
    create_status_marker(spec.folder);
  } catch (const std::exception&) {
    const auto parent = spec.folder.has_parent_path() ? spec.folder.parent_path() : spec.folder;
    std::throw_with_nested(
        zc_core::Error("Cannot write to the recording folder: " + parent.string()));
  }
  auto [stopped, writer_stopped] = zc_runtime::oneshot<bool>();
  SegmentIndexer index = [store = engine->store(), id = spec.id](const zc_recorder::SegmentInfo& s) {
    store->add_segment(id, s.index, s.start_ms, s.end_ms, s.path,
                       static_cast<std::int64_t>(s.bytes), s.sha256);
  };
  RecorderThread recorder =
      RecorderThread::start(spec.id, std::move(*writer), spec.format.sample_rate,
                            spec.format.bits_per_sample, std::move(index), std::move(stopped),
                            handle->blocks());

  auto task = std::make_unique<SessionTask>(engine, spec.id, spec.title, spec.folder, spec.mode,
                                            std::move(recorder), handle, std::move(resampler));
  zc_runtime::spawn(engine->executor(),
                    SessionTask::run(std::move(task), std::move(receiver), std::move(writer_stopped)));
  return handle;
}

}  // namespace zc_engine::session
