/*
 * Converts float vectors to and from the little-endian bytes kept in SQLite BLOBs. Reads from a
 * span or a statement column both end in floats_of, which checks the length before it copies.
 * Writes bind the floats' own bytes on a little-endian host and go through to_blob's byte swap on
 * a big-endian one, so the stored form is the same on both.
 */
#include "zc_store/voice_blob.hpp"

#include <sqlite3.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "voice_columns.hpp"
#include "zc_core/error.hpp"
#include "zc_store/connection.hpp"

namespace zc_store::voices {
namespace {

void check_length(std::size_t bytes) {
  if (bytes % sizeof(float) != 0)
    throw zc_core::Error("Damaged voice vector: " + std::to_string(bytes) +
                         " bytes is not a whole number of 32-bit floats");
}

std::vector<float> floats_of(const void* data, std::size_t bytes) {
  // Must precede the division, which would silently drop a remainder: 8 bytes give two floats, 10
  // bytes throw.
  check_length(bytes);
  std::vector<float> out(bytes / sizeof(float));
  // SQLite hands out a null pointer for a zero-length BLOB, and memcpy must not be given one even
  // for zero bytes.
  if (bytes == 0) return out;
  std::memcpy(out.data(), data, bytes);
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : out)
      f = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(f)));
  }
  return out;
}

}  // namespace

std::vector<std::byte> to_blob(std::span<const float> vector) {
  std::vector<std::byte> out(vector.size() * sizeof(float));
  if (vector.empty()) return out;
  std::memcpy(out.data(), vector.data(), out.size());
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      const auto le = __builtin_bswap32(std::bit_cast<std::uint32_t>(vector[i]));
      std::memcpy(out.data() + i * sizeof(float), &le, sizeof(le));
    }
  }
  return out;
}

std::vector<float> from_blob(std::span<const std::byte> blob) {
  return floats_of(blob.data(), blob.size());
}

void bind_vector(Statement& st, int index, std::span<const float> vector) {
  if (vector.empty()) {
    // An empty span may carry a null data pointer, which SQLite's ordinary blob binding would
    // store as NULL.
    const int rc = sqlite3_bind_zeroblob(st.handle(), index, 0);
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errstr(rc), rc);
    return;
  }
  if constexpr (std::endian::native == std::endian::little) {
    st.bind_blob(index, std::as_bytes(vector));
  } else {
    const auto bytes = to_blob(vector);
    st.bind_blob(index, bytes);
  }
}

std::vector<float> column_vector(const Statement& st, int col) {
  // The pointer first, then the length: asking for the length first may convert the value.
  const void* data = sqlite3_column_blob(st.handle(), col);
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), col));
  // Copies the bytes at once, because SQLite's pointer lasts only until the statement is stepped,
  // reset or finalized. A NULL column has no bytes and comes back as an empty vector.
  return floats_of(data, bytes);
}

}  // namespace zc_store::voices
