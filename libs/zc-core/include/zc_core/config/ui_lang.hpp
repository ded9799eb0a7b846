#pragma once
// The one rule that reduces a language tag (the settings' `output_lang`, a tag from outside) to
// one of the eight interface languages, shared by the menus, the dialogs and the exported labels
// so that they always agree. Pure functions, safe from any thread.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zc_core::config {

// The interface languages in the order that indexes every per-language table; English first, the
// fallback.
inline constexpr std::array<std::string_view, 8> kUiLangs = {"en", "es", "de", "fr",
                                                             "ja", "ru", "zh", "pt"};

// The index in kUiLangs of `tag`: trimmed of Unicode white space (a no-break space too), ASCII
// capitals lowered (nothing else), cut before the first "_" or "-", and matched exactly; 0 (en)
// for every tag that names none of the other seven.
std::size_t ui_lang_index(std::string_view tag);

// The interface language that a locale name stands for, as its tag in kUiLangs: the language part
// before "_", "." or "@" ("de_DE.UTF-8" is "de"), "en" for "C" and "POSIX" with or without a
// codeset ("C.UTF-8"); empty when it names none of the eight.
std::string_view locale_ui_lang(std::string_view locale);

// The `output_lang` that a first start writes: locale_ui_lang of the first of LC_ALL, LC_MESSAGES
// and LANG that is set and not empty, looked up through `env` (null for a variable that is not
// set, as std::getenv answers); the default "zh" when none is set or it names no interface
// language.
std::string first_start_output_lang(const std::function<const char*(const char*)>& env);

}  // namespace zc_core::config
