// The token, the header readers, the token check and the origin policy.
#include "zc_local_api/auth.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include "zc_core/config/config.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/host_manifest.hpp"

namespace zc_local_api {

namespace {

// Decides whether a request goes on to the next step. auth() and cors() each either answer by
// themselves or await next(). authorized() looks for a token in the Authorization header, then in
// the WebSocket protocol list, and turns to a query ticket when neither header gives one. The
// header readers return nothing for a missing or malformed header, which is what lets the search
// move on. host_allowed() is a separate check on the Host header.
constexpr std::string_view kExtensionScheme = "chrome-extension://";
constexpr std::string_view kEventsPath = "/v1/events";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The ticket of the first query piece that begins with "t=" (raw, not decoded).
std::optional<std::string_view> query_ticket(std::string_view query) {
  std::size_t start = 0;
  // For "a=1&t=xy" the first piece is "a=1", start becomes 4 and the next piece yields "xy". A
  // bare "t=" yields an empty ticket, not nullopt. The <= lets an empty query or a trailing "&"
  // end in one empty piece.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const auto piece =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (piece.size() >= 2 && piece.starts_with("t=")) return piece.substr(2);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string new_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill less than asked or be interrupted by a signal, so each call asks for the
    // rest from `filled` on.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw zc_core::Error(std::error_code(errno, std::system_category()).message());
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: byte 0xa7 becomes "a7", so 32 bytes give 64 characters.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Tab passes although it is below 32; 127 and every byte from 128 up fail. An empty text
    // passes.
    if ((b < 32 || b > 126) && b != '\t') return false;
  }
  return true;
}

std::optional<std::string> bearer(const Request& request) {
  const std::string* value = request.header("Authorization");
  if (value == nullptr || !visible_ascii(*value)) return std::nullopt;
  // The match is case-sensitive. "Bearer " with nothing after it returns an empty token, not
  // nullopt, so authorized() does not go on to the other places.
  if (!std::string_view(*value).starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

std::optional<std::string> ws_protocol_token(const Request& request) {
  const std::string* value = request.header("Sec-WebSocket-Protocol");
  if (value == nullptr || !visible_ascii(*value)) return std::nullopt;
  const std::string_view v = *value;
  // For "zc.v1, abc, x" the first item is "zc.v1" and the token is "abc". Without a comma, npos
  // makes the first substr take the whole value, and the function then returns nullopt because no
  // token follows.
  const auto first_comma = v.find(',');
  if (trim_blanks(v.substr(0, first_comma)) != "zc.v1") return std::nullopt;
  if (first_comma == std::string_view::npos) return std::nullopt;
  const auto rest = v.substr(first_comma + 1);
  return std::string(trim_blanks(rest.substr(0, rest.find(','))));
}

bool token_matches(std::string_view offered, std::string_view token) {
  // Both texts are indexed up to token.size() below, so the lengths must be equal first.
  if (offered.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Differences are gathered with OR instead of returned at once, so the time taken does not
    // tell how many leading characters were right.
    diff |= static_cast<unsigned char>(offered[i] ^ token[i]);
    // Keeps the compiler from turning the loop into one that stops at the first difference.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

bool host_allowed(const Request& request, std::uint16_t port) {
  const auto values = request.headers.get_all("Host");
  // A missing or repeated Host header is refused, so there is one value to judge.
  if (values.size() != 1) return false;
  const std::string_view host = trim_blanks(values.front());
  const auto colon = host.rfind(':');
  // The port is compared as text: for port 8080, "localhost:8080" matches, while "localhost" and
  // "localhost:08080" do not.
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) {
    return false;
  }
  const auto name = host.substr(0, colon);
  return name == "127.0.0.1" || lower_ascii(name) == "localhost";
}

Response host_refused() {
  return Response::text(400, "application/json", R"({"error":"host not allowed"})");
}

bool origin_allowed(const ApiState& state, const std::optional<std::string_view>& origin) {
  if (!origin) return true;
  if (!origin->starts_with(kExtensionScheme)) return false;
  const auto allowed = runtime::allowed_extension_ids(
      state.options ? std::string_view(state.options->builtin_extension_id) : std::string_view(),
      state.engine->config().allowed_extension_ids);
  std::string_view id = origin->substr(kExtensionScheme.size());
  while (id.ends_with('/')) id.remove_suffix(1);
  for (const auto& entry : allowed) {
    if (entry == id) return true;
  }
  return false;
}

bool authorized(const ApiState& state, const Request& request) {
  auto offered = bearer(request);
  if (!offered) offered = ws_protocol_token(request);
  // A token found in a header settles the matter: if it is wrong, a ticket in the query is not
  // tried.
  if (offered) return token_matches(*offered, *state.token);
  const auto ticket = query_ticket(request.query());
  // The path is checked before take_ticket, so a request for another path does not reach the
  // ticket store.
  if (!ticket || request.path() != kEventsPath) return false;
  return take_ticket(state, *ticket);
}

Response unauthorized() {
  return Response::text(401, "application/json", R"({"error":"missing or bad token"})");
}

boost::asio::awaitable<Response> auth(const ApiState& state, const Request& request, Next next) {
  if (!authorized(state, request)) co_return unauthorized();
  co_return co_await next();
}

boost::asio::awaitable<Response> cors(const ApiState& state, const Request& request, Next next) {
  const std::string* origin = request.header("Origin");
  // An Origin that is not visible ASCII is refused rather than taken for a local tool's absent
  // one: only browsers send Origin, and such a value is never an allowed extension.
  if (origin != nullptr && (!visible_ascii(*origin) || !origin_allowed(state, *origin))) {
    co_return plain_answer(403, "origin not allowed");
  }
  Response answer;
  // A browser's preflight carries no Authorization header, so it is answered here without running
  // next().
  if (request.method == "OPTIONS") {
    answer = empty_answer(204);
  } else {
    answer = co_await next();
  }
  // Set on whatever next() returned, including an error answer, since the browser would otherwise
  // hide it from the calling extension.
  if (origin != nullptr) {
    answer.headers.set("Access-Control-Allow-Origin", *origin);
    answer.headers.set("Access-Control-Allow-Headers", "authorization, content-type");
    answer.headers.set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
    // The allowed origin echoes the caller's, so a cache must not reuse the answer for another
    // origin.
    answer.headers.set("Vary", "Origin");
  }
  co_return answer;
}

}  // namespace zc_local_api
