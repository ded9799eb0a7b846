#pragma once
// The number check of model-written text: every number a bullet or point states must occur in the
// transcript text it cites. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_insight::numbers {

// The number tokens of `text` in order: runs of ASCII digits, with a full stop or comma that is
// followed by a digit taken in (the full stop kept, the comma dropped). "3.5%" gives 3.5,
// "1,000" gives 1000, "2.0.1" gives 2.0.1, "-7" gives 7. Other digit characters do not count.
std::vector<std::string> extract(std::string_view text);

// The first number token of `text` that `source` does not support, or none. Integers up to 10
// written without a full stop need no support; any other token is supported by an equal source
// token, or by one that equals it once every trailing ".0" is removed (12 by 12.0, not by 12.00).
std::optional<std::string> check(std::string_view text, std::string_view source);

}  // namespace zc_insight::numbers
