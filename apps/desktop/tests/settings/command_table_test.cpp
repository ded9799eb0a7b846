// The command table against the page's contract, written out here independently: every name, its
// keys with their types and optional marks in decoding order, its kind and its binary answer.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "harkwell_desktop/main/command_table.hpp"

namespace harkwell_desktop::main {
namespace {

// One command as the page sees it, kept as plain text so that a table row can be turned into the
// same words and compared as a whole. The args string therefore has to match to the character: one
// blank between entries, none at the ends, and an empty string for a command without arguments.
struct ContractRow {
  const char* name;
  const char* kind;  // "sync", "async" or "blocking" (async, blocking)
  const char* args;  // "key:type" or "key?:type", blank-separated, in decoding order
};

// Rows are looked up by name, so their order is free, but the order of the keys within args is
// checked. Where args is split over two literals the compiler joins them, so the first part must
// end in a blank, as in start_app_session before contextProjectId. A name must not be repeated
// here: the row count would still match while some table row went unchecked.
const ContractRow kContract[] = {
    {"status", "sync", ""},
    {"list_apps", "sync", ""},
    {"list_microphones", "sync", ""},
    {"app_icon", "blocking", "bundlePath:text"},
    {"list_sessions", "sync", ""},
    {"start_app_session", "async",
     "appId:text mode:text force?:bool waitForAudio?:bool mutePlayback?:bool format?:record "
     "contextProjectId?:text"},
    {"start_mic_session", "async", "deviceId:text mode:text format?:record contextProjectId?:text"},
    {"stop_session", "sync", "id:text"},
    {"cancel_session", "sync", "id:text"},
    {"pause_session", "sync", "id:text paused:bool"},
    {"set_session_muted", "sync", "id:text muted:bool"},
    {"set_mode", "sync", "id:text mode:text"},
    {"rename_session", "sync", "id:text name?:text"},
    {"delete_session", "blocking", "id:text"},
    {"add_marker", "sync", "id:text"},
    {"recording_markers", "sync", "id:text"},
    {"load_evidence_audio", "blocking", "id:text eventId:text"},
    {"list_browser_sources", "sync", ""},
    {"list_browser_profiles", "blocking", ""},
    {"open_browser_source", "blocking",
     "sourceId:text mode:text mutePlayback:bool contextProjectId?:text"},
    {"transcript", "blocking", "id:text"},
    {"insights", "blocking", "id:text"},
    {"report", "blocking", "id:text"},
    {"missed", "async", "id:text minutes:i64"},
    {"recording_preview", "sync", "id:text"},
    {"generate_recording_transcript", "async", "id:text"},
    {"generate_recording_summary", "async", "id:text"},
    {"copy_recording_text", "sync", "id:text part:record"},
    {"load_recording_audio", "blocking", "id:text"},
    {"load_paused_audio", "async", "id:text"},
    {"export", "blocking", "id:text format:text name?:text title?:text"},
    {"export_audio", "blocking", "id:text name?:text title?:text"},
    {"export_recording_selection", "blocking",
     "id:text startMs:i64 endMs:i64 name?:text title?:text"},
    {"export_recording_text", "blocking", "id:text part:record format:text name?:text title?:text"},
    {"local_asr_status", "sync", ""},
    {"set_local_asr", "async", "online:bool enabled:bool model:record retry:bool"},
    {"retry_asr", "async", "id:text"},
    {"transcribe_with_asr", "blocking", "id:text"},
    {"start_realtime", "async", "primary:text secondary:text channel:channel"},
    {"ask_realtime", "sync", "id:text question:text"},
    {"stop_realtime", "sync", "id:text"},
    {"session_speakers", "sync", "id:text"},
    {"name_speaker", "blocking", "id:text idx:i64 name?:text"},
    {"edit_live_speaker", "blocking", "id:text idx:i64 name:text"},
    {"set_speaker_override", "blocking", "id:text startMs:i64 endMs:i64 voiceId?:text"},
    {"voices", "sync", ""},
    {"rename_voice", "blocking", "id:text name:text"},
    {"delete_voice", "blocking", "id:text"},
    {"merge_voices", "blocking", "keep:text absorbed:text"},
    {"set_voiceprints", "sync", "enabled:bool"},
    {"voiceprint_options", "sync", ""},
    {"set_voiceprint_options", "sync", "autoCreate?:bool afterOnly?:bool"},
    {"enroll_voice_file", "blocking", "name?:text profileId?:text replace:bool title?:text"},
    {"enroll_voice_wav", "blocking", "bytes:bytes name?:text profileId?:text replace:bool"},
    {"enroll_voice_speaker", "blocking", "id:text idx:i64 name?:text profileId?:text replace:bool"},
    {"capture_voice_sample", "async", "deviceId:text seconds:u32"},
    {"voice_capture_status", "sync", ""},
    {"cancel_voice_capture", "sync", ""},
    {"voice_sample_audio", "async", "id:text"},
    {"recording_has_voice_samples", "sync", "id:text"},
    {"voice_model_status", "sync", ""},
    {"prepare_voice_model", "sync", ""},
    {"pending_voice_model_update", "sync", ""},
    {"check_voice_model_update", "async", ""},
    {"apply_voice_model_update", "blocking", ""},
    {"context_projects", "sync", ""},
    {"save_context_project", "blocking", "input:json"},
    {"delete_context_project", "sync", "id:text"},
    {"choose_context_sources", "blocking", "folder:bool title?:text"},
    {"preview_context_document", "blocking", "projectId:text documentId:text"},
    {"recording_context", "sync", "id:text"},
    {"set_recording_context", "async", "id:text edit:json"},
    {"context_summary_provider", "sync", ""},
    {"preview_recording_document", "blocking", "id:text revision:i64 documentId:text"},
    {"diagnostics_settings", "sync", ""},
    {"set_diagnostics_settings", "sync", "enabled:bool"},
    {"open_logs_folder", "sync", ""},
    {"auto_stop_settings", "sync", ""},
    {"save_auto_stop", "sync", "id?:text silenceMinutes:u32 maxMinutes:u32"},
    {"live_summary_settings", "sync", ""},
    {"save_live_summary_settings", "sync", "profile:record"},
    {"realtime_settings", "sync", ""},
    {"save_realtime_settings", "sync", "model:text apiKey?:text"},
    {"ai_settings", "sync", ""},
    {"save_ai_settings", "sync", "settings:record"},
    {"test_llm_settings", "async", "llm:record"},
    {"save_service_settings", "sync", "env:text localUrl:text token?:text"},
    {"set_output_lang", "sync", "lang:text"},
    {"browser_settings", "sync", ""},
    {"save_browser_settings", "sync", "extensionIds:texts"},
    {"mcp_settings", "blocking", ""},
    {"save_mcp_settings", "blocking", "enabled:bool excludedProjectIds:texts"},
    {"mcp_install_client", "blocking", "clientId:text"},
    {"mcp_uninstall_client", "blocking", "clientId:text"},
    {"recording_storage", "blocking", ""},
    {"open_recording_folder", "blocking", ""},
    {"reset_recording_folder", "blocking", ""},
    {"choose_recording_folder", "blocking", "title?:text"},
    {"bridge_state", "sync", ""},
    {"bridge_install_driver", "blocking", ""},
    {"bridge_uninstall_driver", "blocking", ""},
    {"bridge_open_app", "sync", "appId:text bundlePath?:text"},
    {"bridge_pick_app", "blocking", "title?:text"},
    {"bridge_save_routes", "blocking", "routes:records"},
    {"track_event", "sync", "event:text properties?:json"},
    {"report_ui_error", "sync", "kind:text detail?:text"},
    {"check_app_update", "async", ""},
    {"install_app_update", "async", ""},
    {"app_update_status", "sync", ""},
    {"account_configuration", "sync", ""},
    {"account_status", "async", "refresh:bool"},
    {"account_sign_out", "async", ""},
    {"account_cancel_sign_in", "sync", ""},
    {"account_sign_in_with_browser", "async", ""},
    {"account_sign_in_with_apple", "async", ""},
    {"account_send_code", "async", "email:text"},
    {"account_verify_code", "async", "email:text code:text"},
};

// Commands whose successful answer is raw bytes instead of JSON. The set is consulted for every
// contract row, so a command that is absent here must have its binary flag off, and one listed
// here must have it on.
const std::set<std::string> kBinary = {
    "app_icon",          "load_evidence_audio",  "load_recording_audio",
    "load_paused_audio", "capture_voice_sample", "voice_sample_audio"};

// Several types share one word: the six record types all give "record", so this comparison shows
// that a key takes a record but not which one. bridge_routes gives "records", a list, and differs
// from them by one letter.
std::string type_word(ArgType type) {
  // There is no default case, so compilers that check switches over enums can warn when a new
  // ArgType is not given a word. A value that gets past the switch yields "?", which equals no
  // type in the contract and makes that row fail.
  switch (type) {
    case ArgType::text:
      return "text";
    case ArgType::flag:
      return "bool";
    case ArgType::i64:
      return "i64";
    case ArgType::u32:
      return "u32";
    case ArgType::bytes:
      return "bytes";
    case ArgType::text_list:
      return "texts";
    case ArgType::json:
      return "json";
    case ArgType::channel:
      return "channel";
    case ArgType::bridge_routes:
      return "records";
    case ArgType::format:
    case ArgType::local_model:
    case ArgType::live_summary:
    case ArgType::ai_input:
    case ArgType::llm_input:
    case ArgType::text_part:
      return "record";
  }
  return "?";
}

// async_blocking is shortened to "blocking" in the contract. As with type_word, an unknown value
// becomes "?" and cannot match a row.
std::string kind_word(Kind kind) {
  switch (kind) {
    case Kind::sync:
      return "sync";
    case Kind::async:
      return "async";
    case Kind::async_blocking:
      return "blocking";
  }
  return "?";
}

// Rebuilds the contract's notation from a table row, in the order in which the row holds its
// arguments. For rename_session, a required text id and an optional text name become "id:text
// name?:text". A row without arguments leaves the stream untouched and gives the empty string.
std::string args_of(const CommandSpec& spec) {
  std::ostringstream out;
  for (const ArgSpec& a : spec.args()) {
    // The write position is still 0 before the first argument, so the blank goes between entries
    // and not in front of them.
    if (out.tellp() > 0) out << ' ';
    out << a.key << (a.optional ? "?" : "") << ':' << type_word(a.type);
  }
  return out.str();
}

TEST(CommandTable, HoldsExactlyTheContractsRows) {
  const auto table = command_table();
  // With equal sizes, no name twice in the table and every contract row found below, the two sides
  // hold the same commands. Any one of these checks alone would miss something: an extra table
  // row, for instance, is noticed by the size and not by the lookups.
  ASSERT_EQ(std::size(kContract), table.size());
  std::set<std::string> names;
  for (const CommandSpec& spec : table) names.insert(std::string(spec.name));
  EXPECT_EQ(names.size(), table.size()) << "a name appears twice";

  for (const ContractRow& row : kContract) {
    SCOPED_TRACE(row.name);
    const CommandSpec* spec = find_command(row.name);
    // The pointer is dereferenced right after this, so a missing row has to end the test here.
    // That also leaves the remaining contract rows unchecked in that run.
    ASSERT_NE(spec, nullptr);
    // Guards against a lookup that settles for a similar name: a returned row must be the one
    // asked for, not merely some row.
    EXPECT_EQ(spec->name, row.name);
    EXPECT_EQ(kind_word(spec->kind), row.kind);
    // A single string comparison covers key names, types, optional marks and order. Swapping email
    // and code in account_verify_code, for example, would fail here although the keys themselves
    // are the same.
    EXPECT_EQ(args_of(*spec), row.args);
    EXPECT_EQ(spec->binary, kBinary.count(row.name) == 1);
  }
}

TEST(CommandTable, MatchesWholeNamesExactly) {
  // Near misses of real names: case, blanks, prefixes, extensions, one byte changed at either end
  // and inside a word boundary of the comparison.
  for (const char* name :
       {"Status", "status ", " status", "statu", "statuss", "STATUS", "list_app", "list_appz",
        "account_sign_in_with_browseR", "xccount_sign_in_with_browser",
        "account_sign_in_with_browse", "account_sign_in_with_browser_", "",
        "generate_recording_transcripts", "export_recording_selectiom"}) {
    // The quotes around the name make leading and trailing blanks, and the empty name, visible in
    // a failure message.
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
  // The length is given explicitly because a view made from the literal alone would stop at the
  // zero byte and hold "status", which is a real name. With 7 bytes the zero counts as part of the
  // name, so the lookup must fail.
  EXPECT_EQ(find_command(std::string_view("status\0", 7)), nullptr);
  // Far longer than the names in the contract, so a lookup that goes by length has to cope with
  // one for which there are no rows.
  EXPECT_EQ(find_command(std::string(200, 'a')), nullptr);
  // Every name finds its own row, also when it is not the first of its length.
  for (const CommandSpec& spec : command_table()) {
    const std::string copy(spec.name);  // another address: compared by content
    EXPECT_EQ(find_command(copy), &spec) << spec.name;
  }
}

}  // namespace
}  // namespace harkwell_desktop::main
