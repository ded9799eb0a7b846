#include "zc_core/config/ui_lang.hpp"

#include "zc_core/config/text.hpp"

namespace zc_core::config {

std::size_t ui_lang_index(std::string_view tag) {
  tag = text::trim(tag);
  tag = tag.substr(0, tag.find_first_of("_-"));
  if (tag.size() != 2) return 0;
  char code[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const char c = tag[i];
    code[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (std::size_t i = 1; i < kUiLangs.size(); ++i)
    if (kUiLangs[i] == std::string_view(code, 2)) return i;
  return 0;
}

}  // namespace zc_core::config
