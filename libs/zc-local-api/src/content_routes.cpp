// The recording content routes.
#include "zc_local_api/content_routes.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/query.hpp"
#include "zc_local_api/request_readers.hpp"
#include "zc_local_api/session_routes.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

constexpr std::int64_t kDefaultMissedMinutes = 5;
constexpr std::int64_t kMaxMissedMinutes = 120;
// Passed to the store with each search; SearchQ has no field for it, so a client cannot ask for
// more.
constexpr std::int64_t kSearchLimit = 200;

// A plain read of one recording, answered with the compact form of what `read` returns.
template <class Read>
boost::asio::awaitable<Response> read_route(ApiRequest& request, Read read) {
  // The job holds its own copies of the engine handle and the id, so it does not touch the request
  // while it runs. The JSON text is also built inside the job, which keeps that work off the
  // coroutine's thread.
  auto engine = request.state.engine;
  auto job = [engine, id = path_text(request, 0), read] { return sorted_compact(read(*engine, id)); };
  co_return json_answer(co_await zc_runtime::blocking(std::move(job)));
}

// An absent value becomes null, so its key stays in the object. The writer is picked at compile
// time from the value's type.
template <class T>
void append_optional(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    zc_core::json::append_string(out, *value);
  } else {
    zc_core::json::append_int(out, *value);
  }
}

// The transcript is the largest answer (a three-hour one holds 6,000 events): it is written
// straight in ascending key order, the text the value form prints, without building that value.
std::string sorted_transcript(const std::vector<zc_core::TranscriptEvent>& events) {
  using zc_core::json::append_int;
  std::string out;
  // A capacity estimate: 2 for the brackets, then 240 per event for keys and short fields plus its
  // text. Two events with 100-byte texts reserve 2 + 340 + 340 = 682 bytes. Escapes or long ids
  // may exceed it, and the string then simply grows.
  std::size_t size = 2;
  for (const auto& e : events) size += 240 + e.text.size();
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // The separating comma belongs to the start of each event but the first, so none trails. Keys
    // are ordered by hand (end_ms before engine, since d sorts before g); a new field has to be
    // inserted at its sorted place.
    out += i == 0 ? R"({"end_ms":)" : R"(,{"end_ms":)";
    append_int(out, e.end_ms);
    out += R"(,"engine":)";
    zc_core::json::append_string(out, e.engine);
    out += R"(,"id":)";
    zc_core::json::append_string(out, e.id);
    out += R"(,"lang":)";
    append_optional(out, e.lang);
    out += R"(,"media_start_ms":)";
    append_optional(out, e.media_start_ms);
    out += R"(,"revision":)";
    append_int(out, e.revision);
    out += R"(,"session_id":)";
    zc_core::json::append_string(out, e.session_id);
    // Without a speaker the key is left out altogether, unlike lang, media_start_ms and
    // supersedes, which are written as null.
    if (e.speaker) {
      out += R"(,"speaker":)";
      append_int(out, *e.speaker);
    }
    out += R"(,"start_ms":)";
    append_int(out, e.start_ms);
    out += R"(,"state":)";
    zc_core::json::append_string(out, e.state);
    out += R"(,"supersedes":)";
    append_optional(out, e.supersedes);
    out += R"(,"text":)";
    zc_core::json::append_string(out, e.text);
    out += '}';
  }
  out += ']';
  return out;
}

// Does not go through read_route, because that would pass the events to sorted_compact; here the
// job returns text already written by sorted_transcript.
boost::asio::awaitable<Response> transcript_steps(ApiRequest& request) {
  auto engine = request.state.engine;
  auto job = [engine, id = path_text(request, 0)] {
    return sorted_transcript(engine->transcript(id));
  };
  co_return json_answer(co_await zc_runtime::blocking(std::move(job)));
}

boost::asio::awaitable<Response> insights_steps(ApiRequest& request) {
  auto read = [](zc_engine::Engine& e, const std::string& id) { return e.insights(id); };
  co_return co_await read_route(request, read);
}

boost::asio::awaitable<Response> report_steps(ApiRequest& request) {
  auto read = [](zc_engine::Engine& e, const std::string& id) { return e.store()->report(id); };
  co_return co_await read_route(request, read);
}

boost::asio::awaitable<Response> markers_steps(ApiRequest& request) {
  auto read = [](zc_engine::Engine& e, const std::string& id) { return e.store()->markers(id); };
  co_return co_await read_route(request, read);
}

boost::asio::awaitable<Response> add_marker_steps(ApiRequest& request) {
  const std::string id = path_text(request, 0);
  // The body is optional: without a Content-Type it is not read at all.
  MarkerBody body;
  if (request.http.header("Content-Type") != nullptr) body = co_await json_body<MarkerBody>(request);
  auto engine = request.state.engine;
  auto add = [engine, id, label = body.label] {
    (void)stored_session(*engine, id);
    return engine->add_marker(id, label).id;
  };
  const std::string marker = co_await zc_runtime::blocking(std::move(add));
  co_return json_answer(200, nlohmann::json{{"id", marker}});
}

boost::asio::awaitable<Response> export_steps(ApiRequest& request) {
  const std::string id = path_text(request, 0);
  // Settled before the job starts, so an unknown format is refused without any lookup of the
  // session.
  const auto format = export_format(ExportQ::read(request.http.query()).format);
  auto engine = request.state.engine;
  auto make = [engine, id, index = format.index] {
    const auto row = stored_session(*engine, id);
    // The id of the stored row, not the one from the path, goes to the engine and later into the
    // download name.
    return std::pair{row.id, engine->export_recording(row.id, index)};
  };
  auto [stored_id, file] = co_await zc_runtime::blocking(std::move(make));
  // The media type comes from the engine and the extension from export_format, so both must
  // understand the index as the same format.
  auto answer = Response::text(200, std::move(file.content_type), std::move(file.bytes));
  answer.headers.add("Content-Disposition", attachment(stored_id, format.extension));
  co_return answer;
}

