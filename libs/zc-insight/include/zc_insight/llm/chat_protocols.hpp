#pragma once
// The wire format of the two provider protocols HttpLlm speaks: the request body and headers of
// the OpenAI-compatible chat-completions protocol and of Anthropic's messages protocol, and the
// reading of their answers with the cost of each call. Pure functions, safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "zc_core/config/llm.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_net/http_types.hpp"

namespace zc_insight::llm {

// The compact JSON body (keys in ascending order) of a chat-completions request: model, the
// system and user messages, no streaming; "max_completion_tokens" for a reasoning model, else
// "max_tokens", "temperature" 0.2 and, with json_mode, a JSON response format; then every member
// of `extra` when it is an object, replacing members of the same name.
std::string openai_request_body(const zc_core::config::LlmProvider& provider,
                                std::string_view system, std::string_view user,
                                std::uint32_t max_tokens);

// "Authorization: Bearer {key}" when `key` is not empty; the referer and title headers when the
// base URL is the routing service's.
zc_net::Headers openai_request_headers(const zc_core::config::LlmProvider& provider,
                                       std::string_view key);

// The compact JSON body of a messages request: model, max_tokens, temperature 0.2, the system
// text with the instruction to answer with JSON only, and the user message.
std::string anthropic_request_body(const zc_core::config::LlmProvider& provider,
                                   std::string_view system, std::string_view user,
                                   std::uint32_t max_tokens);

// "x-api-key" and the API version.
zc_net::Headers anthropic_request_headers(std::string_view key);

// The answer of a decoded chat-completions response, with the usage of provider `id` priced by
// the provider's prices. Throws FailureWithUsage "{id} refused the request" for a content-filter
// finish, or "{id} returned non-JSON output (finish={finish})" when the text holds no JSON.
Answer read_openai_answer(std::string_view id, const zc_core::config::LlmProvider& provider,
                          const zc_core::json::Value& response);

// The same for a messages response; FailureWithUsage "{id} returned non-JSON output".
Answer read_anthropic_answer(std::string_view id, const zc_core::config::LlmProvider& provider,
                             const zc_core::json::Value& response);

}  // namespace zc_insight::llm
