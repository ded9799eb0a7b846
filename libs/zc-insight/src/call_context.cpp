#include "zc_insight/llm/call_context.hpp"

#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace zc_insight::llm {
namespace asio = boost::asio;

namespace {

// What a computation carries: its call context and its deadline, either of them or both.
struct Carried {
  std::optional<CallContext> context;
  std::optional<CallDeadline> deadline;
};

// An executor that runs everything on the executor it wraps and carries a call context and a
// deadline. A coroutine started on it reads them back through this_coro::executor; the executor
// it hands to the operations it awaits is this one, so their completions resume it with both
// still attached. A strand made from it is a different type and so carries nothing.
class ContextExecutor {
 public:
  ContextExecutor(asio::any_io_executor inner, std::shared_ptr<const Carried> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const asio::any_io_executor& inner() const { return inner_; }
  const Carried& carried() const { return *context_; }

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute(std::forward<Function>(f));
  }

  template <typename Property>
  requires asio::can_query<const asio::any_io_executor&, const Property&>::value decltype(auto)
  query(const Property& p) const {
    return asio::query(inner_, p);
  }

  template <typename Property>
  requires asio::can_require<const asio::any_io_executor&, const Property&>::value ContextExecutor
  require(const Property& p)
  const { return ContextExecutor(asio::require(inner_, p), context_); }

  template <typename Property>
  requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value ContextExecutor
  prefer(const Property& p)
  const { return ContextExecutor(asio::prefer(inner_, p), context_); }

  bool operator==(const ContextExecutor& other) const noexcept {
    return inner_ == other.inner_ && context_ == other.context_;
  }
  bool operator!=(const ContextExecutor& other) const noexcept { return !(*this == other); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<const Carried> context_;
};

static_assert(asio::execution::is_executor<ContextExecutor>::value);

}  // namespace

namespace detail {

namespace {

asio::any_io_executor carrying(const asio::any_io_executor& executor,
                               const std::function<void(Carried&)>& change) {
  asio::any_io_executor inner = executor;
  Carried carried;
  if (const auto* outer = executor.target<ContextExecutor>()) {
    inner = outer->inner();
    carried = outer->carried();
  }
  change(carried);
  return ContextExecutor(std::move(inner), std::make_shared<const Carried>(std::move(carried)));
}

}  // namespace

asio::any_io_executor with_context(const asio::any_io_executor& executor, CallContext context) {
  return carrying(executor, [&](Carried& c) { c.context = std::move(context); });
}

asio::any_io_executor with_deadline(const asio::any_io_executor& executor, CallDeadline deadline) {
  return carrying(executor, [&](Carried& c) {
    if (!c.deadline || deadline < *c.deadline) c.deadline = deadline;
  });
}

}  // namespace detail

asio::awaitable<std::optional<CallContext>> CallContextSlot::get() const {
  const auto executor = co_await asio::this_coro::executor;
  if (const auto* carrier = executor.target<ContextExecutor>())
    co_return carrier->carried().context;
  co_return std::nullopt;
}

asio::awaitable<std::optional<CallDeadline>> CallDeadlineSlot::get() const {
  const auto executor = co_await asio::this_coro::executor;
  if (const auto* carrier = executor.target<ContextExecutor>())
    co_return carrier->carried().deadline;
  co_return std::nullopt;
}

}  // namespace zc_insight::llm
