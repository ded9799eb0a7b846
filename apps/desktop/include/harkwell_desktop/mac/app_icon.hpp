#pragma once
// Application icons for the bridge screen, and the reply of the browser-tab focus gesture.
#include <filesystem>
#include <string>
#include <string_view>

namespace harkwell_desktop::mac {

// The 64-pixel PNG of an application: `bundle_path` is a desktop entry's absolute path or
// "/snap/<name>" (else zc_core::Error "not an app bundle"); the entry's icon from the icon theme
// (GTK), cached in `cache_dir` as <key>-<8 hex of the path's SHA-256>.png, where the key is the
// path with every character but ASCII letters and digits made "_" (its last 120). A cache file
// older than the entry is made again. Writes through a temporary file and a rename. Throws
// "could not read the app icon" when the entry has no icon the theme can load, or the file
// system's error. Blocking; safe from any thread.
std::string app_icon_png(const std::string& bundle_path, const std::filesystem::path& cache_dir);

// The cache file's name (without folder) for a bundle path.
std::string icon_cache_name(std::string_view bundle_path);

// The outcome of the browser-tab focus gesture.
enum class Gesture { sent, needs_permission, not_focused };
// "sent", "needs_permission" or "not_focused".
std::string_view to_string(Gesture g);

}  // namespace harkwell_desktop::mac
