#pragma once
// Finishing a recording's speakers from what live labelling built, when no turns could be
// clustered again.
#include <string>

#include "zc_engine/engine.hpp"

namespace zc_engine::speakers {

// Takes the recording's live speakers (else its stored ones), merges alike ones, links them to
// the voices when they were computed with the loaded model, stores them, applies the user's
// overrides and numbers them; always sends "speakers". Never fails. Caller holds voice_lock.
void finish_live_speakers(Engine& engine, const std::string& id);

}  // namespace zc_engine::speakers
