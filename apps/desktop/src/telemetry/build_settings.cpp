#include "build_settings.hpp"

namespace harkwell_desktop::telemetry::build {

std::string_view analytics_key() {
  return HARKWELL_BUILTIN_ANALYTICS_KEY;
}
std::string_view analytics_host() {
  return HARKWELL_BUILTIN_ANALYTICS_HOST;
}
std::string_view crash_dsn() {
  return HARKWELL_BUILTIN_CRASH_DSN;
}
std::string_view machine() {
  return HARKWELL_BUILD_MACHINE;
}

}  // namespace harkwell_desktop::telemetry::build
