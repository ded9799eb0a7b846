#pragma once
// TranscriptionPeer: a loopback transcription server speaking the service's wire format for the
// engine's tests and benchmarks. It checks each request as the service does (a mono 16 kHz
// 16-bit WAV body and an "X-Job-Id" naming its digest) and answers with the script line whose
// spoken length is nearest the body's, whatever order the chunks arrive in (or, where lengths
// cannot tell the lines apart, with the lines in turn); or, on demand, with an error status (a
// 503 while the service is out), after a delay, or once the test lets held answers go.
// Thread-safe: script it from the test while it serves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zc_test/http_server.hpp"

namespace zc_test {

// One sentence of the script and how long it sounds.
struct ScriptLine {
  std::string text;
  std::int64_t duration_ms = 0;
};

// How a request finds its script line.
enum class ScriptOrder {
  kNearestLength,  // the line whose length is nearest the body's
  kInTurn,         // the next line, one per answered request (then empty texts)
};

class TranscriptionPeer {
 public:
  explicit TranscriptionPeer(std::vector<ScriptLine> script,
                             ScriptOrder order = ScriptOrder::kNearestLength);
  TranscriptionPeer(const TranscriptionPeer&) = delete;
  TranscriptionPeer& operator=(const TranscriptionPeer&) = delete;
  ~TranscriptionPeer();

  // The address to configure as the transcription base URL.
  std::string base_url() const { return server_.base_url(); }

  // From now on every request is answered with this status and body (none: answers again).
  void fail_with(std::optional<int> status, std::string body = {});
  // Waits this long before each answer.
  void set_delay(std::chrono::milliseconds delay);
  // The next answers wait these delays, one each in order of arrival (before the common delay
  // applies again): {400ms, 0ms} answers the second chunk before the first.
  void delay_next(std::vector<std::chrono::milliseconds> delays);

  // From now on answers wait until release_answers(): the requests still arrive (and count), so
  // that a test can act while transcriptions are known to be in flight.
  void hold_answers();
  // Lets the held answers, and every later one, go.
  void release_answers();

  // Requests answered with a transcript, refused as malformed, and seen at all.
  std::size_t answered() const;
  std::size_t refused() const;
  std::size_t requests() const { return server_.request_count(); }
  // The requests seen so far, bodies included, in order of arrival.
  std::vector<RecordedRequest> received() const { return server_.requests(); }
  // Lets go of the requests kept so far (a long run's bodies would otherwise pile up); the
  // counts of answered and refused requests stay.
  void forget_received() { server_.clear_requests(); }
  // Waits until `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return server_.wait_for_requests(count, timeout);
  }

 private:
  struct State;
  std::shared_ptr<State> state_;
  HttpServer server_;
};

}  // namespace zc_test
