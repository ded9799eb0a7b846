#pragma once
// Housekeeping of archive folders: interrupted writes, deletion, free space. Stateless functions;
// safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zc_recorder {

// Free space a recording needs to start: 256 MiB.
inline constexpr std::uint64_t kDiskReserveBytes = 268'435'456;

// Deletes the leftover ".part" files of interrupted writes in `dir`. Never fails: a missing
// folder, unreadable entries and failed deletions are ignored.
void clean_partial(const std::filesystem::path& dir);

// Deletes the segment files of an archive (names of at least 6 digits + ".flac" or ".flac.part")
// and then the folder, which stays without error when other files remain. Throws zc_core::Error
// "Invalid recording archive" when `dir` is not a real directory (a symbolic link is not), or
// with the system's message on any other failure.
void remove_archive(const std::filesystem::path& dir);

// Bytes available to unprivileged users on the volume holding `path`; none when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// True when the free space is unknown or at least kDiskReserveBytes.
bool has_disk_reserve(const std::filesystem::path& path);

}  // namespace zc_recorder
