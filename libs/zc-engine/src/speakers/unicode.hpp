#pragma once
// Unicode checks on text from outside (names, file paths), on ICU.
#include <string_view>

namespace zc_engine::speakers {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

}  // namespace zc_engine::speakers
