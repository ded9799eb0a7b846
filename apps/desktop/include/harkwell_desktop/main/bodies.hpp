#pragma once
// The registry that joins the command table to the commands' bodies. Each group of commands links
// its bodies from its own file (link_*_commands); a row without a body answers "not found". A
// Bodies is filled once and then only read; safe to read from any thread.
#include <array>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/main/args.hpp"
#include "harkwell_desktop/main/command_table.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "zc_core/json/codec.hpp"

namespace harkwell_desktop::main {

// A sync body runs on the UI thread; an async body runs in its own task with its own copies of
// the shared state and the arguments. Either throws to fail: an account::AccountError becomes its
// error object, anything else the message of harkwell_desktop::err.
using SyncBody = Answer (*)(const Shared& shared, Args& args);
using AsyncBody = boost::asio::awaitable<Answer> (*)(Shared shared, Args args);

class Bodies {
 public:
  // Links the body of the row named `name`. A name not in the table, a row of the other kind, or
  // a row linked twice throws std::logic_error (a mistake of the linking code).
  void sync(std::string_view name, SyncBody body);
  void async(std::string_view name, AsyncBody body);

  SyncBody sync_body(const CommandSpec& spec) const { return sync_[index_of(spec)]; }
  AsyncBody async_body(const CommandSpec& spec) const { return async_[index_of(spec)]; }
  bool linked(const CommandSpec& spec) const {
    return sync_body(spec) != nullptr || async_body(spec) != nullptr;
  }

 private:
  std::array<SyncBody, kCommandCount> sync_{};
  std::array<AsyncBody, kCommandCount> async_{};
};

// The groups of bodies, one file each.
void link_inline_commands(Bodies& bodies);
void link_settings_commands(Bodies& bodies);
void link_account_commands(Bodies& bodies);
void link_update_and_telemetry_commands(Bodies& bodies);
void link_storage_and_integration_commands(Bodies& bodies);
void link_recording_file_commands(Bodies& bodies);
void link_transcription_commands(Bodies& bodies);
void link_realtime_commands(Bodies& bodies);
void link_transcript_commands(Bodies& bodies);
void link_audio_commands(Bodies& bodies);
void link_recording_commands(Bodies& bodies);
void link_browser_commands(Bodies& bodies);
void link_voice_model_commands(Bodies& bodies);
void link_speaker_commands(Bodies& bodies);
void link_voice_commands(Bodies& bodies);
void link_voice_capture_commands(Bodies& bodies);
void link_context_commands(Bodies& bodies);

// Every body of this build, linked on first use.
const Bodies& linked_bodies();

// dispatch_command over the given bodies (tests and benchmarks link their own).
bool dispatch_with(const Bodies& bodies, const Shared& shared, std::string_view name,
                   std::string_view body, Reply reply);

// Answers for bodies: null, and a record in its compact form.
inline Answer null_answer() {
  return Answer{200, false, "null"};
}
template <class T>
Answer record_answer(const T& record) {
  return Answer{200, false, zc_core::json::to_compact(record)};
}

}  // namespace harkwell_desktop::main
