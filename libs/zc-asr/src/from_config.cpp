#include "zc_asr/from_config.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "upstream_answer.hpp"
#include "zc_asr/http_asr.hpp"
#include "zc_asr/service_asr.hpp"

namespace zc_asr {

namespace {

constexpr std::string_view kNotLoopback = "Local ASR requires a loopback HTTP address";

// One part of a parsed URL; empty when absent.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// The endpoint of a loopback transcription server at `base_url`, after checking that the
// address cannot reach beyond this machine or carry credentials.
std::string loopback_endpoint(std::string_view base_url) {
  const std::string text(detail::trim_space(base_url));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) throw zc_core::Error("out of memory");
  // Any scheme parses, so that a wrong one is refused by the rule below rather than the parser.
  if (const CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    throw zc_core::Error(curl_url_strerror(rc));

  const std::string host = url_part(url.get(), CURLUPART_HOST);
  // The parser drops an empty "?" or "#"; the raw text still shows them, and neither character
  // can stand anywhere else in an http address.
  const bool query_or_fragment = text.find_first_of("?#") != std::string::npos ||
                                 !url_part(url.get(), CURLUPART_QUERY).empty() ||
                                 !url_part(url.get(), CURLUPART_FRAGMENT).empty();
  if (url_part(url.get(), CURLUPART_SCHEME) != "http" || (host != "127.0.0.1" && host != "[::1]") ||
      !url_part(url.get(), CURLUPART_USER).empty() ||
      !url_part(url.get(), CURLUPART_PASSWORD).empty() || query_or_fragment)
    throw zc_core::Error(std::string(kNotLoopback));

  std::string_view base = text;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base) + "/v1/asr/transcribe";
}

}  // namespace

AsrAdapterPtr from_config(const zc_core::config::AsrConfig& config,
                          boost::asio::any_io_executor executor) {
  const std::string& protocol = config.protocol;
  if (protocol == "moss" || protocol == "openai") {
    std::string key = config.key();
    if (key.empty())
      throw zc_core::Error("no API key for ASR provider " + config.provider + " (set " +
                           config.api_key_env + " or api_key)");
    return HttpAsr::create(std::move(executor), config, std::move(key));
  }
  if (protocol == "fake") return std::make_shared<FakeAsr>();
  if (protocol == "local") {
    std::string endpoint = loopback_endpoint(config.base_url);
    return ServiceAsr::for_loopback(std::move(executor), std::move(endpoint), config.provider,
                                    config.model, config.language, config.transport);
  }
  throw zc_core::Error("unknown ASR protocol " + protocol);
}

}  // namespace zc_asr
