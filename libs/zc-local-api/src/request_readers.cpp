// Body and path readers shared by the handlers, and their plain-text refusals.
#include "zc_local_api/request_readers.hpp"

#include <charconv>

#include "zc_core/config/text.hpp"
#include "zc_local_api/api_error.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace {

// Holds the checks a handler makes on content type, body and path parameters, each failing by
// throwing a Refusal that carries a status and a plain text. A handler runs its steps through
// answer_refusals, which turns that exception into the response. Other exceptions pass through it
// to Router::call.
constexpr std::string_view kUnsupportedType =
    "Expected request with `Content-Type: application/json`";

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The reader's detail without the input it may quote: an unknown variant names the value it met.
std::string unquoted(const std::string& detail) {
  // With "unknown variant `x`, expected `a`" the prefix and everything up to the first "`, " are
  // cut, giving "unknown variant, expected `a`".
  constexpr std::string_view kVariant = "unknown variant `";
  if (detail.starts_with(kVariant)) {
    const auto rest = detail.find("`, ", kVariant.size());
    if (rest != std::string::npos) return "unknown variant, " + detail.substr(rest + 3);
    return "unknown variant";
  }
  return detail;
}

}  // namespace

Refusal::Refusal(int status, std::string text) : zc_core::Error(text), status_(status) {}

Response Refusal::response() const { return plain_answer(status_, what()); }

boost::asio::awaitable<Response> answer_refusals(
    ApiRequest& request, boost::asio::awaitable<Response> (*steps)(ApiRequest&)) {
  Response answer;
  try {
    // The steps keep a reference to request, so the caller must hold it until this await ends.
    answer = co_await steps(request);
  } catch (const Refusal& e) {
    answer = e.response();
  }
  co_return answer;
}

bool is_json_content_type(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  // Parameters such as "; charset=utf-8" are cut off first; without a semicolon find gives npos
  // and substr keeps the whole text.
  const std::string type = lower(trimmed(content_type.substr(0, semicolon)));
  if (type == "application/json") return true;
  // The size check asks for at least one character before the suffix: "application/problem+json"
  // passes, "application/+json" does not.
  return type.starts_with("application/") && type.ends_with("+json") &&
         type.size() > std::string_view("application/+json").size();
}

void require_json_content_type(const Request& request) {
  const std::string* type = request.header("Content-Type");
  if (type == nullptr || !is_json_content_type(*type)) {
    throw Refusal(415, std::string(kUnsupportedType));
  }
}

zc_core::json::Value parse_body(std::string_view text) {
  try {
    return zc_core::json::parse(text, zc_core::json::RepeatedKeys::kKeepAll);
  } catch (const zc_core::json::ReadError& e) {
    throw Refusal(400, "Failed to parse the request body as JSON: " + e.detail());
  }
}

// Every call throws. Text that is not JSON gets 400 from parse_body; JSON of the wrong shape gets
// 422 here.
void refuse_shape(const zc_core::json::ReadError& error) {
  const std::string where = error.path().empty() ? "the body" : error.path();
  throw Refusal(422, "Failed to deserialize the JSON body into the target type: " + where + ": " +
                         unquoted(error.detail()));
}

const std::string& path_text(const ApiRequest& request, std::size_t index) {
  // at() throws std::out_of_range if the route has fewer parameters; that is no Refusal, so
  // Router::call answers it.
  const std::string& text = request.params.at(index);
  // Router::find has already percent-decoded the value, so "%FF" in the URL arrives here as a raw
  // byte and is refused.
  if (!zc_core::config::text::is_valid_utf8(text)) {
    throw Refusal(400, "Invalid URL: a path segment is not valid UTF-8");
  }
  return text;
}

std::int64_t path_i64(const ApiRequest& request, std::size_t index) {
  const std::string& text = path_text(request, index);
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The ptr check refuses trailing text such as "12ab"; ec covers an empty segment and values
  // outside 64 bits. from_chars takes no leading "+" or space.
  if (ec != std::errc() || ptr != end) {
    // The number counts the route's parameters from 1, not all segments of the URL.
    throw Refusal(400, "Invalid URL: path segment " + std::to_string(index + 1) +
                           " is not a signed 64-bit integer");
  }
  return value;
}

}  // namespace zc_local_api
