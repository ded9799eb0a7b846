#pragma once
// What a configured provider's settings imply: which protocol its base URL speaks, the endpoint
// a request goes to, whether it needs a key, whether its model takes reasoning-model parameters;
// and the lenient reading of a model's JSON answer. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "zc_core/json/parse.hpp"

namespace zc_insight::llm {

// True when `base_url`, white space trimmed, parses as a URL whose host is "localhost",
// "127.0.0.1" or "[::1]" (compared as the URL parser normalises it). Such a provider needs no key.
bool is_loopback_base(std::string_view base_url);

// True when the lower-cased base URL names Anthropic's API host and holds no "/openai".
bool is_anthropic_native(std::string_view base_url);

// True for models that take "max_completion_tokens" and no sampling parameters: the name after
// its last "/", lower-cased, starts with "o1", "o3", "o4" or "gpt-5", or contains "reasoner".
bool is_reasoning_model(std::string_view model);

// The chat-completions endpoint of an OpenAI-compatible base URL (trimmed, trailing "/" removed;
// "/chat/completions" or "/v1/chat/completions" appended unless already there).
std::string chat_completions_url(std::string_view base_url);

// The messages endpoint of an Anthropic base URL ("/v1/messages" completed as needed).
std::string anthropic_messages_url(std::string_view base_url);

// The JSON in a model's answer text: the whole text, white space trimmed, when it is one JSON
// value; otherwise the slice from the first "{" to the last "}" when that parses; otherwise none.
// Nesting deeper than zc_core::json::kMaxDepth does not parse.
std::optional<zc_core::json::Value> parse_json_loose(std::string_view text);

}  // namespace zc_insight::llm
