#pragma once
// The engine's two clients built from the settings: the online transcription adapter that the
// router uses, and the language-model client; and the placeholder adapter that stands in when no
// transcription back end can be built. Building never fails the caller: a failure becomes an
// Unconfigured adapter or no client. Safe to call from any thread.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_core/config/config.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_insight/llm/service_llm.hpp"

namespace zc_engine {

// The signed-in account's managed service, handed to the engine at start.
struct AccountAsr {
  std::string service_url;
  std::shared_ptr<zc_asr::ServiceToken> token;
  // The language-model service's token source; none: the account is not used for models.
  std::shared_ptr<zc_insight::llm::LlmAuth> llm_auth;
};

// A transcription adapter that only says why there is none: every transcription fails with
// `message`. Immutable; shared.
class Unconfigured final : public zc_asr::AsrAdapter {
 public:
  explicit Unconfigured(std::string message) : message_(std::move(message)) {}
  std::string id() const override { return "unconfigured"; }
  double usd_per_minute() const override { return 0.0; }
  zc_asr::Task<std::vector<zc_asr::AsrSegment>> transcribe(std::span<const float> audio,
                                                           std::optional<std::string> lang) override;
  zc_asr::Task<std::vector<zc_asr::AsrSegment>> transcribe_once(
      std::span<const float> audio, std::optional<std::string> lang) override;
  zc_asr::Task<zc_asr::AsrOutput> transcribe_output(std::span<const float> audio,
                                                    std::optional<std::string> lang) override;
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// "custom" (exactly) selects the user's own endpoints; any other mode the product's service.
bool is_custom_mode(const std::string& mode);
// The language-model mode: service.llm_mode when set, else service.mode.
const std::string& llm_mode(const zc_core::config::Config& config);

// The online transcription adapter of the settings: the custom `asr` section; else the account's
// managed service (not a local service env, no service token, an account given); else the service
// address with the service token. Failures give Unconfigured with their message, among them
// "No Harkwell service address is set" and, when a token would travel over plain HTTP to a host
// that is not this machine, "Harkwell service address must use https:// to send a token".
// Requests run on `executor`, whose context must outlive the adapter.
zc_asr::AsrAdapterPtr asr_from(boost::asio::any_io_executor executor,
                               const zc_core::config::Config& config,
                               const std::optional<AccountAsr>& account);

// The language-model client of the settings, chosen as asr_from chooses (by the language-model
// mode), with the service's live and report model tiers and the timing of `options`; none when it
// cannot be built.
std::shared_ptr<zc_insight::llm::Llm> llm_from(boost::asio::any_io_executor executor,
                                               const zc_core::config::Config& config,
                                               const std::optional<AccountAsr>& account,
                                               zc_insight::llm::LlmOptions options = {});

}  // namespace zc_engine
