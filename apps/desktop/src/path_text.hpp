#pragma once
// A path as UTF-8 text for the user interface and the files we write: every ill-formed byte
// becomes U+FFFD.
#include <filesystem>
#include <string>

#include "zc_core/config/text.hpp"
#include "zc_core/utf8.hpp"

namespace harkwell_desktop::detail {

inline std::string lossy_text(std::string_view bytes) {
  if (zc_core::config::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();)
    zc_core::utf8::append(out, zc_core::config::text::next_code_point(bytes, pos));
  return out;
}

inline std::string path_text(const std::filesystem::path& p) {
  return lossy_text(p.native());
}

}  // namespace harkwell_desktop::detail
