// What the user missed in the last minutes of a recording.
#include "usage_entry.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

boost::asio::awaitable<zc_insight::Missed> Engine::missed(std::string id, std::int64_t minutes) {
  const std::string lang = config().output_lang;
  std::shared_ptr<const zc_insight::llm::Llm> client = llm();
  std::optional<zc_insight::llm::Usage> spent;
  std::exception_ptr failure;
  std::optional<zc_insight::MissedAnswer> answer;
  try {
    answer.emplace(co_await zc_insight::missed(store_, id, lang, std::move(client), minutes));
    spent = answer->usage;
  } catch (const zc_insight::llm::FailureWithUsage& e) {
    // The calls that completed before the failure were paid for.
    spent = e.usage();
    failure = std::current_exception();
  }
  if (spent) {
    auto add = [store = store_, id, usage = *spent] { add_model_usage(*store, id, usage); };
    if (failure) {
      try {
        co_await zc_runtime::blocking(std::move(add));
      } catch (const std::exception&) {
      }
    } else {
      co_await zc_runtime::blocking(std::move(add));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(answer->missed);
}

}  // namespace zc_engine
