#pragma once
// The server entry "harkwell" in an AI client's own JSON configuration file: reading whether it
// is there, writing and removing it, and replacing the file as a whole. Everything else in the
// file belongs to the client and survives. Files are written pretty (two spaces), keys of every
// object in ascending byte order, one final line feed. No lock: the rename is the only step an
// AI client reading the file can see. Blocking; safe from any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zc_core/json/parse.hpp"

namespace harkwell_desktop::mcp {

// The text of `doc` in the written form (no final line feed): pretty, keys sorted at every level,
// ill-formed UTF-8 written as U+FFFD.
std::string render_sorted(const zc_core::json::Value& doc);

// True when the file reads as UTF-8 JSON whose "mcpServers"."harkwell"."command" is a text that
// is not blank. Never fails.
bool is_client_connected(const std::filesystem::path& file);

// Sets mcpServers.<name> to {"args", "command"} (replacing the entry whole) and rewrites the file
// with write_json_atomic. A missing, empty or blank file starts from {}. Throws zc_core::Error:
// "Existing config is not valid JSON: <reason at line L column C>", "Existing config root must be
// a JSON object", "\"mcpServers\" in config must be a JSON object"; or the file system's error.
// Nothing is written when it throws before the write.
void upsert_mcp_config(const std::filesystem::path& file, std::string_view name,
                       std::string_view command, const std::vector<std::string>& args);

// Removes mcpServers.<name> when it is there and rewrites the file; otherwise writes nothing.
// Throws the parse error above or the file system's error.
void remove_mcp_config(const std::filesystem::path& file, std::string_view name);

// Creates the folder, copies an existing file to "<file>.bak" (failures ignored; whatever stands
// at that path, a symbolic link too, is replaced, never written through), writes the document to
// ".harkwell-mcp-<id>.tmp" beside the file it replaces (0600, or the existing file's mode) and
// renames it over that file. When `file` is a symbolic link, the file replaced is the one its
// links end at, and the link stays. A failure throws the file system's error and leaves no
// temporary file.
void write_json_atomic(const std::filesystem::path& file, const zc_core::json::Value& doc);

}  // namespace harkwell_desktop::mcp
