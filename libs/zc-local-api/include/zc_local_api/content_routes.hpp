#pragma once
// The recording content routes: transcript, insights, report, markers, export, audio, what was
// missed, and the transcript search. Thin handlers; store and file work runs on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_local_api/router.hpp"

namespace zc_local_api {

// The optional body of POST "/v1/sessions/{id}/markers".
struct MarkerBody {
  std::optional<std::string> label;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("label", &MarkerBody::label)};
  }
};

// The query of GET "/v1/sessions/{id}/export".
struct ExportQ {
  std::optional<std::string> format;

  static ExportQ read(std::string_view raw_query);
};

// An export format chosen by its query value: the engine's index and the file's extension.
struct ExportFormat {
  int index = 0;
  std::string_view extension;
};
// "md" when absent; "md"/"markdown", "srt", "vtt", "json" exactly; else ApiError
// "unknown format {format}".
ExportFormat export_format(const std::optional<std::string>& format);

// The query of GET "/v1/sessions/{id}/missed".
struct MissedQ {
  std::optional<std::int64_t> minutes;

  // Throws QueryError for "minutes" twice or not an integer.
  static MissedQ read(std::string_view raw_query);
  // 5 when absent, else clamped to 1..=120.
  std::int64_t window_minutes() const;
};

// The query of GET "/v1/search".
struct SearchQ {
  std::string q;
  std::optional<std::string> session;

  // Throws QueryError without "q" or for a key given twice.
  static SearchQ read(std::string_view raw_query);
};

// "attachment; filename=\"harkwell-{id}.{extension}\"".
std::string attachment(std::string_view id, std::string_view extension);

boost::asio::awaitable<Response> transcript(ApiRequest& request);
boost::asio::awaitable<Response> insights(ApiRequest& request);
// The stored report, or null.
boost::asio::awaitable<Response> report(ApiRequest& request);
boost::asio::awaitable<Response> markers(ApiRequest& request);
// {"id": the new marker's}; 404 "no session {id}" for a recording the store does not hold.
boost::asio::awaitable<Response> add_marker(ApiRequest& request);
boost::asio::awaitable<Response> export_session(ApiRequest& request);
// The recording's whole archived audio as a WAV attachment.
boost::asio::awaitable<Response> session_audio(ApiRequest& request);
boost::asio::awaitable<Response> missed(ApiRequest& request);
// At most 200 hits, by recording id then start time.
boost::asio::awaitable<Response> search(ApiRequest& request);

}  // namespace zc_local_api
