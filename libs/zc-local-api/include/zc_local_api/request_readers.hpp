#pragma once
// The readers every handler shares for what a request carries besides its query: JSON bodies
// (one reader for all of them) and path parameters. A request they refuse ends in a Refusal,
// a plain-text answer that `answer_refusals` turns into the response. Pure functions over one
// request.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zc_core/error.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_local_api/router.hpp"

namespace zc_local_api {

// A request refused before any engine or store call: its status and plain-text reason.
class Refusal : public zc_core::Error {
 public:
  Refusal(int status, std::string text);
  int status() const { return status_; }
  Response response() const;

 private:
  int status_;
};

// Runs `steps`; a Refusal it throws becomes its answer, anything else goes to the router.
boost::asio::awaitable<Response> answer_refusals(
    ApiRequest& request, boost::asio::awaitable<Response> (*steps)(ApiRequest&));

// Whether the Content-Type is JSON: "application/json" or "application/<x>+json", parameters
// after ";" allowed, letter case ignored.
bool is_json_content_type(std::string_view content_type);
// Throws Refusal 415 unless the request carries a JSON Content-Type.
void require_json_content_type(const Request& request);

// The parsed document of a body's text: Refusal 400 "Failed to parse the request body as
// JSON: ..." with the place of the fault, never the text itself.
zc_core::json::Value parse_body(std::string_view text);
// The Refusal 422 "Failed to deserialize the JSON body into the target type: ..." of a record
// that does not fit, with the path of the value (input values are not quoted).
[[noreturn]] void refuse_shape(const zc_core::json::ReadError& error);

// A body record from its text: unknown keys skipped, a known key twice refused, null as absent,
// or an array of the record's fields by position.
template <class T>
T read_body_record(std::string_view text) {
  const auto document = parse_body(text);
  try {
    return zc_core::json::from_value<T>(document);
  } catch (const zc_core::json::ReadError& e) {
    refuse_shape(e);
  }
}

// The one reader of JSON bodies: the Content-Type check (415), the body within the route's limit
// (BodyTooLarge: 413 in the router), then read_body_record (400, 422).
template <class T>
boost::asio::awaitable<T> json_body(ApiRequest& request) {
  require_json_content_type(request.http);
  const std::string text = co_await request.body();
  co_return read_body_record<T>(text);
}

// Path parameter `index` as text; Refusal 400 "Invalid URL: ..." when its decoding is not UTF-8.
const std::string& path_text(const ApiRequest& request, std::size_t index);
// Path parameter `index` as a signed 64-bit integer; Refusal 400 "Invalid URL: ..." otherwise.
std::int64_t path_i64(const ApiRequest& request, std::size_t index);

}  // namespace zc_local_api
