/*
 * Builds the engine id of a caption source, checks a recording format's sample rate and bit depth,
 * and names a summary mode.
 */
#include "zc_core/sources.hpp"

#include "zc_core/error.hpp"

namespace zc_core {

std::string CaptionSource::engine_id() const {
  // Without a language the id ends in `und`.
  return "caption:" + platform + ":" + kind + ":" + (lang ? *lang : std::string("und"));
}

void RecordingFormat::validate() const {
  switch (sample_rate) {
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      break;
    default:
      throw Error("Unsupported recording sample rate");
  }
  if (bits_per_sample != 16 && bits_per_sample != 24) throw Error("Unsupported recording bit depth");
}

std::string_view to_string(SummaryMode mode) { return json::enum_name(mode); }

}  // namespace zc_core
