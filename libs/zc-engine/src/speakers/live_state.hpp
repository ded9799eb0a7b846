#pragma once
// The steps that live labelling and the naming of a finished recording share: whether a recording
// may still be labelled, its live speaker entry, and learning from a chunk's last turns.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zc_engine/engine.hpp"

namespace zc_engine::speakers {

// False when the recording cannot be read, does not exist or is being discarded ("cancelled").
bool still_labelled(Engine& engine, const std::string& id);

// The recording's live entry, made from its stored speakers when missing. Caller holds
// Voices::sessions_mu.
SessionVoices& live_entry(Engine& engine, const std::string& id);

// Relinks the clusters at `positions` (repeats are one) to the voices after a chunk's turns
// joined them, all scored in one pass, and saves them in one transaction. Returns whether a link
// changed; store errors pass through.
bool relink_and_save(Engine& engine, const std::string& id,
                     std::vector<zc_speaker::cluster::Cluster>& clusters,
                     std::vector<std::size_t> positions,
                     const std::vector<zc_speaker::cluster::Profile>& profiles,
                     const zc_speaker::cluster::Thresholds& thresholds);

// learn_live_voice for each remembered turn (by speaker idx, ascending); saves the speakers that
// changed. Failures are logged. Returns whether anything was linked or learned.
bool learn_from_turns(Engine& engine, const std::string& id, SessionVoices& entry,
                      const std::map<std::int64_t, zc_store::voices::VoiceTurn>& remembered,
                      const std::vector<zc_speaker::cluster::Profile>& profiles,
                      const zc_speaker::cluster::Thresholds& thresholds);

}  // namespace zc_engine::speakers
