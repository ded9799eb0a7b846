#pragma once
// The process's one lock around FFTW's planner, which is not thread-safe. Every FFTW user in the
// process (the resampler, the speaker features) makes and destroys its plans under it; executing
// a plan on its own arrays needs no lock. Safe to call from any thread.
#include <mutex>

namespace zc_audio {

// The lock every fftwf_plan_* and fftwf_destroy_plan call is made under.
std::mutex& fftw_planner_mutex();

}  // namespace zc_audio
