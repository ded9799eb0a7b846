#pragma once
// ServiceLlm: the chat-model client of the product's online service ("{base}/v1/llm/chat"),
// authenticated by a fixed token or the signed-in account's, and labelled with the call context
// of the task that calls it. LlmAuth is the account's token source it uses. ServiceLlm is
// immutable after construction; both are shared and called from many tasks at once.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "zc_insight/llm/llm.hpp"

namespace zc_net {
class HttpClient;
}

namespace zc_insight::llm {

// The signed-in account's access token. Implementations must allow concurrent calls; their
// errors carry a message meant for the user.
class LlmAuth {
 public:
  virtual ~LlmAuth() = default;
  // The current access token.
  virtual boost::asio::awaitable<std::string> token() = 0;
  // A new access token after the service refused `refused`.
  virtual boost::asio::awaitable<std::string> refresh_token(std::string refused) = 0;
};

class ServiceLlm final : public Llm, public std::enable_shared_from_this<ServiceLlm> {
 public:
  // The service at `base` (every trailing "/" removed, nothing else trimmed) with a fixed bearer
  // token (white space trimmed; empty sends none). Requests run on `executor`, whose context must
  // outlive the client. Throws the HTTP client's construction error.
  static std::shared_ptr<ServiceLlm> create(boost::asio::any_io_executor executor,
                                            std::string_view base, std::string_view token,
                                            LlmOptions options = {});
  // The same with the account's token source instead of a fixed token.
  static std::shared_ptr<ServiceLlm> with_account(boost::asio::any_io_executor executor,
                                                  std::string_view base,
                                                  std::shared_ptr<LlmAuth> auth,
                                                  LlmOptions options = {});
  // A client like this one asking for the given model tiers (white space trimmed; empty asks
  // for none): `report_tier` in calls of kind "final_report", `live_tier` in all others.
  std::shared_ptr<ServiceLlm> with_tiers(std::string_view live_tier,
                                         std::string_view report_tier) const;

  ServiceLlm(const ServiceLlm&) = delete;
  ServiceLlm& operator=(const ServiceLlm&) = delete;
  ~ServiceLlm() override;

  // One call labelled with the caller's call context (kind "live_summary" when none), retried
  // after connection failures, 429 and 5xx (at most three requests), with one token refresh
  // after a 401 when the token came from the account. The answer is the service's "out" as is;
  // the usage has only input tokens and no cost. Throws zc_core::Error with the service's
  // messages, the account's own error when no token can be had (nothing is sent then), or the
  // decoding error of a body that is not JSON. A token is sent only over https:// or to a
  // loopback address; otherwise the call fails before connecting. Under a call deadline
  // (CALL_DEADLINE) a request ends by it and no retry starts whose wait would reach it; a
  // connection failure or time-out then fails the call as the last retry's does ("Harkwell
  // service is not reachable: " and the client's error).
  boost::asio::awaitable<Answer> chat_json(std::string system, std::string user,
                                           std::uint32_t max_tokens) const override;

  // The endpoint URL.
  const std::string& url() const { return url_; }

 private:
  struct Private {};

 public:
  ServiceLlm(Private, std::shared_ptr<zc_net::HttpClient> client, std::string url,
             std::string token, std::shared_ptr<LlmAuth> auth, LlmOptions options);

 private:
  std::shared_ptr<zc_net::HttpClient> client_;
  std::string url_;
  std::string token_;
  std::string live_tier_;
  std::string report_tier_;
  std::shared_ptr<LlmAuth> auth_;
  LlmOptions options_;
};

}  // namespace zc_insight::llm
