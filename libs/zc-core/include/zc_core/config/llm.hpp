#pragma once
// The language-model and realtime sections: the user's chat-model providers (`llm`) and the
// realtime speech model of the live voice assistant (`realtime`). Plain values; a copy is deep.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zc_core/config/service.hpp"
#include "zc_core/json/codec.hpp"

namespace zc_core::config {

// One configured chat-model provider. `base_url` and `model` are required on reading.
struct LlmProvider {
  std::string base_url;
  std::string api_key_env;
  std::string api_key;
  std::string model;
  // Members put into every OpenAI-compatible chat request when it is an object; any other value
  // is carried along unused. Null on reading means absent.
  std::optional<json::Value> extra;
  // US dollars per million tokens: uncached input, cached input, output.
  std::array<double, 3> prices{0.0, 0.0, 0.0};
  bool json_mode = true;

  // The provider key: resolve_key(api_key_env, api_key). Empty when none is configured.
  std::string key() const;

  static constexpr auto json_fields() {
    using json::field;
    using T = LlmProvider;
    return std::tuple{
        field("base_url", &T::base_url),         field("api_key_env", &T::api_key_env).dflt(),
        field("api_key", &T::api_key).dflt(),    field("model", &T::model),
        field("extra", &T::extra).dflt(),        field("prices", &T::prices).dflt(),
        field("json_mode", &T::json_mode).dflt()};
  }
  // Texts exactly, `extra` as JSON values (member order does not matter), prices as numbers.
  bool operator==(const LlmProvider& other) const;
};

// The provider "moss", the one provider of the default `llm` section.
LlmProvider default_llm_provider();

using LlmProviders = std::map<std::string, LlmProvider>;

// The `llm` section. Providers are held and written in ascending byte order of their ids. A
// default-constructed section is the built-in one; a present object lacking `providers` has none.
struct LlmConfig {
  std::string use = "moss";
  std::vector<std::string> fallback;
  LlmProviders providers = default_providers();

  // The providers of the default section: "moss" only.
  static LlmProviders default_providers();

  static LlmConfig json_blank() { return LlmConfig{{}, {}, {}}; }
  static constexpr auto json_fields() {
    using json::field;
    using T = LlmConfig;
    return std::tuple{field("use", &T::use), field("fallback", &T::fallback).dflt(),
                      field("providers", &T::providers).dflt()};
  }
  bool operator==(const LlmConfig&) const = default;
};

// The `realtime` section: the realtime speech model and its key pair.
struct RealtimeConfig {
  std::string model = "gpt-realtime-mini";
  std::string api_key_env = "OPENAI_API_KEY";
  std::string api_key;

  // The service key: resolve_key(api_key_env, api_key). Empty when none is configured.
  std::string key() const;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = RealtimeConfig;
    return std::tuple{field("model", &T::model), field("api_key_env", &T::api_key_env),
                      field("api_key", &T::api_key)};
  }
  bool operator==(const RealtimeConfig&) const = default;
};

}  // namespace zc_core::config
