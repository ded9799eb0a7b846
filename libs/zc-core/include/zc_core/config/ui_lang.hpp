#pragma once
// The one rule that reduces a language tag (the settings' `output_lang`, a tag from outside) to
// one of the eight interface languages, shared by the menus, the dialogs and the exported labels
// so that they always agree. Pure functions, safe from any thread.
#include <array>
#include <cstddef>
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

}  // namespace zc_core::config
