#pragma once
// The text of a DOCX file's main document. Blocking; no state.
#include <string>
#include <string_view>

namespace zc_insight::context_documents::detail {

// Reads "word/document.xml" from the ZIP archive `bytes` (refusing an entry above the size limit
// before and while reading it) and returns its text: text runs as they stand, "br" and "tab" as
// a space, the end of a paragraph or table row as a line feed, the end of a cell as a tab. No DTD
// or external entity is processed; of references, the numeric ones and lt, gt, amp, apos and
// quot are decoded and other names dropped. Ill-formed UTF-8 becomes U+FFFD. Throws
// zc_core::Error with the ZIP or XML reader's message, "DOCX text exceeds the extraction limit"
// or "Extracted text is too long".
std::string docx_text(std::string_view bytes);

}  // namespace zc_insight::context_documents::detail
