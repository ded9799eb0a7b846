#pragma once
// Small text operations of the model clients. Pure functions.
#include <string>
#include <string_view>

namespace zc_insight::llm::detail {

// `s` without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// `s` with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// The start of an error body as quoted in a message: every occurrence of `secret` (when not
// empty) replaced by "[redacted]", invalid UTF-8 replaced by U+FFFD, cut to 300 characters.
std::string body_excerpt(std::string_view body, std::string_view secret,
                         std::string_view other_secret = {});

}  // namespace zc_insight::llm::detail
