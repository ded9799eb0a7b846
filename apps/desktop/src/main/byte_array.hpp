#pragma once
// The fast reading of a large byte array argument ("bytes": [82, 73, ...], megabytes long)
// straight from the argument text, without a JSON value per element.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace harkwell_desktop::main {

struct ByteArray {
  std::vector<std::uint8_t> data;
  std::size_t begin = 0;  // the array's "[" in the text
  std::size_t end = 0;    // one past its "]"
};

// The last member `key` of the top-level object of `text` when its value is an array of plain
// decimal integers 0-255 (no sign, fraction, exponent or leading zero); none when there is no
// such member, when any occurrence of the key has another value, or when a top-level key holds an
// escape. `text` may be malformed: the caller still parses the rest of it, so a wrong guess here
// can only cost speed, never accept what the JSON reader refuses.
std::optional<ByteArray> find_byte_array(std::string_view text, std::string_view key);

}  // namespace harkwell_desktop::main
