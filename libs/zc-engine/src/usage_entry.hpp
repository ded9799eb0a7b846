#pragma once
// The usage-ledger entry of language-model calls made for a recording.
#include <string>

#include "zc_insight/llm/llm.hpp"
#include "zc_store/store.hpp"

namespace zc_engine {

// Adds one entry: provider "{provider}:{model}", unit "tokens", input plus output tokens, the
// cost in USD. Blocking; throws the store's error.
inline void add_model_usage(zc_store::Store& store, const std::string& id,
                            const zc_insight::llm::Usage& usage) {
  store.add_usage(id, usage.provider + ":" + usage.model, "tokens",
                  static_cast<double>(usage.input_tokens + usage.output_tokens), usage.usd);
}

}  // namespace zc_engine
