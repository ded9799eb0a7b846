#include "harkwell_desktop/mac/app_icon.hpp"

#include <gtk/gtk.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"

namespace harkwell_desktop::mac {

namespace fs = std::filesystem;

namespace {

constexpr int kIconSize = 64;

template <class T>
struct GDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GDeleter<T>>;

bool is_snap_path(std::string_view p) {
  if (!p.starts_with("/snap/")) return false;
  const auto name = p.substr(6);
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// The desktop entry of a Snap: "<name>_<name>.desktop", else the first "<name>_*.desktop", in
// the XDG application folders (snapd puts its folder on $XDG_DATA_DIRS).
std::optional<fs::path> snap_entry(std::string_view name) {
  std::vector<fs::path> dirs{fs::path(g_get_user_data_dir()) / "applications"};
  for (const char* const* d = g_get_system_data_dirs(); d && *d; ++d)
    dirs.push_back(fs::path(*d) / "applications");
  const std::string own = std::string(name) + "_" + std::string(name) + ".desktop";
  const std::string prefix = std::string(name) + "_";
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(dir / own, ec)) return dir / own;
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto file = it->path().filename().string();
      if (file.starts_with(prefix) && file.ends_with(".desktop")) return it->path();
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_nonempty(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return std::nullopt;
  return bytes;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The icon theme is not thread-safe; one lock serves every lookup in the process.
std::mutex& theme_mutex() {
  static std::mutex mu;
  return mu;
}

// The icon an entry names: a file for an absolute path, else a name of the icon theme (a name
// with a file extension is looked up without it, as the desktop entry rules allow). Null when the
// entry names none or cannot be read.
GIcon* entry_icon(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  gchar* value = nullptr;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error))
    value = g_key_file_get_locale_string(file, G_KEY_FILE_DESKTOP_GROUP,
                                         G_KEY_FILE_DESKTOP_KEY_ICON, nullptr, nullptr);
  if (error) g_error_free(error);
  g_key_file_free(file);
  if (!value) return nullptr;
  std::string name(value);
  g_free(value);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return nullptr;
  if (name.front() == '/') {
    GFile* f = g_file_new_for_path(name.c_str());
    GIcon* icon = g_file_icon_new(f);
    g_object_unref(f);
    return icon;
  }
  for (const char* ext : {".png", ".svg", ".xpm"}) {
    if (name.size() > 4 && name.ends_with(ext)) name.resize(name.size() - 4);
  }
  return g_themed_icon_new(name.c_str());
}

// Writes the entry's 64-pixel icon as PNG to `target`. False when there is none to load.
bool render_icon(const fs::path& entry, const fs::path& target) {
  std::lock_guard lock(theme_mutex());
  // The entry's Icon key read as it stands, not through GDesktopAppInfo: that refuses an entry
  // whose program is not on this process's PATH (a desktop started by a launcher often lacks
  // /usr/games, ~/.local/bin or /snap/bin), and such an application still has its icon.
  GPtr<GIcon> icon(entry_icon(entry));
  if (!icon) return false;
  // A theme of our own reads the icon folders as they are now (the default one caches them).
  GPtr<GtkIconTheme> theme(gtk_icon_theme_new());
  GPtr<GtkIconInfo> found(gtk_icon_theme_lookup_by_gicon(
      theme.get(), icon.get(), kIconSize,
      static_cast<GtkIconLookupFlags>(GTK_ICON_LOOKUP_FORCE_SIZE | GTK_ICON_LOOKUP_USE_BUILTIN)));
  if (!found) return false;
  GError* error = nullptr;
  GPtr<GdkPixbuf> pixbuf(gtk_icon_info_load_icon(found.get(), &error));
  if (error) g_error_free(error);
  if (!pixbuf) return false;
  error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf.get(), target.c_str(), "png", &error, nullptr);
  if (error) g_error_free(error);
  return saved;
}

}  // namespace

std::string icon_cache_name(std::string_view bundle_path) {
  std::string key;
  for (const char c : bundle_path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    key += keep ? c : '_';
  }
  if (key.size() > 120) key = key.substr(key.size() - 120);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bundle_path.data()), bundle_path.size(), digest);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return key + "-" + hex + ".png";
}

std::string app_icon_png(const std::string& bundle_path, const fs::path& cache_dir) {
  fs::path entry;
  std::error_code ec;
  if (is_snap_path(bundle_path)) {
    auto found = snap_entry(std::string_view(bundle_path).substr(6));
    if (!found) throw zc_core::Error("could not read the app icon");
    entry = *found;
  } else {
    const fs::path p(bundle_path);
    if (!p.is_absolute() || p.extension() != ".desktop" || !fs::is_regular_file(p, ec))
      throw zc_core::Error("not an app bundle");
    entry = p;
  }

  const fs::path cached = cache_dir / icon_cache_name(bundle_path);
  // A cached icon stands until its entry changes.
  const auto entry_time = fs::last_write_time(entry, ec);
  const bool entry_known = !ec;
  if (auto bytes = read_nonempty(cached)) {
    const auto cached_time = fs::last_write_time(cached, ec);
    if (!ec && (!entry_known || entry_time <= cached_time)) return *bytes;
  }

  fs::create_directories(cache_dir);
  const fs::path tmp = cache_dir / (".icon-" + zc_core::new_id() + ".png");
  if (!render_icon(entry, tmp)) {
    fs::remove(tmp, ec);
    throw zc_core::Error("could not read the app icon");
  }
  fs::rename(tmp, cached, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(ec);
  }
  return read_all(cached);
}

std::string_view to_string(Gesture g) {
  switch (g) {
    case Gesture::sent:
      return "sent";
    case Gesture::needs_permission:
      return "needs_permission";
    case Gesture::not_focused:
      return "not_focused";
  }
  return "not_focused";
}

}  // namespace harkwell_desktop::mac
