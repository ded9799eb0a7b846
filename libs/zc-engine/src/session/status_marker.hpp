#pragma once
// A recording's status marker: a small file in its archive folder, made when the recording starts
// with room for its final status. When the final status cannot be stored (the disk full), it is
// kept here by overwriting the file in place, which needs no new disk space, and the next start's
// recovery stores it. Free functions; any thread, one writer per folder.
#include <filesystem>
#include <optional>

#include "zc_store/store.hpp"

namespace zc_engine::session {

// The marker's name inside a recording's folder.
inline constexpr const char* kStatusMarkerName = "status.json";

// Writes the empty marker into `folder` (which exists), its whole size allocated. Throws
// zc_core::Error with the system's message.
void create_status_marker(const std::filesystem::path& folder);

// Writes `kept` over the marker, within its size (a long failure text is shortened), and flushes
// it to the disk. False when there is no marker or the write failed; never throws.
bool keep_status(const std::filesystem::path& folder, const zc_store::KeptStatus& kept) noexcept;

// The status kept in the folder's marker; none without a marker, for a marker that keeps nothing,
// or for one that does not read as a kept final status. Never throws.
std::optional<zc_store::KeptStatus> kept_status(const std::filesystem::path& folder) noexcept;

// Deletes the folder's marker; a missing one is fine. Never throws.
void remove_status_marker(const std::filesystem::path& folder) noexcept;

}  // namespace zc_engine::session
