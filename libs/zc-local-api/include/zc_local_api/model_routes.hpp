#pragma once
// The model routes: a short WAV clip transcribed, and one chat call, with the application's own
// models and counted in the usage ledger.
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_local_api/router.hpp"

namespace zc_local_api {

// A WAV body longer than this is refused before decoding (413 "audio larger than 2 MB").
inline constexpr std::size_t kMaxClipBytes = 2'097'152;
// Decoded audio longer than this is refused (413 "audio longer than 30 s"): 488,015 samples pass.
inline constexpr std::int64_t kMaxClipMs = 30'500;
// The most tokens a chat answer may ask for.
inline constexpr std::uint32_t kMaxChatTokens = 4000;

// The query of POST "/v1/asr/transcribe".
struct LangQ {
  std::optional<std::string> lang;

  // Throws QueryError ("lang" given twice).
  static LangQ read(std::string_view raw_query);
  // The language hint: none when absent or empty.
  std::optional<std::string> hint() const;
};

// The body of POST "/v1/llm/chat"; the array form holds two or three fields.
struct ChatBody {
  std::string system;
  std::string user;
  std::uint32_t max_tokens = 2000;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("system", &ChatBody::system), field("user", &ChatBody::user),
                      field("max_tokens", &ChatBody::max_tokens).dflt()};
  }
};

// {"engine", "segments": [{"end_ms", "start_ms", "text"}]}; 402 "insufficient_credits" when the
// online credits are spent, 503 "asr_unavailable" for any other transcription failure.
boost::asio::awaitable<Response> asr_transcribe(ApiRequest& request);
// {"out", "usage": {"model", "provider", "tokens"}}; 503 "llm_unavailable" on any model failure.
boost::asio::awaitable<Response> llm_chat(ApiRequest& request);

}  // namespace zc_local_api
