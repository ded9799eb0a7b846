#pragma once
// The reference sources of a context project as the user listed them, without the entries that
// repeat an earlier one. Pure functions.
#include <string>
#include <vector>

namespace zc_engine {

// `sources` without every entry whose text, trimmed of Unicode white space, equals the trimmed
// text of an earlier entry. Kept entries keep their order and their untrimmed text.
std::vector<std::string> without_repeated_sources(const std::vector<std::string>& sources);

}  // namespace zc_engine
