// The Markdown and JSON rendering of report parts.
#include <algorithm>
#include <array>
#include <set>

#include "localized.hpp"
#include "report_json.hpp"
#include "report_markdown.hpp"
#include "zc_insight/prompt_text.hpp"
#include "zc_insight/report.hpp"

namespace zc_insight {

namespace {

// The words `write_part` puts before its lists of references, one row per output language. `used`
// also serves as the heading of the JSON section that holds the references.
struct ReferenceLabels {
  std::string_view code;
  std::string_view unavailable;
  std::string_view used;
};

// en first: the fallback.
constexpr std::array<ReferenceLabels, 8> kReferenceLabels{{
    {"en", "Unavailable references", "Reference excerpts used"},
    {"es", "Referencias no disponibles", "Extractos de referencia usados"},
    {"de", "Nicht verfügbare Referenzen", "Verwendete Referenzauszüge"},
    {"fr", "Références indisponibles", "Extraits de référence utilisés"},
    {"ja", "利用できない参照資料", "使用した参照抜粋"},
    {"ru", "Недоступные материалы", "Использованные фрагменты"},
    {"zh", "资料不可用", "使用的资料"},
    {"pt", "Referências indisponíveis", "Trechos de referência usados"},
}};

// Takes a range of any type, because `write_part` passes both the unavailable names and a sorted
// std::set. An empty range appends nothing.
void append_joined(std::string& out, const auto& names) {
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    out += name;
    first = false;
  }
}

}  // namespace

namespace detail {

void append_section_text(std::string& markdown, std::string_view prefix, std::string_view heading,
                         const nlohmann::json& bullets) {
  markdown += prefix;
  markdown += ' ';
  markdown += heading;
  markdown += "\n\n";
  // Iterating a JSON object would yield its member values, so anything but an array is skipped;
  // the heading and the closing line feed are written either way.
  if (bullets.is_array())
    for (const auto& bullet : bullets) {
      markdown += "- ";
      markdown += string_member(bullet, "text");
      markdown += " `[";
      markdown += fmt_ts(std::max<std::int64_t>(first_evidence_start(bullet), 0));
      markdown += "]`\n";
    }
  markdown += '\n';
}

std::string phase_heading(const zc_core::context::ContextPhase& phase,
                          std::string_view output_lang) {
  return "## " + fmt_ts(phase.start_ms) + " · " +
         phase.project_name.value_or(global_prompt_label(output_lang)) + "\n\n";
}

}  // namespace detail

// Writes one part twice: as text to `markdown` and as objects to `sections`. Both are only
// appended to, so successive calls build up one report. `sections` must be an array or null, since
// push_back throws on other JSON types. The summary and the unavailable names reach the Markdown
// only.
void write_part(std::string& markdown, nlohmann::json& sections, std::string_view heading_prefix,
                const ReportPart& part, const zc_core::context::ContextPhase& phase,
                std::string_view output_lang) {
  const ReferenceLabels& labels = detail::localized(kReferenceLabels, output_lang);
  if (part.summary) {
    markdown += *part.summary;
    markdown += "\n\n";
  }
  if (!part.unavailable.empty()) {
    markdown += labels.unavailable;
    markdown += " · ";
    append_joined(markdown, part.unavailable);
    markdown += "\n\n";
  }
  for (const auto& section : part.sections) {
    const nlohmann::json& bullets = detail::array_member(section, "bullets");
    detail::append_section_text(markdown, heading_prefix, detail::string_member(section, "heading"),
                                bullets);
    const nlohmann::json* heading = detail::member(section, "heading");
    const nlohmann::json* listed = detail::member(section, "bullets");
    // The JSON keeps both members as they came, null when missing, while the Markdown reads them
    // leniently. A heading of 5 is written as an empty heading in the text but stays 5 here.
    sections.push_back(nlohmann::json{{"bullets", listed ? *listed : nlohmann::json()},
                                      {"heading", heading ? *heading : nlohmann::json()},
                                      {"revision", phase.revision},
                                      {"start_ms", phase.start_ms}});
  }
  if (!part.references.empty()) {
    // The set sorts the names and drops repeats: excerpts named b, a, b are listed as "a, b". The
    // JSON section below still holds the full list.
    std::set<std::string> names;
    for (const auto& r : part.references)
      if (const auto* name = detail::member(r, "name"); name && name->is_string())
        names.insert(name->get<std::string>());
    markdown += labels.used;
    markdown += " · ";
    append_joined(markdown, names);
    markdown += "\n\n";
    // Has the same keys as an ordinary section, with an empty bullet array, plus "references".
    sections.push_back(nlohmann::json{{"bullets", nlohmann::json::array()},
                                      {"heading", labels.used},
                                      {"references", part.references},
                                      {"revision", phase.revision},
                                      {"start_ms", phase.start_ms}});
  }
}

}  // namespace zc_insight
