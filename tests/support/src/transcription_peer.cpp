/*
 * Stands in for a transcription service over HTTP. An upload is first checked for form (WAV
 * layout, job id, content type) and then answered with a line from the script, a set failure, or a
 * 400. The server's handler and the test-facing methods meet in one shared State, whose mutex
 * guards what the test may change or read while requests arrive. Delays and the gate are attached
 * to a reply rather than waited for here, so the lock is never held while an answer is late.
 */
#include "zc_test/transcription_peer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <cstring>

#include <nlohmann/json.hpp>

namespace zc_test {

namespace {

// Least significant byte first: 80 3E 00 00 reads as 0x3E80, 16000. The caller must have checked
// that four bytes exist at the offset.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Bytes of PCM data in a mono 16 kHz 16-bit WAV image; none when it is not one.
std::optional<std::size_t> wav_data_bytes(const std::string& body) {
  if (body.size() < 12 || body.compare(0, 4, "RIFF") != 0 || body.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  bool format_ok = false;
  std::size_t at = 12;
  while (at + 8 <= body.size()) {
    const std::string id = body.substr(at, 4);
    const std::size_t size = le32(body, at + 4);
    const std::size_t data = at + 8;
    // The fields used lie in the first 16 bytes: format tag 1 (PCM), one channel, the rate at
    // offset 4 and the sample width at 14.
    if (id == "fmt " && size >= 16 && data + 16 <= body.size()) {
      format_ok = le16(body, data) == 1 && le16(body, data + 2) == 1 &&
                  le32(body, data + 4) == 16000 && le16(body, data + 14) == 16;
    } else if (id == "data") {
      // A data chunk is only accepted after a good format chunk, and only if its declared size
      // fits in the body.
      if (!format_ok || data + size > body.size()) return std::nullopt;
      return size;
    }
    // RIFF chunks are padded to an even length: a chunk of 5 bytes moves the position on by 6.
    at = data + size + (size & 1);
  }
  return std::nullopt;
}

// "wav_" and the first 32 hex digits of the body's SHA-256, as the service names a job.
std::string job_id_of(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "wav_";
  // Two digits per byte, so 16 of the digest's 32 bytes give the 32 digits.
  for (unsigned int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

struct TranscriptionPeer::State {
  std::vector<ScriptLine> script;
  ScriptOrder order = ScriptOrder::kNearestLength;
  mutable std::mutex mu;
  std::optional<int> fail_status;
  std::string fail_body;
  std::chrono::milliseconds delay{0};
  std::deque<std::chrono::milliseconds> next_delays;
  std::shared_ptr<Gate> held;  // while answers are held
  std::size_t answered = 0;
  std::size_t refused = 0;

  Reply answer(const RecordedRequest& request) {
    const auto bytes = wav_data_bytes(request.body);
    if (!bytes || request.header("X-Job-Id") != job_id_of(request.body) ||
        request.header("Content-Type") != "audio/wav") {
      std::lock_guard lock(mu);
      ++refused;
      return Reply::json(400, R"({"error":"malformed request"})");
    }
    std::lock_guard lock(mu);
    // A set failure returns before any counter or queued delay is touched, so it uses up no script
    // line.
    if (fail_status) return Reply::json(*fail_status, fail_body);
    // 16000 samples of 2 bytes a second is 32 bytes a millisecond: 64000 bytes are 2000 ms.
    const std::int64_t body_ms = static_cast<std::int64_t>(*bytes / 32);
    std::string text;
    if (order == ScriptOrder::kInTurn) {
      // The count of earlier answers is the index of the next line; past the end of the script the
      // text stays empty.
      if (answered < script.size()) text = script[answered].text;
    } else if (const auto nearest = std::min_element(
                   script.begin(), script.end(),
                   [&](const ScriptLine& a, const ScriptLine& b) {
                     // On a tie the earlier line wins: a 1500 ms body against lines of 1000 and
                     // 2000 ms takes the first of them.
                     return std::llabs(a.duration_ms - body_ms) < std::llabs(b.duration_ms - body_ms);
                   });
               nearest != script.end()) {
      text = nearest->text;
    }
    ++answered;
    Reply reply = Reply::json(
        200, nlohmann::json{{"segments",
                             {{{"start_ms", 0}, {"end_ms", std::max<std::int64_t>(body_ms, 1)},
                               {"text", text}}}}}
                 .dump());
    reply.delay = delay;
    // A queued delay replaces the standing one for this reply; the two are not added.
    if (!next_delays.empty()) {
      reply.delay = next_delays.front();
      next_delays.pop_front();
    }
    if (held) reply.holds.push_back(Hold{0, held});
    return reply;
  }
};

TranscriptionPeer::TranscriptionPeer(std::vector<ScriptLine> script, ScriptOrder order)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->order = order;
  // The handler shares ownership of the state, and the route is in place before the server starts.
  server_.on("POST", "/v1/asr/transcribe",
             [state = state_](const RecordedRequest& r) { return state->answer(r); });
  server_.start();
}

TranscriptionPeer::~TranscriptionPeer() { server_.stop(); }

void TranscriptionPeer::fail_with(std::optional<int> status, std::string body) {
  std::lock_guard lock(state_->mu);
  // An empty status brings the scripted answers back.
  state_->fail_status = status;
  state_->fail_body = std::move(body);
}

void TranscriptionPeer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}

void TranscriptionPeer::delay_next(std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lock(state_->mu);
  // Replaces what is left of an earlier list; it does not append.
  state_->next_delays.assign(delays.begin(), delays.end());
}

void TranscriptionPeer::hold_answers() {
  std::lock_guard lock(state_->mu);
  // A repeated call keeps the gate already in use, so one release frees the replies made since the
  // first call.
  if (!state_->held) state_->held = std::make_shared<Gate>();
}

void TranscriptionPeer::release_answers() {
  std::lock_guard lock(state_->mu);
  // The gate opens for replies already holding it, and dropping it here lets later replies go out
  // without one.
  if (state_->held) state_->held->open();
  state_->held.reset();
}

std::size_t TranscriptionPeer::answered() const {
  std::lock_guard lock(state_->mu);
  return state_->answered;
}

std::size_t TranscriptionPeer::refused() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

}  // namespace zc_test
