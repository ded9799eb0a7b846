#pragma once
// The commands "export_audio", "export_recording_selection", "load_evidence_audio" and "export":
// the engine's WAV images and documents saved through the save dialog (or, for evidence, handed
// back). Each `_now` body is blocking (store, archive, dialog, file) and throws zc_core::Error or
// the engine's, store's and file system's errors; the awaitable commands run it on the blocking
// pool with failures as err() messages. Nothing is written before a path is chosen.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harkwell_desktop/shell/app_state.hpp"
#include "zc_recorder/archive_wav.hpp"

namespace harkwell_desktop {

// "{:02}.{:02}": minutes (not wrapped at 60) and seconds.
std::string selection_label(std::int64_t ms);

std::optional<std::string> export_audio_now(AppState& state, const std::string& id,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& title);
boost::asio::awaitable<std::optional<std::string>> export_audio(AppState& state, std::string id,
                                                                std::optional<std::string> name,
                                                                std::optional<std::string> title);

// The engine checks the range ("Invalid audio selection", "No archived audio in this selection").
std::optional<std::string> export_recording_selection_now(AppState& state, const std::string& id,
                                                          std::int64_t start_ms,
                                                          std::int64_t end_ms,
                                                          const std::optional<std::string>& name,
                                                          const std::optional<std::string>& title);
boost::asio::awaitable<std::optional<std::string>> export_recording_selection(
    AppState& state, std::string id, std::int64_t start_ms, std::int64_t end_ms,
    std::optional<std::string> name, std::optional<std::string> title);

// At most the first 30 s of a current transcript event as WAV; "Evidence is no longer available"
// for an event that is not (or no longer) current.
std::vector<std::uint8_t> load_evidence_audio_now(AppState& state, const std::string& id,
                                                  const std::string& event_id);
// The same image, made while it is read (the command's answer); the same errors before a byte.
zc_recorder::ArchiveWav open_evidence_audio_now(AppState& state, const std::string& id,
                                                const std::string& event_id);
boost::asio::awaitable<zc_recorder::ArchiveWav> load_evidence_audio(AppState& state, std::string id,
                                                                    std::string event_id);

// The command "export" ("export" is a keyword): "md" or "markdown", "srt", "vtt", "json";
// else "bad format" before the recording is read.
std::optional<std::string> export_document_now(AppState& state, const std::string& id,
                                               const std::string& format,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& title);
boost::asio::awaitable<std::optional<std::string>> export_document(
    AppState& state, std::string id, std::string format, std::optional<std::string> name,
    std::optional<std::string> title);

}  // namespace harkwell_desktop
