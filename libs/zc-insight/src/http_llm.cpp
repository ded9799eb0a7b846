/*
 * Gets one model answer by trying configured providers in order, with retries inside each
 * provider. `from_config` keeps the usable providers, and `chat_json` walks that list, passing
 * each to `call`, which picks the protocol from the base URL. Both protocol paths hand `send` a
 * function that builds the request, then turn the decoded body into an answer. An exception
 * leaving `call` moves `chat_json` on to the next provider, unless the task was cancelled or the
 * deadline has passed. Tokens spent on unusable answers are carried along and added to the final
 * answer or error.
 */
#include "zc_insight/llm/http_llm.hpp"

#include <functional>

#include "http_exchange.hpp"
#include "json_reading.hpp"
#include "text.hpp"
#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/llm/chat_protocols.hpp"
#include "zc_insight/llm/provider_rules.hpp"
#include "zc_net/secret_transport.hpp"
#include "zc_runtime/log.hpp"

namespace zc_insight::llm {

namespace {

using zc_core::config::LlmProvider;

// Tokens and cost of `more` added to `total`, whose labels stay.
void add_spent(Usage& total, const Usage& more) {
  total.input_tokens += more.input_tokens;
  total.output_tokens += more.output_tokens;
  total.usd += more.usd;
}

// Builds the request of one attempt; called again for a retry rather than keeping a copy.
using MakeRequest = std::function<zc_net::Request()>;

// Sends the request of `make` with the retries of one provider and returns the decoded success
// body. The retry warning names the protocol. No retry starts that the call's deadline would cut.
boost::asio::awaitable<zc_core::json::Value> send(zc_net::HttpClient& client,
                                                  const LlmOptions& options, std::string_view id,
                                                  std::string_view key, const MakeRequest& make,
                                                  std::string_view retry_warning) {
  // Read once, so that all retries are measured against the same deadline.
  const std::optional<CallDeadline> deadline = co_await CALL_DEADLINE.get();
  for (int retries = 0;;) {
    // The request is moved into the attempt, so each pass has to build a new one.
    zc_net::Request request = make();
    auto [response, failure] =
        co_await detail::attempt(client, std::move(request), options, deadline);
    if (failure) {
      // `retries` counts finished retries, so the time check asks about the next one. With a limit
      // of 2 there are at most three sends. Rethrowing the stored exception keeps its type, which
      // `chat_json` needs to tell a cancellation from a failure.
      if (retries == detail::kMaxRetries || !detail::is_retryable_failure(failure) ||
          !detail::retry_in_time(retries + 1, options, deadline))
        std::rethrow_exception(failure);
      ++retries;
      zc_runtime::logger(detail::kLogTarget)
          ->warn("{} provider={} error={}", retry_warning, id, detail::message_of(failure));
      co_await detail::wait_before_retry(retries, options);
      continue;
    }
    // A retryable status with no retry or time left falls through to the success check and is
    // thrown there. A third 503 therefore ends as an error reading "HTTP 503 Service Unavailable"
    // after the provider id, followed by an excerpt of the body.
    if (detail::is_retryable_status(response.status) && retries < detail::kMaxRetries &&
        detail::retry_in_time(retries + 1, options, deadline)) {
      ++retries;
      co_await detail::wait_before_retry(retries, options);
      continue;
    }
    if (!detail::is_success(response.status)) {
      throw zc_core::Error(std::string(id) + " HTTP " + detail::status_text(response.status) +
                           ": " + detail::body_excerpt(response.body, key));
    }
    co_return detail::decode_body(response.body);
  }
}

void require_transport(std::string_view url, std::string_view id, std::string_view key) {
  // Without a key there is no secret to protect, so a local provider without one may use plain
  // http.
  if (key.empty()) return;
  zc_net::require_secret_transport(
      url, std::string(id) + " base URL must use https:// to send an API key");
}

}  // namespace

std::shared_ptr<HttpLlm> HttpLlm::from_config(boost::asio::any_io_executor executor,
                                              const zc_core::config::LlmConfig& config,
                                              LlmOptions options) {
  std::vector<Provider> providers;
  // Adds a provider if it is configured and either has a key or runs on a loopback address. Other
  // ids are skipped without an error; only an empty final list throws. The order of the calls is
  // the order of the tries, so `config.use` comes first, and an id listed twice is added twice.
  auto consider = [&](const std::string& id) {
    const auto it = config.providers.find(id);
    if (it == config.providers.end()) return;
    if (!it->second.key().empty() || is_loopback_base(it->second.base_url))
      providers.emplace_back(id, it->second);
  };
  consider(config.use);
  for (const auto& id : config.fallback) consider(id);
  if (providers.empty())
    throw zc_core::Error("no model provider with an API key (llm.use = " + config.use + ")");
  // The object has to be owned by a shared_ptr, because its coroutines call `shared_from_this`.
  return std::make_shared<HttpLlm>(Private{}, detail::make_client(executor), std::move(providers),
                                   options);
}

HttpLlm::HttpLlm(Private, std::shared_ptr<zc_net::HttpClient> client,
                 std::vector<Provider> providers, LlmOptions options)
    : client_(std::move(client)), providers_(std::move(providers)), options_(options) {}

HttpLlm::~HttpLlm() = default;

boost::asio::awaitable<Answer> HttpLlm::chat_json(std::string system, std::string user,
                                                  std::uint32_t max_tokens) const {
  // Holds the object alive while the coroutine is suspended, even if the caller drops its own
  // pointer.
  auto self = shared_from_this();
  if (providers_.empty()) throw zc_core::Error("no provider");
  const std::optional<CallDeadline> deadline = co_await CALL_DEADLINE.get();
  std::exception_ptr last;
  std::optional<Usage> spent;  // tokens of answers that could not be used
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    const auto& [id, provider] = providers_[i];
    // The texts are copied for every provider but the last, which takes them.
    const bool final_provider = i + 1 == providers_.size();
    std::string call_system = final_provider ? std::move(system) : system;
    std::string call_user = final_provider ? std::move(user) : user;
    try {
      Answer answer =
          co_await call(id, provider, std::move(call_system), std::move(call_user), max_tokens);
      // The sum keeps the labels of the provider that answered: 100 input tokens lost on the first
      // provider and 40 used by the second are reported as 140 under the second.
      if (spent) add_spent(answer.usage, *spent);
      co_return answer;
    } catch (const FailureWithUsage& e) {
      if (spent)
        add_spent(*spent, e.usage());
      else
        spent = e.usage();
      last = std::current_exception();
    } catch (...) {
      last = std::current_exception();
      // Cancellation leaves at once: no other provider is tried and the deadline is not consulted.
      if (detail::is_cancellation(last)) throw;
    }
    // Past the deadline the failure stands: the next provider would have no time to answer.
    if (detail::past(deadline)) break;
    zc_runtime::logger(detail::kLogTarget)
        ->warn("model provider failed, trying next provider={} error={}", id,
               detail::message_of(last));
  }
  // `last` is set here: the list is not empty, and each pass that does not return or throw stores
  // its exception. `spent` is still empty if no failure carried usage.
  rethrow_with_usage(last, spent);
}

