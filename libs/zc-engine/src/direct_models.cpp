// The models used directly by local tools: one clip transcribed, one chat call, each counted in
// the usage ledger like the recordings' use.
#include "zc_engine/engine.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace {

constexpr double kSamplesPerMinute = 16000.0 * 60.0;

// Records one ledger row without a recording; the answer stands whether or not it was kept.
boost::asio::awaitable<void> record_usage(std::shared_ptr<zc_store::Store> store,
                                          std::string provider, std::string unit, double qty,
                                          double usd) {
  auto add = [store, provider = std::move(provider), unit = std::move(unit), qty, usd] {
    store->add_usage(std::nullopt, provider, unit, qty, usd);
  };
  try {
    co_await zc_runtime::blocking(std::move(add));
  } catch (const std::exception&) {
  }
}

}  // namespace

boost::asio::awaitable<zc_asr::AsrOutput> Engine::transcribe_direct(
    std::vector<float> samples, std::optional<std::string> lang) {
  auto router = asr_;
  auto output = co_await router->transcribe_output(samples, std::move(lang));
  const double minutes = static_cast<double>(samples.size()) / kSamplesPerMinute;
  co_await record_usage(store_, output.adapter, "minutes", minutes,
                        minutes * output.usd_per_minute);
  co_return output;
}

boost::asio::awaitable<zc_insight::llm::Answer> Engine::chat_direct(std::string system,
                                                                    std::string user,
                                                                    std::uint32_t max_tokens) {
  const auto client = llm();
  if (!client) throw zc_core::Error("no model provider with an API key is configured");
  auto answer = co_await client->chat_json(std::move(system), std::move(user), max_tokens);
  const auto& usage = answer.usage;
  co_await record_usage(store_, usage.provider + ":" + usage.model, "tokens",
                        static_cast<double>(usage.input_tokens + usage.output_tokens), usage.usd);
  co_return answer;
}

}  // namespace zc_engine
