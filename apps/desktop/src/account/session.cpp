/*
 * Converts sessions and token answers between JSON text and structs. Parsing reports every problem
 * as an empty result and does not throw on malformed text; the client turns that into a deleted
 * keychain item or an account_invalid_response error. Text that to_json writes has the fields
 * Session::parse asks for.
 */
#include "harkwell_desktop/account/session.hpp"

#include <limits>

#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"

namespace harkwell_desktop::account {

namespace {

using Value = zc_core::json::Value;

// Malformed text and valid JSON that is not an object give the same empty result. Of repeated
// keys, the last one counts.
std::optional<Value> object_of(std::string_view text) {
  try {
    Value v = zc_core::json::parse(text, zc_core::json::RepeatedKeys::kLastWins);
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> string_at(const Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent and null read as none; any value but a signed 64-bit integer is refused.
bool int_at(const Value& v, const char* key, std::optional<std::int64_t>& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  // The unsigned case is tested first so that a number above the signed maximum, such as
  // 9223372036854775808, is refused and does not wrap to a negative one in the cast. A fraction
  // like 3600.5 fails the integer test below.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

}  // namespace

std::string Session::to_json() const {
  nlohmann::ordered_json j;
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token;
  j["expires_at"] = expires_at;
  // Left out when unset; parse reads a missing field as none, so the state survives a round trip.
  if (oauth_client) j["oauth_client"] = *oauth_client;
  return zc_core::json::dump_compact(j);
}

std::optional<Session> Session::parse(std::string_view text) {
  const auto v = object_of(text);
  if (!v) return std::nullopt;
  Session s;
  auto access = string_at(*v, "access_token");
  auto refresh = string_at(*v, "refresh_token");
  std::optional<std::int64_t> expires;
  // A stored session must have an expiry, unlike a token answer. int_at accepts a missing one,
  // hence the separate test that expires holds a value.
  if (!access || !refresh || !int_at(*v, "expires_at", expires) || !expires) return std::nullopt;
  s.access_token = std::move(*access);
  s.refresh_token = std::move(*refresh);
  s.expires_at = *expires;
  if (auto it = v->find("oauth_client"); it != v->end() && !it->is_null()) {
    // A value of the wrong type makes the whole session invalid and is not quietly read as none.
    if (!it->is_string()) return std::nullopt;
    s.oauth_client = it->get<std::string>();
  }
  return s;
}

std::optional<TokenResponse> TokenResponse::parse(std::string_view text) {
  const auto v = object_of(text);
  if (!v) return std::nullopt;
  TokenResponse t;
  auto access = string_at(*v, "access_token");
  auto refresh = string_at(*v, "refresh_token");
  if (!access || !refresh) return std::nullopt;
  // Both expiry fields may be missing, and AccountClient::save_session then picks the expiry. One
  // that is present but malformed rejects the whole answer.
  if (!int_at(*v, "expires_at", t.expires_at) || !int_at(*v, "expires_in", t.expires_in))
    return std::nullopt;
  t.access_token = std::move(*access);
  t.refresh_token = std::move(*refresh);
  return t;
}

}  // namespace harkwell_desktop::account
