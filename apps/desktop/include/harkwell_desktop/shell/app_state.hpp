#pragma once
// The application state that the settings and integration commands receive, and the desktop
// shell's facilities they use (menus, the browser tab hub, dialogs, resource and cache folders)
// behind one small interface. The window shell provides the real Shell; tests provide their own.
// AppState is shared by every command thread; its fields are set before the first command.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/l10n.hpp"
#include "harkwell_desktop/platform/keychain.hpp"

namespace zc_engine {
class Engine;
}
namespace zc_local_api::browser_sources {
class BrowserSources;
}

namespace harkwell_desktop {

class NativeHost;

// The interface language in force for the menus, behind its own mutex (never held together with
// the engine's settings lock).
class LangCell {
 public:
  explicit LangCell(l10n::Lang lang = l10n::Lang::En) : lang_(lang) {}
  l10n::Lang get() const {
    std::lock_guard lock(mu_);
    return lang_;
  }
  // Stores `lang`; returns whether it differed from the language in force.
  bool replace(l10n::Lang lang) {
    std::lock_guard lock(mu_);
    if (lang_ == lang) return false;
    lang_ = lang;
    return true;
  }

 private:
  mutable std::mutex mu_;
  l10n::Lang lang_;
};

// A browser tab recording as the browser source hub reports it.
struct TabRecording {
  std::string session_id;
  std::string backend;  // as the extension reports it ("local", ...)
};

// What a control sent to a browser-run recording came to.
enum class TabControlOutcome { sent, no_tab_recording };

// One open-file dialog for a single item.
struct OpenFileDialog {
  std::string title;
  std::filesystem::path start_dir;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
};

// One open dialog that allows several entries: files through one filter of `extensions`, or
// folders (no filter).
struct OpenManyDialog {
  std::string title;
  bool folders = false;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
};

// One save dialog; overwrite confirmation is always on.
struct SaveFileDialog {
  std::optional<std::string> title;
  std::string file_name;  // proposed name
  std::string filter_name;
  std::string extension;  // without the dot
  std::optional<std::filesystem::path> start_dir;
};

// One folder-picking dialog.
struct FolderDialog {
  std::string title;
  std::optional<std::filesystem::path> start_dir;
};

// The desktop shell as these commands see it. Implementations are safe to call from any thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Posts a rebuild of the application and tray menus in `lang` to the UI event loop and
  // returns at once; failures are ignored.
  virtual void apply_menus(l10n::Lang lang) = 0;
  // The browser tab recording whose session id is `id`, or none.
  virtual std::optional<TabRecording> tab_recording(const std::string& id) = 0;
  // Hands a control to the extension running recording `id`. Throws zc_core::Error "The browser
  // is not responding. Try again from Chrome." when the connection did not take it.
  virtual TabControlOutcome tab_control(const std::string& id, const std::string& control,
                                        const nlohmann::json& value) = 0;
  // Shows the dialog and waits; the chosen path, or none when cancelled. Blocking.
  virtual std::optional<std::filesystem::path> open_file(const OpenFileDialog& dialog) = 0;
  // Shows the dialog and waits; the chosen entries in the dialog's order, each as pick_folder
  // gives it (a path in the file system's bytes, else a URI), or none when cancelled. Blocking.
  virtual std::optional<std::vector<std::string>> open_many(const OpenManyDialog& dialog) = 0;
  // Shows the dialog and waits. The answer as the dialog gave it: a path, a file URL or another URL
  // (see dialog_path), or none when cancelled. Blocking; never call from the UI thread.
  virtual std::optional<std::string> save_file(const SaveFileDialog& dialog) = 0;
  virtual std::optional<std::string> pick_folder(const FolderDialog& dialog) = 0;
  // The user's Downloads folder, or none when the platform cannot resolve it.
  virtual std::optional<std::filesystem::path> downloads_dir() = 0;
  // Puts `text` on the clipboard; false when it was refused.
  virtual bool copy_text(const std::string& text) = 0;
  // The application's resource folder, or none.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  // The application's own cache folder.
  virtual std::filesystem::path cache_dir() = 0;
};

struct AppState {
  std::shared_ptr<zc_engine::Engine> engine;
  // The browser source hub of the local API; null until the local API has started.
  std::shared_ptr<zc_local_api::browser_sources::BrowserSources> browser_sources;
  LangCell lang;
  std::uint16_t api_port = 0;                    // the local API's port
  std::shared_ptr<platform::Keychain> keychain;  // where typed provider keys are kept
  std::shared_ptr<Shell> shell;
  // The browsers' native-messaging host registration; null when this run does not register it.
  std::shared_ptr<NativeHost> native_host;
};

}  // namespace harkwell_desktop
