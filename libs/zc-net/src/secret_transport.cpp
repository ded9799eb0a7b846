#include "zc_net/secret_transport.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <string>

#include "zc_core/error.hpp"

namespace zc_net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// 127.x.y.z with four decimal parts of at most 255: the forms a reader recognises as loopback.
bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed address, or empty when it is absent.
std::string url_part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

bool may_carry_secret(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  // Parsed the way the transfer will parse it, so the host checked is the host reached.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string host = lower(url_part(u.get(), CURLUPART_HOST));
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

void require_secret_transport(std::string_view url, std::string_view message) {
  if (!may_carry_secret(url)) throw zc_core::Error(std::string(message));
}

}  // namespace zc_net
