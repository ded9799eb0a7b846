#pragma once
// The local API's answers for failures: ApiError (400, 404 or 409 chosen from its text, a JSON
// body), `unavailable` (503 with a code) and the fixed refusals that come before any handler.
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "zc_core/error.hpp"
#include "zc_net/http_server.hpp"

namespace zc_local_api {

using zc_net::server::Response;

// A failed handler step. Its text is the top-level message of the error it wraps (causes nested
// inside are not shown); its answer's status follows from that text:
// "duplicate_browser_tabs:" at the start gives 409 with "code", "not active" anywhere or
// "no session" at the start 404, anything else 400.
class ApiError : public zc_core::Error {
 public:
  explicit ApiError(const std::string& message);
  explicit ApiError(const std::exception& error);

  int status() const;
  Response response() const;
};

// 503 {"code": code, "error": message}: a model service is not available.
Response unavailable(std::string_view code, std::string_view message);

// A JSON answer with a compact body whose object keys are in ascending order.
Response json_answer(int status, const nlohmann::json& body);
// A plain-text answer ("text/plain; charset=utf-8").
Response plain_answer(int status, std::string text);
// An answer without a body and without a Content-Type.
Response empty_answer(int status);

}  // namespace zc_local_api
