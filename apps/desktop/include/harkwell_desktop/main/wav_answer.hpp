#pragma once
// A recording's WAV image as a binary answer that the page reads while it is made (playback of
// a recording, of a paused one, of evidence).
#include "harkwell_desktop/main/dispatch.hpp"
#include "zc_recorder/archive_wav.hpp"

namespace harkwell_desktop::main {

// The answer over `wav`: its size, then its bytes as the page reads them.
Answer wav_answer(zc_recorder::ArchiveWav wav);

}  // namespace harkwell_desktop::main
