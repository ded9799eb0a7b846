/*
 * Carries out the bridge commands: reporting the state with the bundled driver's version, picking
 * an application entry, opening an application and saving routes. Picking and saving are split
 * into a coroutine and a plain function or closure that off_main runs, and what that work needs is
 * copied into the closure beforehand. The app_id and bundle_path a pick returns are the two values
 * bridge_open_app accepts. Failures to open are thrown as zc_core::Error, while a dismissed dialog
 * gives JSON null.
 */
#include "harkwell_desktop/bridge/bridge_commands.hpp"

#include <gio/gdesktopappinfo.h>

#include <array>
#include <memory>

#include "../path_text.hpp"
#include "harkwell_desktop/bridge/driver_install.hpp"
#include "harkwell_desktop/shell/off_main.hpp"
#include "zc_capture_macos/bridge/driver.hpp"
#include "zc_capture_macos/grouping.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/config/text.hpp"
#include "zc_engine/engine.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_desktop::bridge {

namespace fs = std::filesystem;

namespace {

using Texts = std::array<std::string_view, 8>;  // indexed by Lang::index()

// The order must follow Lang::index(). Leaving out a text still compiles and gives the last index
// an empty title.
constexpr Texts kPickTitle = {
    "Choose an app", "Elegir una aplicación", "App auswählen", "Choisir une application",
    "アプリを選択",  "Выбрать приложение",    "选择应用",      "Escolher um aplicativo"};
constexpr Texts kPickFilter = {"Application",      "Aplicación", "App",      "Application",
                               "アプリケーション", "Приложение", "应用程序", "Aplicativo"};

// The application folders: "applications" in the user's and the system's data folders.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs{fs::path(g_get_user_data_dir()) / "applications"};
  for (const char* const* d = g_get_system_data_dirs(); d && *d; ++d)
    dirs.push_back(fs::path(*d) / "applications");
  return dirs;
}

// Both sides are resolved first, so symbolic links and ".." are judged by where they lead. Below
// /usr/share/applications, "kde/x.desktop" is accepted, whereas /usr/share/x.desktop becomes
// "../x.desktop" and is refused.
bool in_application_dir(const fs::path& file) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(file, ec);
  if (ec) return false;
  for (const auto& dir : application_dirs()) {
    const fs::path d = fs::weakly_canonical(dir, ec);
    // A folder that cannot be resolved is skipped, so that it does not hide a match in a later
    // one.
    if (ec) continue;
    // The entry may lie in a subfolder (its id then joins the folder's name with "-").
    const auto rel = real.lexically_relative(d);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  return false;
}

// Takes over the caller's reference and releases it whether or not the launch works. Null, GLib's
// answer for an entry it cannot load, counts as a failed launch, so callers can pass the
// constructor's result straight in.
bool launch(GDesktopAppInfo* info) {
  if (!info) return false;
  GError* error = nullptr;
  const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(info);
  return ok;
}

}  // namespace

std::string_view pick_app_title(l10n::Lang lang) {
  return kPickTitle[lang.index()];
}
std::string_view pick_app_filter(l10n::Lang lang) {
  return kPickFilter[lang.index()];
}

nlohmann::json bridge_state(AppState& state) {
  auto out = state.engine->bridge_state();
  // Stays null when there is no shell, no bundle or no readable version, so the key is present in
  // each case.
  nlohmann::json bundled = nullptr;
  if (state.shell) {
    if (auto bundle = bundled_driver(*state.shell))
      if (auto version = zc_capture_macos::bridge::driver::bundle_version(*bundle))
        bundled = *version;
  }
  out["driver_bundled"] = bundled;
  return out;
}

// Blocks until the dialog closes. A missing or blank title falls back to the translated one.
nlohmann::json pick_app_now(Shell& shell, l10n::Lang lang,
                            const std::optional<std::string>& title) {
  OpenFileDialog dialog;
  dialog.title = title && !zc_core::config::text::is_blank(*title)
                     ? *title
                     : std::string(pick_app_title(lang));
  dialog.start_dir = fs::path(g_get_user_data_dir()) / "applications";
  dialog.filter_name = std::string(pick_app_filter(lang));
  dialog.extensions = {"desktop"};
  const auto chosen = shell.open_file(dialog);
  if (!chosen) return nullptr;
  const std::string path = detail::path_text(*chosen);
  const auto info = zc_capture_macos::grouping::bundle_info(chosen->native());
  std::string name;
  if (info.name)
    name = *info.name;
  else if (chosen->has_filename())
    name = detail::path_text(chosen->stem());
  // Without an id in the entry, the path stands in for it. bridge_open_app refuses ids containing
  // a slash, so such an application opens through its bundle_path.
  return {{"app_id", info.bundle_id.value_or(path)}, {"bundle_path", path}, {"name", name}};
}

boost::asio::awaitable<nlohmann::json> bridge_pick_app(AppState& state,
                                                       std::optional<std::string> title) {
  const auto lang = l10n::Lang::parse(state.engine->config().output_lang);
  // The closure holds its own shell pointer and language instead of a reference to the state, so
  // it does not depend on the state during the work.
  auto shell = state.shell;
  auto work = [shell, lang, title = std::move(title)] { return pick_app_now(*shell, lang, title); };
  co_return co_await off_main(std::move(work));
}

// A bundle_path that passes the checks decides alone: if its launch fails, the id is not tried.
// One that fails a check is ignored and the id is used.
void bridge_open_app(const std::string& app_id, const std::optional<std::string>& bundle_path) {
  if (bundle_path && !bundle_path->empty()) {
    const fs::path p(*bundle_path);
    std::error_code ec;
    if (p.is_absolute() && p.extension() == ".desktop" && fs::is_regular_file(p, ec) &&
        in_application_dir(p)) {
      if (launch(g_desktop_app_info_new_from_filename(p.c_str()))) return;
      throw zc_core::Error("Could not open " + app_id);
    }
  }
  // By desktop id only: a path or URL given as the id names no entry and opens nothing.
  const std::string id = app_id.ends_with(".desktop") ? app_id : app_id + ".desktop";
  if (app_id.find('/') == std::string::npos && launch(g_desktop_app_info_new(id.c_str()))) return;
  throw zc_core::Error("Could not open " + app_id);
}

boost::asio::awaitable<nlohmann::json> bridge_save_routes(
    AppState& state, std::vector<zc_core::config::BridgeRoute> routes) {
  auto engine = state.engine;
  // The routes are moved into the closure, which therefore does not refer to the coroutine's
  // parameter.
  auto work = [engine, routes = std::move(routes)] { return engine->save_bridge_routes(routes); };
  co_return co_await off_main(std::move(work));
}

}  // namespace harkwell_desktop::bridge
