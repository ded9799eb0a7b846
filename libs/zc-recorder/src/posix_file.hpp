#pragma once
// Small POSIX file operations of the archive, each failing with zc_core::Error
// "<what> <path>: <system message>". Safe from any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace zc_recorder {

[[noreturn]] void throw_system_error(std::string_view what, const std::filesystem::path& path,
                                     int err);

// Opens `path` for writing, created (0644) or truncated.
int create_file(const std::filesystem::path& path);
// Writes all of `bytes` at `offset` of `fd`.
void write_at(int fd, std::span<const std::uint8_t> bytes, std::size_t offset,
              const std::filesystem::path& path);
// Makes the written data durable (fdatasync).
void sync_data(int fd, const std::filesystem::path& path);
// Closes `fd`; the error a deferred write reports there is thrown.
void close_file(int fd, const std::filesystem::path& path);

// Creates or truncates `path` with `bytes`, durable when `sync`.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool sync);

// Renames `from` to `to` and makes the rename durable with a sync of `to`'s folder. A failed
// rename is "cannot rename <name>" with `name` (the file the caller is about), a failed sync
// "cannot sync folder <folder>"; after the latter the rename has happened.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::filesystem::path& name);

}  // namespace zc_recorder
