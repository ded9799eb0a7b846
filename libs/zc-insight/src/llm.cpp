/*
 * Rethrows a stored failure unchanged, or, when usage is known, nested in a FailureWithUsage that
 * carries its message and that usage.
 */
#include "zc_insight/llm/llm.hpp"

#include "http_exchange.hpp"

namespace zc_insight::llm {

void rethrow_with_usage(const std::exception_ptr& failure, const std::optional<Usage>& spent) {
  if (!spent) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    std::throw_with_nested(FailureWithUsage(detail::message_of(failure), *spent));
  }
}

}  // namespace zc_insight::llm
