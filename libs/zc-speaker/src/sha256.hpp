#pragma once
// A buffered file reader that reports I/O errors by path (the running digest is public).
#include <filesystem>
#include <functional>
#include <string_view>

#include "zc_speaker/sha256.hpp"

namespace zc_speaker::model {

// Reads the whole file in 8 KiB pieces, handing each to `piece`. Throws zc_core::Error
// "<path>: <reason>" when the file cannot be opened or read.
void read_pieces(const std::filesystem::path& path,
                 const std::function<void(std::string_view)>& piece);

}  // namespace zc_speaker::model
