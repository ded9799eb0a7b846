#pragma once
// Text helpers for prompts and reports in the user's output language: transcript positions as
// clock text, language tags reduced to the eight localized codes (en, es, de, fr, ja, ru, zh, pt;
// en for every other tag), and the localized labels. Pure functions, safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace zc_insight {

// "mm:ss" below one hour, "h:mm:ss" from one hour on; a negative position counts as 0.
std::string fmt_ts(std::int64_t ms);

// The localized code of a language tag by the interface languages' one rule
// (zc_core::config::ui_lang_index): "en" for every tag that names none of the other seven.
std::string norm_lang(std::string_view tag);

// The English name of an output language for prompts, matched exactly ("zh-CN" and "zh" are
// Simplified Chinese); "the same language as the transcript" for anything else.
std::string lang_name(std::string_view output_lang);

// The localized sentence for a part of a recording in which no speech was transcribed.
std::string no_speech_label(std::string_view tag);

// The localized label of the global prompt.
std::string global_prompt_label(std::string_view tag);

}  // namespace zc_insight
