/*
 * Builds the JSON body and headers of a request for two chat protocols, and turns each protocol's
 * parsed response into an Answer with its token counts and cost. Both readers price the call
 * before they look at the content, so a refused or unreadable answer still throws with its usage
 * attached. The functions share no state beyond one constant temperature.
 */
#include "zc_insight/llm/chat_protocols.hpp"

#include <map>

#include "json_reading.hpp"
#include "text.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/provider_rules.hpp"

namespace zc_insight::llm {

namespace {

using detail::json_member;
using zc_core::json::Value;

// Sent with every Anthropic request, but with an OpenAI one only when the model is not a reasoning
// model; there a provider's `extra` can replace it.
constexpr double kTemperature = 0.2;

std::string json_string(std::string_view s) {
  std::string out;
  zc_core::json::append_string(out, s);
  return out;
}

std::string json_uint(std::uint64_t v) {
  std::string out;
  zc_core::json::append_uint(out, v);
  return out;
}

std::string json_double(double v) {
  std::string out;
  zc_core::json::append_double(out, v);
  return out;
}

// A message list entry: {"content": ..., "role": ...}.
void append_message(std::string& out, std::string_view role, std::string_view content) {
  out += "{\"content\":";
  zc_core::json::append_string(out, content);
  out += ",\"role\":";
  zc_core::json::append_string(out, role);
  out += '}';
}

// The members of a request object: names to their JSON texts. An empty text stands for a value
// that the writer appends in place, so that a long one is not built apart and copied.
using Members = std::map<std::string, std::string>;

// The object of `members` in ascending key order; `in_place` appends the values left empty.
template <typename InPlace>
std::string object_text(const Members& members, std::size_t in_place_size, InPlace in_place) {
  // Two bytes for the braces, and four per member for the key's quotes, the colon and the comma:
  // "model" with the value "m" in quotes takes 5 + 3 + 4 = 12. Escaping can exceed the estimate,
  // and the string then simply grows.
  std::size_t size = 2 + in_place_size;
  for (const auto& [k, v] : members) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [k, v] : members) {
    // A length of 1 means that only the opening brace is there, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    zc_core::json::append_string(out, k);
    out += ':';
    // Empty is free to serve as the mark because no JSON value has an empty text; even an empty
    // string is written as two quotes.
    if (v.empty())
      in_place(out, k);
    else
      out += v;
  }
  out += '}';
  return out;
}

// The prices are per million tokens, in the order uncached input, cached input, output. With
// prices 2, 0.5 and 8, an input of 1000 with 400 cached and an output of 100 cost (600 * 2 + 400 *
// 0.5 + 100 * 8) / 1000000 = 0.0022. The returned usage keeps the full input count, not the
// uncached rest.
Usage priced(std::string_view id, const zc_core::config::LlmProvider& provider, std::uint64_t input,
             std::uint64_t cached, std::uint64_t output) {
  // The counts are unsigned, so a cached count above the input would wrap to a huge number without
  // this guard.
  const std::uint64_t uncached = cached > input ? 0 : input - cached;
  const auto& p = provider.prices;
  const double usd = (p[0] * static_cast<double>(uncached) + p[1] * static_cast<double>(cached) +
                      p[2] * static_cast<double>(output)) /
                     1'000'000.0;
  return Usage{std::string(id), provider.model, input, output, usd};
}

}  // namespace

std::string openai_request_body(const zc_core::config::LlmProvider& provider,
                                std::string_view system, std::string_view user,
                                std::uint32_t max_tokens) {
  Members body;
  body["model"] = json_string(provider.model);
  body["messages"] = "";  // written in place
  body["stream"] = "false";
  // A reasoning model gets its limit under another name and neither a temperature nor a response
  // format, even when `json_mode` is set.
  if (is_reasoning_model(provider.model)) {
    body["max_completion_tokens"] = json_uint(max_tokens);
  } else {
    body["max_tokens"] = json_uint(max_tokens);
    body["temperature"] = json_double(kTemperature);
    if (provider.json_mode) body["response_format"] = R"({"type":"json_object"})";
  }
  if (provider.extra && provider.extra->is_object()) {
    // Runs last, so a member of `extra` replaces one set above under the same name, "messages"
    // included. A null is sent as null and does not remove the member.
    for (auto it = provider.extra->begin(); it != provider.extra->end(); ++it)
      body[it.key()] = zc_core::json::dump_compact(nlohmann::json(it.value()));
  }
  // The brackets, member names and roles around the two prompts take 61 bytes, which the 64
  // covers.
  return object_text(body, system.size() + user.size() + 64, [&](std::string& out, const auto&) {
    out += '[';
    append_message(out, "system", system);
    out += ',';
    append_message(out, "user", user);
    out += ']';
  });
}

