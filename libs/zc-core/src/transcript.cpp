/*
 * Connects transcript events, evidence and insights to the shared JSON functions, either as text
 * appended to the caller's string or as a value tree. Evidence also has a list form, which can be
 * read back from text.
 */
#include "zc_core/transcript.hpp"

namespace zc_core {

void TranscriptEvent::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json TranscriptEvent::to_value() const { return json::to_value(*this); }

void Evidence::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json Evidence::to_value() const { return json::to_value(*this); }

void Evidence::serialize(const std::vector<Evidence>& list, std::string& out) {
  json::write_compact(out, list);
}

std::vector<Evidence> Evidence::deserialize(std::string_view text) {
  return json::read<std::vector<Evidence>>(text);
}

void Insight::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json Insight::to_value() const { return json::to_value(*this); }

}  // namespace zc_core
