/*
 * Maps language tags and POSIX locale names to entries of kUiLangs and picks the output language
 * for a first start. Index 0 is both English and the answer for an unknown tag, so locale_ui_lang
 * has to separate the two cases itself.
 */
#include "zc_core/config/ui_lang.hpp"

#include "zc_core/config/config.hpp"
#include "zc_core/config/text.hpp"

namespace zc_core::config {

std::size_t ui_lang_index(std::string_view tag) {
  tag = text::trim(tag);
  // Only the primary subtag counts: "pt-BR" and "pt_BR" both become "pt".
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

std::string_view locale_ui_lang(std::string_view locale) {
  const std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return kUiLangs[0];
  const std::string_view language = name.substr(0, name.find('_'));
  // ui_lang_index reads every other tag as English; only "en" itself is.
  const std::size_t index = ui_lang_index(language);
  if (index == 0 && language != "en") return {};
  return kUiLangs[index];
}

std::string first_start_output_lang(const std::function<const char*(const char*)>& env) {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = env(variable);
    // Unset and empty variables are skipped. The first one with a value decides, even if its
    // language is not offered; later ones are then not read.
    if (value == nullptr || *value == '\0') continue;
    const std::string_view lang = locale_ui_lang(value);
    return lang.empty() ? default_output_lang() : std::string(lang);
  }
  return default_output_lang();
}

}  // namespace zc_core::config
