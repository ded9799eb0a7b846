#pragma once
// Settings for an engine that reaches no service: no product service address and no online
// transcription. Tests and benchmarks start from these and change what they measure.
#include "zc_core/config/config.hpp"

namespace zc_test {

inline zc_core::config::Config offline_config() {
  zc_core::config::Config c;
  c.service.env = "local";
  c.service.local_url = "";
  c.local_asr.online = false;
  return c;
}

}  // namespace zc_test
