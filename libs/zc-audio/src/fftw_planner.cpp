/*
 * Every caller gets the same mutex, constructed thread-safely on first use.
 */
#include "zc_audio/fftw_planner.hpp"

namespace zc_audio {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace zc_audio