boost::asio::awaitable<Response> audio_steps(ApiRequest& request) {
  const std::string id = path_text(request, 0);
  auto engine = request.state.engine;
  auto make = [engine, id] {
    const auto row = stored_session(*engine, id);
    const auto wav = engine->audio_wav(row.id);
    // The answer's body is a string, so the audio bytes are copied into one; doing it here keeps
    // the copy of a long recording in the blocking job.
    return std::pair{row.id, std::string(wav.begin(), wav.end())};
  };
  auto [stored_id, wav] = co_await zc_runtime::blocking(std::move(make));
  auto answer = Response::text(200, "audio/wav", std::move(wav));
  answer.headers.add("Content-Disposition", attachment(stored_id, "wav"));
  co_return answer;
}

boost::asio::awaitable<Response> missed_steps(ApiRequest& request) {
  const std::string id = path_text(request, 0);
  const auto minutes = MissedQ::read(request.http.query()).window_minutes();
  // Awaited directly instead of through the blocking pool, since the engine's call is itself
  // awaitable.
  const auto summary = co_await request.state.engine->missed(id, minutes);
  co_return json_answer(200, zc_core::json::to_value(summary));
}

}  // namespace

ExportQ ExportQ::read(std::string_view raw_query) { return ExportQ{Query(raw_query).text("format")}; }

// The index is what export_recording receives; the extension only names the download. No format
// means Markdown, and both of its spellings give "md". Matching is case-sensitive, so "SRT" is
// refused.
ExportFormat export_format(const std::optional<std::string>& format) {
  const std::string value = format.value_or("md");
  if (value == "md" || value == "markdown") return {0, "md"};
  if (value == "srt") return {1, "srt"};
  if (value == "vtt") return {2, "vtt"};
  if (value == "json") return {3, "json"};
  throw ApiError("unknown format " + value);
}

// An absent parameter leaves the field empty, and window_minutes supplies the default. Range is
// not judged here: "-3" parses and is clamped later.
MissedQ MissedQ::read(std::string_view raw_query) {
  const auto text = Query(raw_query).text("minutes");
  if (!text) return MissedQ{};
  std::int64_t value = 0;
  const auto* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The whole text has to be the number. "15m" stops at the m, so ptr is not end; "+15" fails
  // because from_chars takes no plus sign; a value beyond 64 bits sets ec.
  if (text->empty() || ec != std::errc() || ptr != end) {
    throw QueryError("minutes: expected a signed 64-bit integer");
  }
  return MissedQ{value};
}

// The default of 5 applies only when nothing was given. Given values are clamped to 1 through 120:
// 0 becomes 1, 30 stays, 500 becomes 120.
std::int64_t MissedQ::window_minutes() const {
  if (!minutes) return kDefaultMissedMinutes;
  return std::min(std::max<std::int64_t>(*minutes, 1), kMaxMissedMinutes);
}

SearchQ SearchQ::read(std::string_view raw_query) {
  const Query query(raw_query);
  auto q = query.text("q");
  auto session = query.text("session");
  // Only an absent q is refused; an empty one is passed on to the search.
  if (!q) throw QueryError("missing field `q`");
  return SearchQ{std::move(*q), std::move(session)};
}

// The extension is given without its dot: id abc with md yields a file name ending in "-abc.md".
std::string attachment(std::string_view id, std::string_view extension) {
  return "attachment; filename=\"harkwell-" + std::string(id) + "." + std::string(extension) +
         "\"";
}

// Not a coroutine itself: it returns the awaitable of answer_refusals, which receives the steps as
// a function and not as an awaitable already created. The wrappers down to missed work the same
// way.
boost::asio::awaitable<Response> transcript(ApiRequest& request) {
  return answer_refusals(request, transcript_steps);
}
boost::asio::awaitable<Response> insights(ApiRequest& request) {
  return answer_refusals(request, insights_steps);
}
boost::asio::awaitable<Response> report(ApiRequest& request) {
  return answer_refusals(request, report_steps);
}
boost::asio::awaitable<Response> markers(ApiRequest& request) {
  return answer_refusals(request, markers_steps);
}
boost::asio::awaitable<Response> add_marker(ApiRequest& request) {
  return answer_refusals(request, add_marker_steps);
}
boost::asio::awaitable<Response> export_session(ApiRequest& request) {
  return answer_refusals(request, export_steps);
}
boost::asio::awaitable<Response> session_audio(ApiRequest& request) {
  return answer_refusals(request, audio_steps);
}
boost::asio::awaitable<Response> missed(ApiRequest& request) {
  return answer_refusals(request, missed_steps);
}

// Runs without answer_refusals, so a QueryError from reading the query leaves this coroutine for
// its caller.
boost::asio::awaitable<Response> search(ApiRequest& request) {
  const auto query = SearchQ::read(request.http.query());
  auto engine = request.state.engine;
  auto find = [engine, query] {
    return sorted_compact(engine->store()->search(query.q, query.session, kSearchLimit));
  };
  co_return json_answer(co_await zc_runtime::blocking(std::move(find)));
}

}  // namespace zc_local_api
