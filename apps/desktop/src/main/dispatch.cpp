// The dispatcher: find the row, then decode and run it here (sync) or in a task that answers
// through the UI thread (async). Failures of decoding and of bodies become 400 answers; nothing
// escapes to the shell.
#include "harkwell_desktop/main/dispatch.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "harkwell_desktop/account/error.hpp"
#include "harkwell_desktop/err.hpp"
#include "harkwell_desktop/main/bodies.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_runtime/task.hpp"

// Asio's coroutine frames trip a false -Wmismatched-new-delete on GCC 12.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::main {

Answer Answer::json(const nlohmann::json& value) {
  return Answer{200, false, zc_core::json::dump_compact(value)};
}
Answer Answer::json(const nlohmann::ordered_json& value) {
  return Answer{200, false, zc_core::json::dump_compact(value)};
}
// The bytes are copied one for one into a std::string used as a plain container, so zero bytes
// survive. The second field is true here and false for the JSON answers, which is how the two
// kinds of body are told apart.
Answer Answer::bytes(std::vector<std::uint8_t> data) {
  return Answer{200, true, std::string(data.begin(), data.end())};
}
// The text body stays empty and the stream goes in the fourth field, which the other factories
// leave at its default.
Answer Answer::streamed(std::shared_ptr<ByteStream> bytes) {
  return Answer{200, true, {}, std::move(bytes)};
}
// The message is sent as a JSON string, not bare text, so the body of an error parses as JSON too:
// the message bad "id" goes out as "bad \"id\"".
Answer Answer::error(std::string_view message) {
  return Answer{400, false, zc_core::json::dump_compact(nlohmann::json(std::string(message)))};
}
Answer Answer::error_object(const nlohmann::json& object) {
  return Answer{400, false, zc_core::json::dump_compact(object)};
}

namespace {

// Rethrows only to pick the answer by exception type. An AccountError keeps its structured object;
// whatever else was thrown, even a type not derived from std::exception, is reduced to text by
// err.
Answer failure_answer(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const account::AccountError& e) {
    return Answer::error_object(nlohmann::json(e.to_json()));
  } catch (...) {
    return Answer::error(err(std::current_exception()));
  }
}

// Decoding sits inside the try with the body, so a bad argument and a throwing body end in the
// same kind of answer.
Answer run_sync(const Shared& shared, const CommandSpec& spec, SyncBody body,
                std::string_view text) {
  try {
    Args args = decode_args(spec, text, shared);
    return body(shared, args);
  } catch (...) {
    return failure_answer(std::current_exception());
  }
}

// Shared, text and reply are taken by value because the coroutine outlives the call that spawned
// it. The spec is a bare pointer, so its row must outlive the task.
boost::asio::awaitable<void> run_async(Shared shared, const CommandSpec* spec, AsyncBody body,
                                       std::string text, Reply reply) {
  Answer answer;
  std::exception_ptr failure;
  try {
    Args args = decode_args(*spec, text, shared);
    text = std::string();  // a large body need not live as long as the command
    auto task = body(shared, std::move(args));
    answer = co_await std::move(task);
  } catch (...) {
    // The failure is only kept here, so that success and failure both go through the single post
    // below and the reply is called from one place.
    failure = std::current_exception();
  }
  if (failure) answer = failure_answer(failure);
  // The lambda is mutable because it moves reply and answer out of its own captures, which would
  // be const otherwise.
  shared.post_ui([reply = std::move(reply), answer = std::move(answer)]() mutable {
    reply(std::move(answer));
  });
}

}  // namespace

// Linking throws for an unknown name, a row of another kind or a row that already has a body, so a
// mismatch between table and code shows while the bodies are linked, not when a command is called.
void Bodies::sync(std::string_view name, SyncBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->kind != Kind::sync || linked(*spec))
    throw std::logic_error("cannot link sync command " + std::string(name));
  sync_[index_of(*spec)] = body;
}

void Bodies::async(std::string_view name, AsyncBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->kind == Kind::sync || linked(*spec))
    throw std::logic_error("cannot link async command " + std::string(name));
  async_[index_of(*spec)] = body;
}

const Bodies& linked_bodies() {
  // A function-local static, so the links run once, on the first call, even when threads race for
  // it. If a link throws, the static stays unset and the next call runs them all again.
  static const Bodies bodies = [] {
    Bodies b;
    link_inline_commands(b);
    link_settings_commands(b);
    link_account_commands(b);
    link_update_and_telemetry_commands(b);
    link_storage_and_integration_commands(b);
    link_recording_file_commands(b);
    link_transcription_commands(b);
    link_realtime_commands(b);
    link_transcript_commands(b);
    link_audio_commands(b);
    link_recording_commands(b);
    link_browser_commands(b);
    link_voice_model_commands(b);
    link_speaker_commands(b);
    link_voice_commands(b);
    link_voice_capture_commands(b);
    link_context_commands(b);
    return b;
  }();
  return bodies;
}

// False means the name has no row or no linked body, and the reply is not called. With true, a
// sync command has already replied before the return, while an async one replies later from the UI
// thread.
bool dispatch_with(const Bodies& bodies, const Shared& shared, std::string_view name,
                   std::string_view body, Reply reply) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  if (const SyncBody sync = bodies.sync_body(*spec)) {
    reply(run_sync(shared, *spec, sync, body));
    return true;
  }
  const AsyncBody async = bodies.async_body(*spec);
  if (!async) return false;
  // The body is copied into a string because the view may not outlive this call, while the task
  // may.
  zc_runtime::spawn(shared.executor,
                    run_async(shared, spec, async, std::string(body), std::move(reply)));
  return true;
}

bool dispatch_command(const Shared& shared, std::string_view name, std::string_view body,
                      Reply reply) {
  return dispatch_with(linked_bodies(), shared, name, body, std::move(reply));
}

}  // namespace harkwell_desktop::main
