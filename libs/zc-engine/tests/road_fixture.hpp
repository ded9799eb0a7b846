#pragma once
// What the tests of a recording's road share: an engine whose transcription goes to a loopback
// peer that knows the spoken script, the script's speech, and looks at what a recording left.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zc_test/engine_fixture.hpp"
#include "zc_test/transcription_peer.hpp"

namespace zc_engine::testing {

// Three sentences of clearly different lengths.
extern const std::vector<std::string> kSentences;

// One sentence as espeak-ng speaks it, at a rate.
struct Spoken {
  std::string text;
  std::vector<float> samples;
  std::int64_t onset_ms = 0;  // where its speech begins inside `samples`
};

// The sentences spoken at `rate`.
const std::vector<Spoken>& spoken(std::uint32_t rate);
// The sentences with `pause_s` of silence after each, and the onset (ms) of each in the result.
std::vector<float> script_audio(std::uint32_t rate, double pause_s,
                                std::vector<std::int64_t>* onsets_ms);

// Queues audio into a recording in 100 ms blocks, as a capture would.
void feed(session::SessionHandle& handle, const std::vector<float>& samples);
// Digital silence at 16 kHz.
std::vector<float> silence(double seconds);

class RoadTest : public EngineTest {
 protected:
  RoadTest();

  // Settings that send transcription to the peer, without retry delays, `concurrency` at once.
  zc_core::config::Config peer_config(std::uint64_t concurrency = 3) const;
  // Starts the engine over the peer.
  void start_with_peer(std::uint64_t concurrency = 3);

  // A running recording as a start makes it (no capture attached), fed by the test.
  std::shared_ptr<session::SessionHandle> recording(zc_core::SummaryMode mode,
                                                    zc_core::RecordingFormat format = {16000, 16},
                                                    bool wait_for_audio = false);
  // A live recording whose three sentences are transcribed; null when they did not arrive.
  std::shared_ptr<session::SessionHandle> live_recording_with_script();

  // Rows of the recording in every table of zc.db that has a session_id column.
  std::int64_t rows_of(const std::string& id) const;
  // The texts of the current transcript, in order.
  std::vector<std::string> transcript_texts(const std::string& id) const;

  zc_test::TranscriptionPeer peer_;
};

}  // namespace zc_engine::testing
