/*
 * Sends a model request to the service's chat endpoint and turns the JSON reply into an Answer. An
 * object holds either a fixed token, possibly empty, or an LlmAuth that supplies one; with_tiers
 * makes a copy that shares the client and the LlmAuth. chat_json builds the body once and then
 * loops over attempts: get the token, check the transport, post, and then return, refresh the
 * token, wait and retry, or throw.
 */
#include "zc_insight/llm/service_llm.hpp"

#include <optional>

#include "http_exchange.hpp"
#include "json_reading.hpp"
#include "text.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/call_context.hpp"
#include "zc_net/secret_transport.hpp"
#include "zc_runtime/log.hpp"

namespace zc_insight::llm {

namespace {

using zc_core::json::Value;

// The task that gets the report tier; every other task gets the live tier.
constexpr std::string_view kFinalReport = "final_report";

// Drops trailing slashes first, so a base ending in "//" still yields a single slash before "v1".
std::string endpoint(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1/llm/chat";
}

// The request body, keys in ascending order; "model_tier" only when a tier is asked for.
std::string request_body(std::string_view system, std::string_view user, std::uint32_t max_tokens,
                         std::string_view task, std::string_view tier) {
  using zc_core::json::append_string;
  std::string out;
  // The 128 covers the keys and the short values; escaping may need more, which costs just a
  // reallocation.
  out.reserve(system.size() + user.size() + 128);
  out += "{\"max_tokens\":";
  zc_core::json::append_uint(out, max_tokens);
  if (!tier.empty()) {
    out += ",\"model_tier\":";
    append_string(out, tier);
  }
  out += ",\"system\":";
  append_string(out, system);
  out += ",\"task\":";
  append_string(out, task);
  out += ",\"user\":";
  append_string(out, user);
  out += '}';
  return out;
}

// The service's answer: "out" as is, and what "usage" tells (only input tokens, no cost).
Answer read_answer(std::string_view body) {
  using detail::json_member;
  Value document = detail::decode_body(body);
  // A reply that is not an object is mapped to end(), so one test covers it and a missing "out"; a
  // null "out" counts as no result too.
  const auto out = document.is_object() ? document.find("out") : document.end();
  if (out == document.end() || out->is_null())
    throw zc_core::Error("Harkwell service returned no result");
  const auto text_or = [](const Value* v, std::string fallback) {
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::move(fallback);
  };
  const Value* usage = json_member(&document, "usage");
  Usage spent{text_or(json_member(usage, "provider"), "service"),
              text_or(json_member(usage, "model"), ""),
              detail::token_count(json_member(usage, "tokens")), 0, 0.0};
  return Answer{std::move(*out), std::move(spent)};
}

void require_transport(std::string_view url) {
  zc_net::require_secret_transport(url,
                                   "Harkwell service address must use https:// to send a token");
}

}  // namespace

std::shared_ptr<ServiceLlm> ServiceLlm::create(boost::asio::any_io_executor executor,
                                               std::string_view base, std::string_view token,
                                               LlmOptions options) {
  // A token of nothing but white space becomes empty, and chat_json then sends no Authorization
  // header.
  return std::make_shared<ServiceLlm>(Private{}, detail::make_client(executor), endpoint(base),
                                      std::string(detail::trim(token)), nullptr, options);
}

std::shared_ptr<ServiceLlm> ServiceLlm::with_account(boost::asio::any_io_executor executor,
                                                     std::string_view base,
                                                     std::shared_ptr<LlmAuth> auth,
                                                     LlmOptions options) {
  return std::make_shared<ServiceLlm>(Private{}, detail::make_client(executor), endpoint(base),
                                      std::string(), std::move(auth), options);
}

std::shared_ptr<ServiceLlm> ServiceLlm::with_tiers(std::string_view live_tier,
                                                   std::string_view report_tier) const {
  // A new object leaves this one's tiers unchanged for calls already running on it. A blank tier
  // is trimmed to empty, which leaves "model_tier" out of the body.
  auto copy = std::make_shared<ServiceLlm>(Private{}, client_, url_, token_, auth_, options_);
  copy->live_tier_ = std::string(detail::trim(live_tier));
  copy->report_tier_ = std::string(detail::trim(report_tier));
  return copy;
}

ServiceLlm::ServiceLlm(Private, std::shared_ptr<zc_net::HttpClient> client, std::string url,
                       std::string token, std::shared_ptr<LlmAuth> auth, LlmOptions options)
    : client_(std::move(client)),
      url_(std::move(url)),
      token_(std::move(token)),
      auth_(std::move(auth)),
      options_(options) {}

ServiceLlm::~ServiceLlm() = default;

boost::asio::awaitable<Answer> ServiceLlm::chat_json(std::string system, std::string user,
                                                     std::uint32_t max_tokens) const {
  // Keeps the object alive while the coroutine is suspended, even if the caller drops its pointer.
  auto self = shared_from_this();
  const std::optional<CallContext> context = co_await CALL_CTX.get();
  const std::optional<CallDeadline> deadline = co_await CALL_DEADLINE.get();
  const std::string task = context ? context->kind : "live_summary";
  const std::string body = request_body(system, user, max_tokens, task,
                                        task == kFinalReport ? report_tier_ : live_tier_);
  std::optional<std::string> refreshed;  // a token from a refresh in this call, not used yet
  std::string refused;                   // the token the service refused, if any
  bool refresh_made = false;
  // `retries` is shared by transport failures and retryable statuses, so there are at most
  // kMaxRetries + 1 attempts, plus one after a token refresh.
  for (int retries = 0;;) {
    std::string token = token_;
    if (auth_) {
      // Checked before the token is asked for, so an address that is turned down never causes a
      // token lookup.
      require_transport(url_);
      if (refreshed) {
        // Serves the next attempt only; later attempts ask `auth_` again.
        token = std::move(*refreshed);
        refreshed.reset();
      } else {
        token = co_await auth_->token();
      }
    } else if (!token.empty()) {
      require_transport(url_);
    }

    zc_net::Request request{"POST", url_, {{"Content-Type", "application/json"}}, body};
    if (!token.empty()) request.headers.add("Authorization", "Bearer " + token);
    if (context) request.headers.add("X-Report-Id", context->recording_id);
    auto [response, failure] =
        co_await detail::attempt(*client_, std::move(request), options_, deadline);

    if (failure) {
      if (!detail::is_retryable_failure(failure)) std::rethrow_exception(failure);
      if (retries == detail::kMaxRetries ||
          !detail::retry_in_time(retries + 1, options_, deadline)) {
        // throw_with_nested attaches the exception being handled, so the failure has to be
        // rethrown and caught first.
        try {
          std::rethrow_exception(failure);
        } catch (...) {
          std::throw_with_nested(
              zc_core::Error("Harkwell service is not reachable: " + detail::message_of(failure)));
        }
      }
      ++retries;
      zc_runtime::logger(detail::kLogTarget)
          ->warn("service model request failed, retrying error={}", detail::message_of(failure));
      co_await detail::wait_before_retry(retries, options_);
      continue;
    }
    if (detail::is_success(response.status)) co_return read_answer(response.body);
    if (response.status == 401) {
      if (auth_ && !refresh_made) {
        refresh_made = true;
        // Kept because `token` holds the new value on the next attempt, while an error body might
        // still repeat the old one; body_excerpt redacts both.
        refused = token;
        std::exception_ptr refresh_failure;
        try {
          refreshed = co_await auth_->refresh_token(token);
        } catch (...) {
          refresh_failure = std::current_exception();
        }
        if (!refresh_failure) continue;  // at once, not counted as a retry
        // A cancellation must reach the caller as itself. Any other refresh failure ends in the
        // sign-in error below, with the service's reply to the refused token.
        if (detail::is_cancellation(refresh_failure)) std::rethrow_exception(refresh_failure);
      }
      // Reached with a fixed token or none, after a failed refresh, or on a second 401.
      throw zc_core::Error("Sign in to use Harkwell AI summaries (" +
                           detail::body_excerpt(response.body, token, refused) + ")");
    }
    if (detail::is_retryable_status(response.status) && retries < detail::kMaxRetries &&
        detail::retry_in_time(retries + 1, options_, deadline)) {
      ++retries;
      co_await detail::wait_before_retry(retries, options_);
      continue;
    }
    // Also the end for a retryable status once the retries or the time run out.
    throw zc_core::Error("Harkwell service HTTP " + detail::status_text(response.status) + ": " +
                         detail::body_excerpt(response.body, token, refused));
  }
}

}  // namespace zc_insight::llm
