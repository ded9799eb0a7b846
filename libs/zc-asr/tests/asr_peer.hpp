#pragma once
// A runtime of two threads and a loopback transcription peer for the network adapter tests. The
// peer answers from a script (one reply per request, the last one repeating) after checking what
// a real service checks; a request that fails a check gets 400 "peer refused: ..." instead.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_test/error_text.hpp"
#include "zc_test/http_server.hpp"

namespace zc_asr::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string sha256_hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

inline std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
inline std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Why `wav` is not a 16 kHz 16-bit mono PCM WAV image of at most `max_samples`; empty when it is.
inline std::string wav_problem(std::string_view wav, std::size_t max_samples) {
  if (wav.size() < 44) return "short WAV";
  if (wav.substr(0, 4) != "RIFF" || wav.substr(8, 8) != "WAVEfmt ") return "not RIFF/WAVE";
  if (le32(wav, 4) != wav.size() - 8) return "RIFF size";
  if (le32(wav, 16) != 16 || le16(wav, 20) != 1) return "not PCM";
  if (le16(wav, 22) != 1) return "not mono";
  if (le32(wav, 24) != 16000 || le32(wav, 28) != 32000) return "not 16 kHz";
  if (le16(wav, 32) != 2 || le16(wav, 34) != 16) return "not 16-bit";
  if (wav.substr(36, 4) != "data" || le32(wav, 40) != wav.size() - 44) return "data size";
  if ((wav.size() - 44) / 2 > max_samples) return "too long";
  return {};
}

// The 16-bit sample `i` of a WAV image.
inline std::int16_t wav_sample(std::string_view wav, std::size_t i) {
  return static_cast<std::int16_t>(le16(wav, 44 + 2 * i));
}

// `n` samples of a quiet ramp, each distinct enough to show in the WAV.
inline std::vector<float> audio(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i % 2000) / 4000.0);
  return v;
}

// `reply` broken off by the peer where `how` says; in the body after `after` bytes.
inline zc_test::Reply cut_off(zc_test::Reply reply, zc_test::Drop how, std::size_t after = 3) {
  reply.drop = how;
  reply.drop_after = after;
  return reply;
}

using zc_test::error_text;

class PeerFixture : public ::testing::Test {
 public:
  // Returns an empty text when the request is what the adapter under test must send.
  using Check = std::function<std::string(const zc_test::RecordedRequest&)>;

 protected:
  PeerFixture() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    server_.start();
  }
  ~PeerFixture() override {
    server_.stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 30s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  // Serves `path` from `replies` after `check`.
  void script(std::string path, Check check, std::vector<zc_test::Reply> replies) {
    auto state = std::make_shared<Script>();
    state->replies = std::move(replies);
    script_ = state;
    server_.on("*", std::move(path), [state, check](const zc_test::RecordedRequest& r) {
      std::lock_guard lock(state->mu);
      state->arrivals.push_back(Clock::now());
      if (auto problem = check(r); !problem.empty())
        return zc_test::Reply::text(400, "peer refused: " + problem);
      const std::size_t i = std::min(state->next++, state->replies.size() - 1);
      return state->replies[i];
    });
  }

  // When the requests arrived at the peer.
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(script_->mu);
    return script_->arrivals;
  }

  struct Script {
    std::mutex mu;
    std::vector<zc_test::Reply> replies;
    std::size_t next = 0;
    std::vector<Clock::time_point> arrivals;
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  zc_test::HttpServer server_;
  std::shared_ptr<Script> script_;
};

}  // namespace zc_asr::testing
