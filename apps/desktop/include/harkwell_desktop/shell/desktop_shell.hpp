#pragma once
// The desktop shell's facilities for the commands on GTK: dialogs and the clipboard on the UI
// thread, the browser tab hub for tab recordings, the menus rebuilt on the UI thread, and the
// application's folders.
#include <filesystem>
#include <functional>
#include <memory>

#include "harkwell_desktop/shell/app_state.hpp"

namespace zc_local_api::browser_sources {
class BrowserSources;
}

namespace harkwell_desktop {

class DesktopShell final : public Shell {
 public:
  // `rebuild_menus` runs on the UI thread for apply_menus.
  DesktopShell(std::shared_ptr<zc_local_api::browser_sources::BrowserSources> browser_sources,
               std::function<void(l10n::Lang)> rebuild_menus,
               std::optional<std::filesystem::path> resource_dir);

  void apply_menus(l10n::Lang lang) override;
  std::optional<TabRecording> tab_recording(const std::string& id) override;
  TabControlOutcome tab_control(const std::string& id, const std::string& control,
                                const nlohmann::json& value) override;
  std::optional<std::filesystem::path> open_file(const OpenFileDialog& dialog) override;
  std::optional<std::vector<std::string>> open_many(const OpenManyDialog& dialog) override;
  std::optional<std::string> save_file(const SaveFileDialog& dialog) override;
  std::optional<std::string> pick_folder(const FolderDialog& dialog) override;
  std::optional<std::filesystem::path> downloads_dir() override;
  bool copy_text(const std::string& text) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::filesystem::path cache_dir() override;

 private:
  std::shared_ptr<zc_local_api::browser_sources::BrowserSources> browser_sources_;
  std::function<void(l10n::Lang)> rebuild_menus_;
  std::optional<std::filesystem::path> resource_dir_;
};

// The application's resource folder: "../share/harkwell" beside the running program, else (in
// a development build) the build tree's; none when neither exists.
std::optional<std::filesystem::path> find_resource_dir();
// The application's own cache folder under the user's cache folder (created on use).
std::filesystem::path app_cache_dir();

}  // namespace harkwell_desktop
