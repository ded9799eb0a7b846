#pragma once
// The update settings fixed when the program is built (CMake cache values): the manifest address
// and the public key. Empty ones leave updates disabled.
#include <string_view>

namespace harkwell_desktop::updater::build {

std::string_view manifest_url();
std::string_view public_key();  // Base64
std::string_view app_version();

}  // namespace harkwell_desktop::updater::build
