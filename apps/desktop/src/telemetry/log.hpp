#pragma once
// The desktop library's logger ("harkwell_desktop").
#include <memory>

#include <spdlog/logger.h>

namespace harkwell_desktop {

std::shared_ptr<spdlog::logger> log();

}  // namespace harkwell_desktop
