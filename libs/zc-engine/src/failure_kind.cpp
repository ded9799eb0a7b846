// Sorting a failed request into the kinds a user can act on.
#include "zc_engine/failure_kind.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "zc_asr/adapter.hpp"
#include "zc_net/http_error.hpp"

namespace zc_engine {

namespace {

bool contains(std::string_view text, std::string_view needle) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// The kind an HTTP client failure stands for, if it stands for one.
std::optional<std::string> http_kind(const zc_net::HttpError& e) {
  using K = zc_net::HttpErrorKind;
  switch (e.kind()) {
    case K::ConnectFailed:
    case K::ConnectionLost:
    case K::Tls:
      return "unreachable";
    case K::TimedOut:
      return "timed_out";
    case K::HttpStatus:
      if (e.status() == 401 || e.status() == 403) return "refused_key";
      break;
    default:
      break;
  }
  return std::nullopt;
}

// The outermost error that names a kind decides (it is what the adapter made of the failure): an
// HTTP client failure by its own kind, any other by its message.
std::string walk(const std::exception& e) {
  if (dynamic_cast<const zc_asr::QuotaExceeded*>(&e)) return "quota";
  if (const auto* http = dynamic_cast<const zc_net::HttpError*>(&e)) {
    if (auto kind = http_kind(*http)) return *kind;
  }
  if (auto kind = failure_kind_of_message(e.what()); kind != "other") return kind;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& nested) {
    return walk(nested);
  } catch (...) {
  }
  return "other";
}

}  // namespace

std::string failure_kind_of_message(std::string_view message) {
  // In this order: a sign-in or a missing provider explains every later symptom.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kWords{{
      {"Sign in to use", "sign_in"},
      {"No local transcription model is ready", "no_provider"},
      {"No Harkwell service", "no_provider"},
      {"no model provider", "no_provider"},
      {"must use https:// to send a key", "address_refused"},
      {"no API key", "no_key"},
      {"HTTP 401", "refused_key"},
      {"HTTP 403", "refused_key"},
      {"HTTP 402", "quota"},
      {"refused the connection", "unreachable"},
      {"closed the connection", "unreachable"},
      {"is not reachable", "unreachable"},
      {"could not connect", "unreachable"},
      {"could not resolve", "unreachable"},
      {"timed out", "timed_out"},
      {"did not answer within", "timed_out"},
      {"time-out", "timed_out"},
  }};
  for (const auto& [needle, kind] : kWords)
    if (contains(message, needle)) return std::string(kind);
  return "other";
}

std::string failure_kind(const std::exception_ptr& error) {
  if (!error) return "other";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return walk(e);
  } catch (...) {
  }
  return "other";
}

}  // namespace zc_engine
