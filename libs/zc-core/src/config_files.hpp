#pragma once
// File writing shared by the data folder functions and the settings document.
#include <filesystem>
#include <string_view>

namespace zc_core::config {

// write_private_bytes, and with `sync` the bytes are forced to stable storage before the close.
// Throws IoError.
void write_private_file(const std::filesystem::path& path, std::string_view bytes, bool sync);

}  // namespace zc_core::config
