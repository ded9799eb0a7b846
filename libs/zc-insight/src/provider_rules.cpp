/*
 * Works out from a base URL or a model name alone how a chat provider is addressed: whether it is
 * on this machine, which API style it speaks and which endpoint a request goes to. The functions
 * share no state and send nothing; libcurl serves only as a URL parser. A separate helper recovers
 * a JSON value from model text that may carry prose around it.
 */
#include "zc_insight/llm/provider_rules.hpp"

#include <curl/curl.h>

#include <memory>

#include "json_reading.hpp"
#include "text.hpp"

namespace zc_insight::llm {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// `s` without every trailing "/".
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_loopback_base(std::string_view base_url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  // Guessing no scheme: "localhost:8080" is not a URL, as for any strict URL parser.
  const std::string text(detail::trim(base_url));
  // The flag accepts schemes this libcurl build cannot speak, so the result depends on the host
  // and not on the build.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  const std::string h = detail::ascii_lower(host);
  curl_free(host);
  // libcurl returns an IPv6 literal with its brackets, hence "[::1]". The comparison is exact, so
  // "localhost.example.com" does not match.
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

bool is_anthropic_native(std::string_view base_url) {
  const std::string lower = detail::ascii_lower(base_url);
  return lower.find(ZC_ANTHROPIC_HOST) != std::string::npos &&
         lower.find("/openai") == std::string::npos;
}

bool is_reasoning_model(std::string_view model) {
  // A routed name counts from its last slash: "openai/o3-mini" is tested as "o3-mini".
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos)
    model.remove_prefix(slash + 1);
  const std::string name = detail::ascii_lower(model);
  const std::string_view n(name);
  return n.starts_with("o1") || n.starts_with("o3") || n.starts_with("o4") ||
         n.starts_with("gpt-5") || n.find("reasoner") != std::string_view::npos;
}

std::string chat_completions_url(std::string_view base_url) {
  const std::string_view base = without_trailing_slashes(detail::trim(base_url));
  std::string out(base);
  if (base.ends_with("/chat/completions")) return out;
  if (base.ends_with("/v1") || base.ends_with("/v4") ||
      base.find("/v1beta/openai") != std::string_view::npos)
    return out + "/chat/completions";
  return out + "/v1/chat/completions";
}

std::string anthropic_messages_url(std::string_view base_url) {
  const std::string_view base = without_trailing_slashes(detail::trim(base_url));
  std::string out(base);
  if (base.ends_with("/v1/messages")) return out;
  if (base.ends_with("/v1")) return out + "/messages";
  return out + "/v1/messages";
}

std::optional<zc_core::json::Value> parse_json_loose(std::string_view text) {
  text = detail::trim(text);
  // The whole text goes first, so the brace search below only runs on text that is not JSON by
  // itself.
  if (auto whole = detail::parse_or_discard(text); !whole.is_discarded()) return whole;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  // Spans the first "{" to the last "}": 'Sure: {"a":1} done' yields {"a":1}, while two separate
  // objects do not parse as one and give nullopt.
  if (auto slice = detail::parse_or_discard(text.substr(open, close - open + 1));
      !slice.is_discarded())
    return slice;
  return std::nullopt;
}

}  // namespace zc_insight::llm
