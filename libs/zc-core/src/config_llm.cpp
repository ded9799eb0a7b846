/*
 * Compares LLM provider settings and supplies the built-in provider entry. Equality goes field by
 * field, except that the optional `extra` JSON goes through a recursive helper that ignores the
 * order of object members. The key methods of both settings types pass a variable name and a
 * stored key to resolve_key.
 */
#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/llm.hpp"

namespace zc_core::config {

namespace {

// JSON values compared as values: object members by name whatever their order.
bool same_value(const json::Value& a, const json::Value& b) {
  if (a.is_object() && b.is_object()) {
    // Without this check {"x":1} would equal {"x":1,"y":2}, because the loop only looks up a's
    // members in b.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(it.value(), other.value())) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

std::string LlmProvider::key() const {
  return resolve_key(api_key_env, api_key);
}

bool LlmProvider::operator==(const LlmProvider& o) const {
  // Both sides must hold a value or both be empty; the short-circuits keep an empty optional from
  // being dereferenced.
  const bool extras = extra.has_value() == o.extra.has_value() &&
                      (!extra.has_value() || same_value(*extra, *o.extra));
  return base_url == o.base_url && api_key_env == o.api_key_env && api_key == o.api_key &&
         model == o.model && extras && prices == o.prices && json_mode == o.json_mode;
}

LlmProvider default_llm_provider() {
  LlmProvider p;
  p.base_url = builtin_asr_base_url();
  p.api_key_env = "MOSS_API_KEY";
  p.model = "nex-n2.6";
  p.prices = {4.0, 4.0, 20.0};
  p.json_mode = true;
  return p;
}

LlmProviders LlmConfig::default_providers() {
  return {{"moss", default_llm_provider()}};
}

std::string RealtimeConfig::key() const {
  return resolve_key(api_key_env, api_key);
}

}  // namespace zc_core::config
