/*
 * Fetches the desktop library's logger from zc_runtime by a fixed name.
 */
#include "log.hpp"

#include "zc_runtime/log.hpp"

namespace harkwell_desktop {

std::shared_ptr<spdlog::logger> log() {
  return zc_runtime::logger("harkwell_desktop");
}

}  // namespace harkwell_desktop
