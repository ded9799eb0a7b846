// Recordings to files: the text and document exports, the audio exports, the evidence clip, the
// preview and the clipboard copy.
// Arguments are moved into named locals before a body is awaited: GCC 12 mishandles temporaries
// that share a full expression with co_await.
#include <optional>
#include <string>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/wav_answer.hpp"
#include "harkwell_desktop/recording_files/exports.hpp"
#include "harkwell_desktop/recording_files/text_commands.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

namespace {

using recording_files::TextPart;
using Text = std::string;

// A saved path, or null when the dialog was cancelled.
Answer path_answer(const std::optional<Text>& path) {
  // Null and an empty string stay distinct: an empty optional becomes null, while "/tmp/a.txt"
  // becomes the JSON string "/tmp/a.txt".
  return path ? Answer::json(nlohmann::json(*path)) : null_answer();
}

// The qualified name matters here and in the wrappers below: unqualified lookup would find this
// wrapper first, not the body of the same name in the outer namespace.
Answer recording_preview(const Shared& shared, Args& args) {
  return record_answer(harkwell_desktop::recording_preview(*shared.state, args.get<Text>("id")));
}

Answer copy_recording_text(const Shared& shared, Args& args) {
  // C++ leaves the order of these two argument reads open, so when both keys fail to decode,
  // either error may surface.
  harkwell_desktop::copy_recording_text(*shared.state, args.get<Text>("id"),
                                        args.get<TextPart>("part"));
  // Reached only when the copy returned normally; an exception leaves the wrapper before null is
  // answered.
  return null_answer();
}

// Shared and Args are taken by value because an Asio awaitable starts suspended. The coroutine
// frame then owns both, and `*shared.state` can still be reached after each suspension; a
// reference could outlive the caller's object.
boost::asio::awaitable<Answer> export_recording_text(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto part = args.get<TextPart>("part");
  auto format = args.take<Text>("format");
  auto name = args.opt<Text>("name");
  auto title = args.opt<Text>("title");
  auto task = harkwell_desktop::export_recording_text(
      *shared.state, std::move(id), part, std::move(format), std::move(name), std::move(title));
  auto path = co_await std::move(task);
  co_return path_answer(path);
}

boost::asio::awaitable<Answer> export_audio(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto name = args.opt<Text>("name");
  auto title = args.opt<Text>("title");
  auto task = harkwell_desktop::export_audio(*shared.state, std::move(id), std::move(name),
                                             std::move(title));
  auto path = co_await std::move(task);
  co_return path_answer(path);
}

// Both bounds go on as signed numbers, with no comparison here: startMs 5000 and endMs 12000 reach
// the body as exactly those two values.
boost::asio::awaitable<Answer> export_recording_selection(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  const auto start_ms = args.get<std::int64_t>("startMs");
  const auto end_ms = args.get<std::int64_t>("endMs");
  auto name = args.opt<Text>("name");
  auto title = args.opt<Text>("title");
  auto task = harkwell_desktop::export_recording_selection(
      *shared.state, std::move(id), start_ms, end_ms, std::move(name), std::move(title));
  auto path = co_await std::move(task);
  co_return path_answer(path);
}

boost::asio::awaitable<Answer> export_document(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto format = args.take<Text>("format");
  auto name = args.opt<Text>("name");
  auto title = args.opt<Text>("title");
  auto task = harkwell_desktop::export_document(*shared.state, std::move(id), std::move(format),
                                                std::move(name), std::move(title));
  auto path = co_await std::move(task);
  co_return path_answer(path);
}

// Unlike the exports, this answers with the audio itself, not a saved path. The buffer is moved
// into the answer to spare a copy of the clip.
boost::asio::awaitable<Answer> load_evidence_audio(Shared shared, Args args) {
  auto id = args.take<Text>("id");
  auto event_id = args.take<Text>("eventId");
  auto task =
      harkwell_desktop::load_evidence_audio(*shared.state, std::move(id), std::move(event_id));
  auto wav = co_await std::move(task);
  co_return wav_answer(std::move(wav));
}

}  // namespace

// The handlers have internal linkage, so an entry here is what makes one reachable. Plain
// functions go through `sync`, coroutines through `async`.
void link_recording_file_commands(Bodies& bodies) {
  bodies.sync("recording_preview", recording_preview);
  bodies.sync("copy_recording_text", copy_recording_text);
  bodies.async("export_recording_text", export_recording_text);
  bodies.async("export_audio", export_audio);
  bodies.async("export_recording_selection", export_recording_selection);
  // The command name differs from the function's because `export` is a C++ keyword and cannot name
  // a function.
  bodies.async("export", export_document);
  bodies.async("load_evidence_audio", load_evidence_audio);
}

}  // namespace harkwell_desktop::main
