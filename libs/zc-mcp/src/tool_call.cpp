/*
 * Runs one named tool call and packs the answer as a result object with one text item and an
 * isError flag. handle_tool_call reads the name and arguments, checks access, opens the store and
 * dispatches by name. A tool returns either JSON, which is sent as indented text, or a Refusal,
 * which is sent as an error result. A missing tool name and an unknown tool throw an RpcError
 * instead. When open_store yields nothing, fixed answers take the place of the tools.
 */
#include "zc_mcp/tool_call.hpp"

#include "zc_mcp/access.hpp"
#include "zc_mcp/recording_tools.hpp"
#include "zc_mcp/transcript_tools.hpp"
#include "zc_mcp/unicode.hpp"

namespace zc_mcp {

namespace {

Json tool_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})},
              {"isError", is_error}};
}

// A required text argument as the fixed answers read it: present when it is a string that is not
// blank; the value itself is returned untrimmed.
std::optional<std::string> raw_required(const Json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (trim_ws(text).empty()) return std::nullopt;
  return text;
}

// What each tool answers while zc.db does not exist yet (the desktop has never run).
Json answer_without_store(const std::string& name, const Json& args) {
  // The names tested here repeat those in handle_tool_call; a tool added only there would be
  // reported as unknown for as long as there is no store.
  if (name == "list_recordings") return tool_ok(Json{{"recordings", Json::array()}, {"total", 0}});
  if (name == "search_transcripts") {
    const auto query = raw_required(args, "query");
    if (!query) throw RpcError(kInvalidParams, "Missing required argument: query");
    // The same check as in the real search, so an overlong query fails alike with and without a
    // store.
    check_query_length(*query);
    return tool_ok(Json{{"insight_hits", Json::array()},
                        {"query", *query},
                        {"report_hits", Json::array()},
                        {"transcript_hits", Json::array()}});
  }
  if (name == "get_recording_summary" || name == "get_transcript") {
    const auto id = raw_required(args, "session_id");
    if (!id) throw RpcError(kInvalidParams, "Missing required argument: session_id");
    return tool_err("Recording not found: " + *id);
  }
  if (name == "list_speakers") return tool_ok(Json{{"speakers", Json::array()}});
  if (name == "list_context_projects") return tool_ok(Json{{"projects", Json::array()}});
  throw RpcError(kInvalidParams, "Unknown tool: " + name);
}

Json wrap(ToolOutcome outcome) {
  if (auto* refusal = std::get_if<Refusal>(&outcome)) return tool_err(refusal->message);
  return tool_ok(std::get<Json>(outcome));
}

}  // namespace

std::string pretty(const Json& value) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw. The false keeps non-ASCII text as it is instead of escaping it.
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json tool_ok(const Json& value) {
  std::string text;
  try {
    text = pretty(value);
  } catch (const std::bad_alloc&) {
    // Rethrown as it is, so that running out of memory is not reported as a serialization failure.
    throw;
  } catch (const std::exception& e) {
    throw RpcError(kInternalError, std::string("Serialization failed: ") + e.what());
  }
  return tool_result(std::move(text), false);
}

Json tool_err(std::string_view message) {
  return tool_result(std::string(message), true);
}

Json handle_tool_call(const Json& params, const std::filesystem::path& data_dir) {
  const Json* name_value = nullptr;
  if (params.is_object()) {
    const auto it = params.find("name");
    if (it != params.end() && it->is_string()) name_value = &*it;
  }
  if (!name_value) throw RpcError(kInvalidParams, "Missing tool name");
  const std::string& name = name_value->get_ref<const std::string&>();
  // A call without arguments gets an empty object. Whatever type the client sends is passed on, so
  // code that reads args must cope with a non-object, as raw_required does.
  Json args = Json::object();
  if (const auto it = params.find("arguments"); it != params.end()) args = *it;

  const McpAccess access = load_mcp_config(data_dir);
  // Refused access is an error result here, not an RpcError as it is for resource reads. It comes
  // before the name is compared, so an unknown tool gets this answer too.
  if (!access.allowed()) return tool_err(access.refusal());
  const ExcludedSet excluded = excluded_set(access);

  const auto store = open_store(data_dir);
  if (!store) return answer_without_store(name, args);
  if (name == "list_recordings") return wrap(call_list_recordings(*store, excluded, args));
  if (name == "search_transcripts") return wrap(call_search_transcripts(*store, excluded, args));
  if (name == "get_recording_summary")
    return wrap(call_get_recording_summary(*store, excluded, args));
  if (name == "get_transcript") return wrap(call_get_transcript(*store, excluded, args));
  if (name == "list_speakers") return wrap(call_list_speakers(*store));
  if (name == "list_context_projects") return wrap(call_list_context_projects(*store, excluded));
  throw RpcError(kInvalidParams, "Unknown tool: " + name);
}

}  // namespace zc_mcp
