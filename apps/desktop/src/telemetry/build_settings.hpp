#pragma once
// Values fixed when the program is built (CMake cache settings): the analytics key and host, the
// crash-report endpoint and the machine name. Empty texts switch the service off.
#include <string_view>

namespace harkwell_desktop::telemetry::build {

std::string_view analytics_key();
std::string_view analytics_host();  // empty: the product service's address followed by "/t"
std::string_view crash_dsn();
std::string_view machine();  // the processor the program was built for ("x86_64")

}  // namespace harkwell_desktop::telemetry::build
