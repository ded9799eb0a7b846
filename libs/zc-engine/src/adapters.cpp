// Choosing the transcription adapter and the language-model client from the settings.
#include "zc_engine/adapters.hpp"

#include "zc_asr/from_config.hpp"
#include "zc_asr/service_asr.hpp"
#include "zc_insight/llm/http_llm.hpp"
#include "zc_net/secret_transport.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {
namespace {

constexpr const char* kTokenOverHttp = "Harkwell service address must use https:// to send a token";

// An empty string is blank too, because the search finds nothing in it either: "" and " \t" are
// blank, " a" is not.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Whether the signed-in account serves: not a local service, no token typed in, an account given.
bool use_account(const zc_core::config::ServiceConfig& service,
                 const std::optional<AccountAsr>& account) {
  // The has_value() test lets asr_from and llm_from dereference the account without checking it
  // again. A typed token wins over a signed-in account.
  return service.env != "local" && blank(service.token) && account.has_value();
}

}  // namespace

zc_asr::Task<std::vector<zc_asr::AsrSegment>> Unconfigured::transcribe(std::span<const float>,
                                                                       std::optional<std::string>) {
  throw zc_core::Error(message_);
  // Never reached, but it makes the function a coroutine, so the error is raised inside the task
  // rather than by a plain call. The body reads message_, so the adapter must outlive the task.
  co_return std::vector<zc_asr::AsrSegment>{};
}

zc_asr::Task<std::vector<zc_asr::AsrSegment>> Unconfigured::transcribe_once(
    std::span<const float>, std::optional<std::string>) {
  throw zc_core::Error(message_);
  co_return std::vector<zc_asr::AsrSegment>{};
}

zc_asr::Task<zc_asr::AsrOutput> Unconfigured::transcribe_output(std::span<const float>,
                                                                std::optional<std::string>) {
  throw zc_core::Error(message_);
  co_return zc_asr::AsrOutput{};
}

bool is_custom_mode(const std::string& mode) { return mode == "custom"; }

// The result refers into `config`, which must outlive it. With mode "custom" and llm_mode unset
// both services are custom; setting llm_mode changes the language model alone.
const std::string& llm_mode(const zc_core::config::Config& config) {
  return config.service.llm_mode ? *config.service.llm_mode : config.service.mode;
}

// Configuration errors do not escape: the catch turns them into an Unconfigured adapter, so the
// reason reaches the user when a transcription is tried.
zc_asr::AsrAdapterPtr asr_from(boost::asio::any_io_executor executor,
                               const zc_core::config::Config& config,
                               const std::optional<AccountAsr>& account) {
  const auto& service = config.service;
  try {
    if (is_custom_mode(service.mode)) return zc_asr::from_config(config.asr, executor);
    if (use_account(service, account)) {
      // Runs before the token is handed to the adapter; its exception becomes the Unconfigured
      // message below.
      zc_net::require_secret_transport(account->service_url, kTokenOverHttp);
      return zc_asr::ServiceAsr::with_account(executor, account->service_url, account->token,
                                              config.asr.transport);
    }
    const std::string base = service.base_url();
    if (base.empty()) return std::make_shared<Unconfigured>("No Harkwell service address is set");
    // With a blank token there is no secret to protect, so the address is not checked here.
    if (!blank(service.token)) zc_net::require_secret_transport(base, kTokenOverHttp);
    return zc_asr::ServiceAsr::with_transport(executor, base, service.token, service.env,
                                              config.asr.transport);
  } catch (const std::exception& e) {
    return std::make_shared<Unconfigured>(e.what());
  }
}

// Unlike asr_from, this reports an unusable configuration as null, so callers must test the result
// before using it.
std::shared_ptr<zc_insight::llm::Llm> llm_from(boost::asio::any_io_executor executor,
                                               const zc_core::config::Config& config,
                                               const std::optional<AccountAsr>& account,
                                               zc_insight::llm::LlmOptions options) {
  using zc_insight::llm::ServiceLlm;
  const auto& service = config.service;
  try {
    if (is_custom_mode(llm_mode(config)))
      return zc_insight::llm::HttpLlm::from_config(executor, config.llm, options);
    // An account without llm_auth falls through to the configured address, with the service token
    // that use_account has just found blank.
    if (use_account(service, account) && account->llm_auth) {
      return ServiceLlm::with_account(executor, account->service_url, account->llm_auth, options)
          ->with_tiers(service.live_model, service.report_model);
    }
    const std::string base = service.base_url();
    if (base.empty()) return nullptr;
    return ServiceLlm::create(executor, base, service.token, options)
        ->with_tiers(service.live_model, service.report_model);
  } catch (const std::exception& e) {
    // The caller sees only null, so this log line is the one place where the reason is kept.
    zc_runtime::logger("zc_engine")->debug("no language-model client: {}", e.what());
    return nullptr;
  }
}

}  // namespace zc_engine
