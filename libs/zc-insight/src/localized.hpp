#pragma once
// Choosing the entry of a table of localized texts for an output language. Pure.
#include <array>
#include <string>
#include <string_view>

#include "zc_insight/prompt_text.hpp"

namespace zc_insight::detail {

// The entry of `table` whose `code` is norm_lang(tag); the first entry (English) otherwise.
template <class Entry, std::size_t N>
const Entry& localized(const std::array<Entry, N>& table, std::string_view tag) {
  const std::string code = norm_lang(tag);
  for (const auto& entry : table)
    if (entry.code == code) return entry;
  return table[0];
}

}  // namespace zc_insight::detail
