#pragma once
// The main window's size and maximized state, kept between starts in the data folder's
// "window_state.json". The window is given its stored geometry before it is first shown, fitted
// to the screen it opens on, and every later change is written back.
#include <filesystem>
#include <optional>

typedef struct _GtkWindow GtkWindow;

namespace harkwell_desktop::window_geometry {

// The window's size when not maximized (logical pixels) and whether it was maximized.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// The file that holds the geometry in `data_dir`.
std::filesystem::path state_file(const std::filesystem::path& data_dir);

// The stored geometry; none when the file is missing, unreadable or holds no positive size.
std::optional<WindowGeometry> load(const std::filesystem::path& data_dir);

// Writes `geometry` in place of the stored one (a new file renamed over the old). Throws
// zc_core::Error when the folder is missing or the file cannot be written.
void save(const std::filesystem::path& data_dir, const WindowGeometry& geometry);

// `geometry` fitted to a screen area of `area_width` x `area_height`: never larger than the
// area, never smaller than the window's least size (unless the area itself is smaller).
WindowGeometry fit(WindowGeometry geometry, int area_width, int area_height, int min_width,
                   int min_height);

// Gives `window` (not yet shown) the geometry stored in `data_dir`, fitted to the work area of
// the screen, and keeps the file up to date while the window lives: changes are written once
// they settle, and what is still unwritten when the window is destroyed is written then. Write
// failures are logged. On the UI thread.
void keep(GtkWindow* window, const std::filesystem::path& data_dir, int min_width, int min_height);

}  // namespace harkwell_desktop::window_geometry
