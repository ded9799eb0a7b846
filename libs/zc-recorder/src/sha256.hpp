#pragma once
// SHA-256 of a byte buffer as 64 lower-case hex digits.
#include <cstdint>
#include <span>
#include <string>

namespace zc_recorder {

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace zc_recorder
