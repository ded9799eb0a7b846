// The command table and the name lookup. The lookup looks only at the rows whose name has the
// requested length and compares those in whole machine words, so a dispatch costs a few
// comparisons and never allocates.
#include "harkwell_desktop/main/command_table.hpp"

#include <cstring>
#include <initializer_list>

namespace harkwell_desktop::main {

namespace {

using enum ArgType;
using enum Kind;

// req and opt build the same record and differ only in the last field, false here and true in opt.
// The key must point at text that outlives the table, which the string literals in the rows do.
constexpr ArgSpec req(std::string_view key, ArgType type) {
  return {key, type, false};
}
constexpr ArgSpec opt(std::string_view key, ArgType type) {
  return {key, type, true};
}

// Builds one row at compile time. The arguments are copied out of the initializer list in the
// order written, and arg_count tells how many slots of the fixed arg_list are in use. Because
// kTable is constexpr, a row with more arguments than arg_list holds stops the build instead of
// writing past the end.
constexpr CommandSpec row(std::string_view name, Kind kind,
                          std::initializer_list<ArgSpec> args = {}, bool binary = false) {
  CommandSpec spec{name, kind, binary, {}, 0};
  for (const ArgSpec& a : args) spec.arg_list[spec.arg_count++] = a;
  return spec;
}
// A row with the binary flag set. Its argument list has no default, so even a command without
// arguments would have to pass an empty one.
constexpr CommandSpec bin(std::string_view name, Kind kind, std::initializer_list<ArgSpec> args) {
  return row(name, kind, args, true);
}

// The rows may stand in whatever order reads best, since the lookup works through the index built
// from them below. kCommandCount has to follow every added or removed row; one row too many does
// not compile. Names are matched byte for byte, so the spelling and case here are what the caller
// must send.
constexpr std::array<CommandSpec, kCommandCount> kTable{{
    // Status, recording control and sources of recordings.
    row("status", sync),
    row("list_apps", sync),
    row("list_microphones", sync),
    bin("app_icon", async_blocking, {req("bundlePath", text)}),
    row("list_sessions", sync),
    row("start_app_session", async,
        {req("appId", text), req("mode", text), opt("force", flag), opt("waitForAudio", flag),
         opt("mutePlayback", flag), opt("format", format), opt("contextProjectId", text)}),
    row("start_mic_session", async,
        {req("deviceId", text), req("mode", text), opt("format", format),
         opt("contextProjectId", text)}),
    row("stop_session", sync, {req("id", text)}),
    row("cancel_session", sync, {req("id", text)}),
    row("pause_session", sync, {req("id", text), req("paused", flag)}),
    row("set_session_muted", sync, {req("id", text), req("muted", flag)}),
    row("set_mode", sync, {req("id", text), req("mode", text)}),
    row("rename_session", sync, {req("id", text), opt("name", text)}),
    row("delete_session", async_blocking, {req("id", text)}),
    row("add_marker", sync, {req("id", text)}),
    row("recording_markers", sync, {req("id", text)}),
    bin("load_evidence_audio", async_blocking, {req("id", text), req("eventId", text)}),
    // Browser sources.
    row("list_browser_sources", sync),
    row("list_browser_profiles", async_blocking),
    row("open_browser_source", async_blocking,
        {req("sourceId", text), req("mode", text), req("mutePlayback", flag),
         opt("contextProjectId", text)}),
    // Transcripts, insights, reports and audio.
    row("transcript", async_blocking, {req("id", text)}),
    row("insights", async_blocking, {req("id", text)}),
    row("report", async_blocking, {req("id", text)}),
    row("missed", async, {req("id", text), req("minutes", i64)}),
    row("recording_preview", sync, {req("id", text)}),
    row("generate_recording_transcript", async, {req("id", text)}),
    row("generate_recording_summary", async, {req("id", text)}),
    row("copy_recording_text", sync, {req("id", text), req("part", text_part)}),
    bin("load_recording_audio", async_blocking, {req("id", text)}),
    bin("load_paused_audio", async, {req("id", text)}),
    row("export", async_blocking,
        {req("id", text), req("format", text), opt("name", text), opt("title", text)}),
    row("export_audio", async_blocking, {req("id", text), opt("name", text), opt("title", text)}),
    row("export_recording_selection", async_blocking,
        {req("id", text), req("startMs", i64), req("endMs", i64), opt("name", text),
         opt("title", text)}),
    row("export_recording_text", async_blocking,
        {req("id", text), req("part", text_part), req("format", text), opt("name", text),
         opt("title", text)}),
    // Transcription and the live voice assistant.
    row("local_asr_status", sync),
    row("set_local_asr", async,
        {req("online", flag), req("enabled", flag), req("model", local_model), req("retry", flag)}),
    row("retry_asr", async, {req("id", text)}),
    row("transcribe_with_asr", async_blocking, {req("id", text)}),
    row("start_realtime", async,
        {req("primary", text), req("secondary", text), req("channel", channel)}),
    row("ask_realtime", sync, {req("id", text), req("question", text)}),
    row("stop_realtime", sync, {req("id", text)}),
    // Speakers.
    row("session_speakers", sync, {req("id", text)}),
    row("name_speaker", async_blocking, {req("id", text), req("idx", i64), opt("name", text)}),
    row("edit_live_speaker", async_blocking, {req("id", text), req("idx", i64), req("name", text)}),
    row("set_speaker_override", async_blocking,
        {req("id", text), req("startMs", i64), req("endMs", i64), opt("voiceId", text)}),
    // Voice library and enrolment.
    row("voices", sync),
    row("rename_voice", async_blocking, {req("id", text), req("name", text)}),
    row("delete_voice", async_blocking, {req("id", text)}),
    row("merge_voices", async_blocking, {req("keep", text), req("absorbed", text)}),
    row("set_voiceprints", sync, {req("enabled", flag)}),
    row("voiceprint_options", sync),
    row("set_voiceprint_options", sync, {opt("autoCreate", flag), opt("afterOnly", flag)}),
    row("enroll_voice_file", async_blocking,
        {opt("name", text), opt("profileId", text), req("replace", flag), opt("title", text)}),
    row("enroll_voice_wav", async_blocking,
        {req("bytes", bytes), opt("name", text), opt("profileId", text), req("replace", flag)}),
    row("enroll_voice_speaker", async_blocking,
        {req("id", text), req("idx", i64), opt("name", text), opt("profileId", text),
         req("replace", flag)}),
    bin("capture_voice_sample", async, {req("deviceId", text), req("seconds", u32)}),
    row("voice_capture_status", sync),
    row("cancel_voice_capture", sync),
    bin("voice_sample_audio", async, {req("id", text)}),
    row("recording_has_voice_samples", sync, {req("id", text)}),
    // Speaker model.
    row("voice_model_status", sync),
    row("prepare_voice_model", sync),
    row("pending_voice_model_update", sync),
    row("check_voice_model_update", async),
    row("apply_voice_model_update", async_blocking),
    // Context projects.
    row("context_projects", sync),
    row("save_context_project", async_blocking, {req("input", json)}),
    row("delete_context_project", sync, {req("id", text)}),
    row("choose_context_sources", async_blocking, {req("folder", flag), opt("title", text)}),
    row("preview_context_document", async_blocking,
        {req("projectId", text), req("documentId", text)}),
    row("recording_context", sync, {req("id", text)}),
    row("set_recording_context", async, {req("id", text), req("edit", json)}),
    row("context_summary_provider", sync),
    row("preview_recording_document", async_blocking,
        {req("id", text), req("revision", i64), req("documentId", text)}),
    // Settings, integrations and the audio bridge.
    row("diagnostics_settings", sync),
    row("set_diagnostics_settings", sync, {req("enabled", flag)}),
    row("open_logs_folder", sync),
    row("auto_stop_settings", sync),
    row("save_auto_stop", sync,
        {opt("id", text), req("silenceMinutes", u32), req("maxMinutes", u32)}),
    row("live_summary_settings", sync),
    row("save_live_summary_settings", sync, {req("profile", live_summary)}),
    row("realtime_settings", sync),
    row("save_realtime_settings", sync, {req("model", text), opt("apiKey", text)}),
    row("ai_settings", sync),
    row("save_ai_settings", sync, {req("settings", ai_input)}),
    row("test_llm_settings", async, {req("llm", llm_input)}),
    row("save_service_settings", sync,
        {req("env", text), req("localUrl", text), opt("token", text)}),
    row("set_output_lang", sync, {req("lang", text)}),
    row("browser_settings", sync),
    row("save_browser_settings", sync, {req("extensionIds", text_list)}),
    row("mcp_settings", async_blocking),
    row("save_mcp_settings", async_blocking,
        {req("enabled", flag), req("excludedProjectIds", text_list)}),
    row("mcp_install_client", async_blocking, {req("clientId", text)}),
    row("mcp_uninstall_client", async_blocking, {req("clientId", text)}),
    row("recording_storage", async_blocking),
    row("open_recording_folder", async_blocking),
    row("reset_recording_folder", async_blocking),
    row("choose_recording_folder", async_blocking, {opt("title", text)}),
    row("bridge_state", sync),
    row("bridge_install_driver", async_blocking),
    row("bridge_uninstall_driver", async_blocking),
    row("bridge_open_app", sync, {req("appId", text), opt("bundlePath", text)}),
    row("bridge_pick_app", async_blocking, {opt("title", text)}),
    row("bridge_save_routes", async_blocking, {req("routes", bridge_routes)}),
    // Analytics, error reports, updates and account.
    row("track_event", sync, {req("event", text), opt("properties", json)}),
    row("report_ui_error", sync, {req("kind", text), opt("detail", text)}),
    row("check_app_update", async),
    row("install_app_update", async),
    row("app_update_status", sync),
    row("account_configuration", sync),
    row("account_status", async, {req("refresh", flag)}),
    row("account_sign_out", async),
    row("account_cancel_sign_in", sync),
    row("account_sign_in_with_browser", async),
    row("account_sign_in_with_apple", async),
    row("account_send_code", async, {req("email", text)}),
    row("account_verify_code", async, {req("email", text), req("code", text)}),
}};

// Names are at most this long; a longer request cannot match.
constexpr std::size_t kMaxNameLength = 32;

// The rows ordered by name length, and where each length starts in that order.
struct LengthIndex {
  // Positions in kTable, grouped by name length and in table order within a group. One byte per
  // position limits how large the table can grow.
  std::array<std::uint8_t, kCommandCount> rows{};
  // Entry len is where the group of that length begins in rows, and entry len + 1 is where it
  // ends. The size covers the lengths 0 to 32 plus one closing entry, so the end of the longest
  // group can be read without a special case.
  std::array<std::uint8_t, kMaxNameLength + 2> start{};
};

// Walks the whole table once for each length and appends the rows that fit, which is affordable
// because it runs in the compiler. For instance, five names have six letters (status, report,
// missed, export, voices) and none is shorter, so start[6] is 0, start[7] is 5, and rows begins
// with 0, 22, 23, 30.
constexpr LengthIndex make_index() {
  LengthIndex index;
  std::size_t n = 0;
  for (std::size_t len = 0; len <= kMaxNameLength; ++len) {
    // Written before the rows of this length are added, so a length no name has gets the same
    // start as the next one and its group is empty.
    index.start[len] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < kTable.size(); ++i)
      if (kTable[i].name.size() == len) index.rows[n++] = static_cast<std::uint8_t>(i);
  }
  // Closes the group of 32-character names, which the loop leaves without an end.
  index.start[kMaxNameLength + 1] = static_cast<std::uint8_t>(n);
  return index;
}

// Computed at compile time, so it is ready before any other static object in the program could ask
// for a command.
constexpr LengthIndex kByLength = make_index();
// A name longer than the limit is not visited by the loop and leaves the total short, which fails
// here. The same check guards the one-byte counters: with 256 rows the total would wrap to 0 and
// no longer equal kCommandCount.
static_assert(kByLength.start[kMaxNameLength + 1] == kCommandCount,
              "every command name fits kMaxNameLength");

// Both pointers must have sizeof(Word) readable bytes. The copy through memcpy is needed because a
// name can start at any address, and reading it through a Word pointer would break the alignment
// and aliasing rules. Byte order does not matter, as the words are only tested for equality.
template <class Word>
bool same_word(const char* a, const char* b) {
  Word x;
  Word y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}

// Equal bytes of two strings of length n, compared 8, 4, 2 and 1 bytes at a time.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  // Leaves 0 to 7 bytes. A length of 15 is compared as 8, 4, 2 and 1 bytes, and one of 20 as 8, 8
  // and 4.
  for (; n >= 8; n -= 8, a += 8, b += 8)
    if (!same_word<std::uint64_t>(a, b)) return false;
  // A single test is enough from here on: with at most 7 bytes left, four fit once, then two fit
  // once.
  if (n >= 4) {
    if (!same_word<std::uint32_t>(a, b)) return false;
    n -= 4, a += 4, b += 4;
  }
  // At most 3 bytes remain before this step and at most 1 after it.
  if (n >= 2) {
    if (!same_word<std::uint16_t>(a, b)) return false;
    n -= 2, a += 2, b += 2;
  }
  // The length is tested first, so nothing is read past the end when no byte remains.
  return n == 0 || *a == *b;
}

}  // namespace

// The span refers to the static table itself, so it stays valid for the life of the process, and
// its fixed extent carries the row count in the type.
std::span<const CommandSpec, kCommandCount> command_table() {
  return kTable;
}

// Gives a pointer into the static table, which the caller must not free and may keep, or null when
// no row has exactly this name.
const CommandSpec* find_command(std::string_view name) {
  // Has to come before the index is read: a name of 33 characters would ask for start[34], one
  // past the last entry.
  if (name.size() > kMaxNameLength) return nullptr;
  // An empty name needs no test of its own. Its group runs from start[0] to start[1], both 0, so
  // the loop does not run and the answer is null.
  const std::size_t first = kByLength.start[name.size()];
  const std::size_t last = kByLength.start[name.size() + 1];
  for (std::size_t k = first; k < last; ++k) {
    const CommandSpec& spec = kTable[kByLength.rows[k]];
    // Rows in this group have the requested length by construction, which is what lets same_bytes
    // read name.size() bytes from both sides without checking the length again.
    if (same_bytes(spec.name.data(), name.data(), name.size())) return &spec;
  }
  return nullptr;
}

}  // namespace harkwell_desktop::main
