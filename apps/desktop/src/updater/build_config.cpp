/*
 * Returns the build-time macros for the update manifest address, key and program version as string
 * views.
 */
#include "build_config.hpp"

namespace harkwell_desktop::updater::build {

std::string_view manifest_url() {
  return HARKWELL_BUILTIN_UPDATE_MANIFEST;
}
std::string_view public_key() {
  return HARKWELL_BUILTIN_UPDATE_KEY;
}
std::string_view app_version() {
  return HARKWELL_APP_VERSION;
}

}  // namespace harkwell_desktop::updater::build