zc_net::Headers openai_request_headers(const zc_core::config::LlmProvider& provider,
                                       std::string_view key) {
  zc_net::Headers headers{{"Content-Type", "application/json"}};
  // Without a key the header is left out altogether, so no empty bearer token is sent.
  if (!key.empty()) headers.add("Authorization", "Bearer " + std::string(key));
  // Only the URL is lowered, so the host constant must itself be lower case to be found.
  if (detail::ascii_lower(provider.base_url).find(ZC_OPENROUTER_HOST) != std::string::npos) {
    headers.add("HTTP-Referer", ZC_WEB_URL);
    headers.add("X-Title", "Harkwell");
  }
  return headers;
}

// The members are written by hand in ascending key order, as the map does for the other protocol;
// a new one belongs at its sorted place. `json_mode` and `extra` have no effect here.
std::string anthropic_request_body(const zc_core::config::LlmProvider& provider,
                                   std::string_view system, std::string_view user,
                                   std::uint32_t max_tokens) {
  std::string out;
  out.reserve(system.size() + user.size() + provider.model.size() + 160);
  out += "{\"max_tokens\":";
  zc_core::json::append_uint(out, max_tokens);
  out += ",\"messages\":[";
  append_message(out, "user", user);
  out += "],\"model\":";
  zc_core::json::append_string(out, provider.model);
  out += ",\"system\":";
  // JSON is asked for in words, since this body sets no response format member.
  zc_core::json::append_string(out,
                               std::string(system) + "\n\nRespond ONLY with a valid JSON object.");
  out += ",\"temperature\":";
  zc_core::json::append_double(out, kTemperature);
  out += '}';
  return out;
}

zc_net::Headers anthropic_request_headers(std::string_view key) {
  zc_net::Headers headers{{"Content-Type", "application/json"}};
  if (!key.empty()) headers.add("x-api-key", std::string(key));
  headers.add("anthropic-version", "2023-06-01");
  return headers;
}

Answer read_openai_answer(std::string_view id, const zc_core::config::LlmProvider& provider,
                          const Value& response) {
  const Value* usage = json_member(&response, "usage");
  // The lookups are nested without checks between them, so json_member has to accept a null
  // object.
  Usage spent = priced(id, provider, detail::token_count(json_member(usage, "prompt_tokens")),
                       detail::token_count(json_member(json_member(usage, "prompt_tokens_details"),
                                                       "cached_tokens")),
                       detail::token_count(json_member(usage, "completion_tokens")));
  const Value* choices = json_member(&response, "choices");
  const Value* first =
      choices && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
  const Value* finish_value = json_member(first, "finish_reason");
  const std::string finish =
      finish_value && finish_value->is_string() ? finish_value->get<std::string>() : "";
  // Tested before the content is parsed, so that a refusal is reported as one and not as non-JSON
  // output.
  if (finish == "sensitive" || finish == "content_filter")
    throw FailureWithUsage(std::string(id) + " refused the request", std::move(spent));
  // Content that is missing or no string is parsed as empty text, which leaves one failure path
  // for both cases.
  const Value* content = json_member(json_member(first, "message"), "content");
  auto value = parse_json_loose(content && content->is_string()
                                    ? std::string_view(content->get_ref<const std::string&>())
                                    : std::string_view());
  if (!value)
    throw FailureWithUsage(std::string(id) + " returned non-JSON output (finish=" + finish + ")",
                           std::move(spent));
  return Answer{std::move(*value), std::move(spent)};
}

Answer read_anthropic_answer(std::string_view id, const zc_core::config::LlmProvider& provider,
                             const Value& response) {
  const Value* usage = json_member(&response, "usage");
  Usage spent = priced(id, provider, detail::token_count(json_member(usage, "input_tokens")),
                       detail::token_count(json_member(usage, "cache_read_input_tokens")),
                       detail::token_count(json_member(usage, "output_tokens")));
  std::string_view text;
  if (const Value* content = json_member(&response, "content"); content && content->is_array()) {
    // Takes the first block with a string "text"; blocks without one are skipped and later texts
    // are ignored. The view points into `response`, so nothing is copied before parsing.
    for (const auto& block : *content) {
      if (const Value* t = json_member(&block, "text"); t && t->is_string()) {
        text = t->get_ref<const std::string&>();
        break;
      }
    }
  }
  auto value = parse_json_loose(text);
  if (!value)
    throw FailureWithUsage(std::string(id) + " returned non-JSON output", std::move(spent));
  return Answer{std::move(*value), std::move(spent)};
}

}  // namespace zc_insight::llm
