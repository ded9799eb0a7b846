#pragma once
// The tray's 44 x 44 template icon, a PNG embedded in the program.
#include <span>

namespace harkwell_desktop::tray_icon {

std::span<const unsigned char> png();

}  // namespace harkwell_desktop::tray_icon
