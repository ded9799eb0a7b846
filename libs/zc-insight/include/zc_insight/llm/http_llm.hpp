#pragma once
// HttpLlm: the chat-model client of the providers the user configured in the `llm` settings
// section, speaking the OpenAI-compatible chat-completions protocol or Anthropic's messages
// protocol. Immutable after construction; any number of calls may run at once from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zc_core/config/llm.hpp"
#include "zc_insight/llm/llm.hpp"

namespace zc_net {
class HttpClient;
}

namespace zc_insight::llm {

class HttpLlm final : public Llm, public std::enable_shared_from_this<HttpLlm> {
 public:
  using Provider = std::pair<std::string, zc_core::config::LlmProvider>;

  // The client of `config`: the provider `use`, then those of `fallback` in order, each kept when
  // it is configured and has a key or a loopback base (ids named twice are tried twice). Requests
  // run on `executor`, whose context must outlive the client. Throws zc_core::Error "no model
  // provider with an API key (llm.use = {use})" when none is kept, or the HTTP client's error.
  static std::shared_ptr<HttpLlm> from_config(boost::asio::any_io_executor executor,
                                              const zc_core::config::LlmConfig& config,
                                              LlmOptions options = {});

  HttpLlm(const HttpLlm&) = delete;
  HttpLlm& operator=(const HttpLlm&) = delete;
  ~HttpLlm() override;

  // Tries the providers in order and returns the first answer. Each failure is logged as a
  // warning and the next provider tried; when all fail, the last failure is thrown. Tokens spent
  // on answers that could not be used (refused or not JSON) are added to the returned usage, or,
  // when every provider failed, thrown with the last failure as a FailureWithUsage. Under a call
  // deadline (CALL_DEADLINE) each request ends by it, and neither a retry whose wait would reach
  // it nor a provider after it is tried: the failure at hand (a time-out: the HTTP client's
  // zc_net::HttpError) is the call's.
  boost::asio::awaitable<Answer> chat_json(std::string system, std::string user,
                                           std::uint32_t max_tokens) const override;

  // One provider with its retries (at most three requests): the OpenAI-compatible protocol, or
  // call_anthropic when the base URL is Anthropic's. Throws a zc_core::Error with the provider's
  // message, the HTTP client's zc_net::HttpError after the last retry, or a FailureWithUsage when
  // the answer cost tokens but was refused or held no JSON. A key is sent only over https:// or
  // to a loopback address; otherwise the call fails before connecting.
  boost::asio::awaitable<Answer> call(std::string id, zc_core::config::LlmProvider provider,
                                      std::string system, std::string user,
                                      std::uint32_t max_tokens) const;
  boost::asio::awaitable<Answer> call_anthropic(std::string id,
                                                zc_core::config::LlmProvider provider,
                                                std::string system, std::string user,
                                                std::uint32_t max_tokens) const;

  // The providers in the order they are tried.
  const std::vector<Provider>& providers() const { return providers_; }

 private:
  struct Private {};

 public:
  HttpLlm(Private, std::shared_ptr<zc_net::HttpClient> client, std::vector<Provider> providers,
          LlmOptions options);

 private:
  std::shared_ptr<zc_net::HttpClient> client_;
  std::vector<Provider> providers_;
  LlmOptions options_;
};

}  // namespace zc_insight::llm
