/*
 * Assembles the app's configuration from fixed names and build values, and refuses to go on if the
 * start page is not among the embedded assets.
 */
#include "harkwell_desktop/main/app_config.hpp"

#include "harkwell_desktop/shell/assets.hpp"
#include "harkwell_desktop/shell/web_view.hpp"
#include "harkwell_desktop/updater/app_updater.hpp"
#include "../updater/build_config.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/error.hpp"

namespace harkwell_desktop::main {

AppConfig AppConfig::generate() {
  AppConfig config;
  config.identifier = "com.harkwell.desktop";
  config.version = std::string(updater::build::app_version());
  config.content_security_policy = std::string(kContentSecurityPolicy);
  config.companions = {"harkwell-host", "harkwell-mcp"};
  // True only if this build yields an updater config for the default data folder.
  config.updater = updater::UpdateSetup::from_build(zc_core::default_data_dir()).config.has_value();
  if (!assets::find(config.window.url))
    throw zc_core::Error("the web interface has no " + config.window.url);
  return config;
}

}  // namespace harkwell_desktop::main
