/*
 * Gives the rest of the program its desktop services by forwarding them: dialogs and the clipboard
 * go to gtk_ui, tab recordings to the shared browser sources. Dialog and clipboard calls run on
 * the UI thread and hold the caller until they finish, whereas a menu rebuild is posted there.
 * Browser sources, rebuild callback and resource folder may each be absent.
 */
#include "harkwell_desktop/shell/desktop_shell.hpp"

#include <glib.h>

#include <system_error>

#include "harkwell_desktop/shell/gtk_ui.hpp"
#include "harkwell_desktop/shell/tab_control.hpp"
#include "zc_core/error.hpp"
#include "zc_local_api/browser_sources.hpp"

namespace harkwell_desktop {

DesktopShell::DesktopShell(
    std::shared_ptr<zc_local_api::browser_sources::BrowserSources> browser_sources,
    std::function<void(l10n::Lang)> rebuild_menus,
    std::optional<std::filesystem::path> resource_dir)
    : browser_sources_(std::move(browser_sources)), rebuild_menus_(std::move(rebuild_menus)),
      resource_dir_(std::move(resource_dir)) {}

void DesktopShell::apply_menus(l10n::Lang lang) {
  if (!rebuild_menus_) return;
  // The closure carries its own copy of the callback, so it doesn't rely on this object still
  // existing when the UI thread gets to it. Called on the UI thread itself, post runs it before
  // returning.
  gtk_ui::post([fn = rebuild_menus_, lang] { fn(lang); });
}

std::optional<TabRecording> DesktopShell::tab_recording(const std::string& id) {
  if (!browser_sources_) return std::nullopt;
  auto recording = browser_sources_->recording(id);
  if (!recording) return std::nullopt;
  return TabRecording{recording->session_id, recording->backend};
}

TabControlOutcome DesktopShell::tab_control(const std::string& id, const std::string& control,
                                            const nlohmann::json& value) {
  // The namespace is spelled out because this method hides the free function of the same name. The
  // pointer passed may be null.
  switch (harkwell_desktop::tab_control(browser_sources_.get(), id, control, value)) {
    case TabRoute::not_tab_recording:
      return TabControlOutcome::no_tab_recording;
    case TabRoute::sent:
      return TabControlOutcome::sent;
    case TabRoute::failed:
      // A failed send leaves the switch for the throw below, so callers get it as an exception and
      // not as an outcome.
      break;
  }
  throw zc_core::Error(std::string(kBrowserNotResponding));
}

std::optional<std::filesystem::path> DesktopShell::open_file(const OpenFileDialog& dialog) {
  return gtk_ui::open_file(dialog);
}

std::optional<std::string> DesktopShell::save_file(const SaveFileDialog& dialog) {
  return gtk_ui::save_file(dialog);
}

std::optional<std::vector<std::string>> DesktopShell::open_many(const OpenManyDialog& dialog) {
  return gtk_ui::open_many(dialog);
}

std::optional<std::string> DesktopShell::pick_folder(const FolderDialog& dialog) {
  return gtk_ui::pick_folder(dialog);
}

std::optional<std::filesystem::path> DesktopShell::downloads_dir() {
  return gtk_ui::downloads_dir();
}

bool DesktopShell::copy_text(const std::string& text) { return gtk_ui::copy_text(text); }

std::optional<std::filesystem::path> DesktopShell::resource_dir() { return resource_dir_; }

std::filesystem::path DesktopShell::cache_dir() { return app_cache_dir(); }

// Looks beside the running program first: /opt/x/bin/app gives /opt/x/share/harkwell. The
// development folder is tried only after that.
std::optional<std::filesystem::path> find_resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto installed = exe.parent_path().parent_path() / "share" / "harkwell";
    // With an error code, a missing or unreadable folder yields false instead of throwing, and the
    // search goes on.
    if (std::filesystem::is_directory(installed, ec)) return installed;
  }
#ifdef HARKWELL_DEV_RESOURCE_DIR
  const std::filesystem::path dev = HARKWELL_DEV_RESOURCE_DIR;
  if (std::filesystem::is_directory(dev, ec)) return dev;
#endif
  return std::nullopt;
}

std::filesystem::path app_cache_dir() {
  return std::filesystem::path(g_get_user_cache_dir()) / "com.harkwell.desktop";
}

}  // namespace harkwell_desktop
