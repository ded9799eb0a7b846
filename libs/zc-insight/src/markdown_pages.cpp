// Markdown text cut into pages at its headings.
#include "unicode_text.hpp"
#include "zc_insight/context_documents/extraction.hpp"

namespace zc_insight::context_documents {

// A heading outside a code fence starts a new page and its text becomes the locator; text before
// the first heading gets the locator "1". Blank input gives no pages.
std::vector<Page> markdown(std::string_view text) {
  std::vector<Page> pages;
  std::string locator = "1";
  std::string section;
  bool in_fence = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The line keeps its newline, so the pages hold the text as it was written.
    const std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
    text.remove_prefix(line.size());

    const std::string_view trimmed = zc_insight::detail::trim_space(line);
    if (trimmed.size() > 2 && (trimmed.starts_with("```") || trimmed.starts_with("~~~")))
      in_fence = !in_fence;
    // A line of only # marks gives npos, clamped to its length, and so fails the heading test. "##
    // Goals" gives 2 and the locator "Goals".
    const std::size_t hashes = std::min(trimmed.find_first_not_of('#'), trimmed.size());
    const bool heading = !in_fence && hashes >= 1 && hashes <= 6 && hashes < trimmed.size() &&
                         trimmed[hashes] == ' ';
    if (heading) {
      // A section of only white space is carried into the next one.
      if (!zc_insight::detail::is_blank(section)) {
        pages.push_back(Page{std::move(locator), std::move(section)});
        // A moved-from string has an unspecified value, so it is emptied before the next append.
        section.clear();
      }
      locator = std::string(zc_insight::detail::first_chars(
          zc_insight::detail::trim_space(trimmed.substr(hashes)), kMaxLocatorChars));
    }
    section.append(line);
  }
  if (!zc_insight::detail::is_blank(section))
    pages.push_back(Page{std::move(locator), std::move(section)});
  return pages;
}

}  // namespace zc_insight::context_documents
