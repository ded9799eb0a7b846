// The shared error answers of the local API's handlers.
#include "zc_local_api/api_error.hpp"

#include <nlohmann/json.hpp>

#include "zc_core/json/writer.hpp"

namespace zc_local_api {

namespace {
// Turns an error's message text into an HTTP answer. An ApiError keeps the text it was built from,
// status() derives the code from its wording and response() sends the text as JSON under that
// code, so rewording a message elsewhere can change the status a client sees. response() and
// unavailable() both build their bodies through json_answer.
constexpr std::string_view kDuplicateTabs = "duplicate_browser_tabs:";
}

ApiError::ApiError(const std::string& message) : zc_core::Error(message) {}
ApiError::ApiError(const std::exception& error) : zc_core::Error(error.what()) {}

int ApiError::status() const {
  const std::string_view text = what();
  // Tested first, so a message with this prefix stays 409 even if it also contains "not active".
  if (text.starts_with(kDuplicateTabs)) return 409;
  if (text.find("not active") != std::string_view::npos) return 404;
  if (text.starts_with("no session")) return 404;
  return 400;
}

Response ApiError::response() const {
  const int code = status();
  nlohmann::json body{{"error", what()}};
  if (code == 409) body["code"] = "duplicate_browser_tabs";
  return json_answer(code, body);
}

Response unavailable(std::string_view code, std::string_view message) {
  return json_answer(503, nlohmann::json{{"code", code}, {"error", message}});
}

Response json_answer(int status, const nlohmann::json& body) {
  return Response::text(status, "application/json", zc_core::json::dump_compact(body));
}

Response plain_answer(int status, std::string text) {
  return Response::text(status, "text/plain; charset=utf-8", std::move(text));
}

Response empty_answer(int status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace zc_local_api