boost::asio::awaitable<Answer> HttpLlm::call(std::string id, LlmProvider provider,
                                             std::string system, std::string user,
                                             std::uint32_t max_tokens) const {
  if (is_anthropic_native(provider.base_url))
    co_return co_await call_anthropic(std::move(id), std::move(provider), std::move(system),
                                      std::move(user), max_tokens);
  auto self = shared_from_this();
  // The key, the URL and the by-value parameters live in this coroutine's frame, so the references
  // captured by `make` stay valid until `send` has finished. `system` and `user` must not be moved
  // into the body, because a retry calls `make` again and needs them whole.
  const std::string key = provider.key();
  const std::string url = chat_completions_url(provider.base_url);
  require_transport(url, id, key);
  const MakeRequest make = [&] {
    return zc_net::Request{"POST", url, openai_request_headers(provider, key),
                           openai_request_body(provider, system, user, max_tokens)};
  };
  const auto response =
      co_await send(*client_, options_, id, key, make, "model request failed, retrying");
  co_return read_openai_answer(id, provider, response);
}

boost::asio::awaitable<Answer> HttpLlm::call_anthropic(std::string id, LlmProvider provider,
                                                       std::string system, std::string user,
                                                       std::uint32_t max_tokens) const {
  auto self = shared_from_this();
  const std::string key = provider.key();
  const std::string url = anthropic_messages_url(provider.base_url);
  // Checked before the request builder exists, so an exception from here leaves before anything is
  // sent, and `chat_json` handles it like any other failure of this provider.
  require_transport(url, id, key);
  const MakeRequest make = [&] {
    return zc_net::Request{"POST", url, anthropic_request_headers(key),
                           anthropic_request_body(provider, system, user, max_tokens)};
  };
  const auto response =
      co_await send(*client_, options_, id, key, make, "Anthropic request failed, retrying");
  co_return read_anthropic_answer(id, provider, response);
}

}  // namespace zc_insight::llm
