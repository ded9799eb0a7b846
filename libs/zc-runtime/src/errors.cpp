/*
 * Builds the error for a receiver that fell behind, keeping the missed count both in the message
 * and as a number.
 */
#include "zc_runtime/errors.hpp"

#include <fmt/format.h>

namespace zc_runtime {

Lagged::Lagged(std::uint64_t missed)
    : zc_core::Error(fmt::format("receiver lagged behind by {} messages", missed)),
      missed_(missed) {}

}  // namespace zc_runtime
