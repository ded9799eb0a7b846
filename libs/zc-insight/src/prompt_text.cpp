/*
 * Supplies the time stamps, language names and fixed labels used in prompts and reports. Label
 * lookups normalise the language tag and fall back to English, whereas lang_name compares the tag
 * as given.
 */
#include "zc_insight/prompt_text.hpp"

#include "localized.hpp"

#include <array>
#include <cstdio>

#include "zc_core/config/ui_lang.hpp"

namespace zc_insight {

namespace {

// `code` must be spelled as norm_lang returns it, or the lookup never finds the row.
struct Localized {
  std::string_view code;
  std::string_view no_speech;
  std::string_view global_prompt;
};

// en first: the fallback.
constexpr std::array<Localized, 8> kLabels{{
    {"en", "No speech was transcribed.", "Global prompt"},
    {"es", "No se transcribió voz.", "Prompt global"},
    {"de", "Keine Sprache transkribiert.", "Globaler Prompt"},
    {"fr", "Aucune parole n\u2019a été transcrite.", "Prompt global"},
    {"ja", "文字起こしされた音声はありません。", "グローバルプロンプト"},
    {"ru", "Речь не была расшифрована.", "Глобальный промпт"},
    {"zh", "未转写到语音内容。", "全局 Prompt"},
    {"pt", "Nenhuma fala foi transcrita.", "Prompt global"},
}};

const Localized& labels(std::string_view tag) {
  return detail::localized(kLabels, tag);
}

}  // namespace

std::string fmt_ts(std::int64_t ms) {
  // Negative times show as 00:00.
  if (ms < 0) ms = 0;
  const long long seconds = (ms / 1000) % 60;
  char buf[48];
  // 65,000 gives 01:05 and 3,725,000 gives 1:02:05; hours are not padded and milliseconds are cut
  // off, not rounded.
  if (ms < 3'600'000) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(ms / 60'000), seconds);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(ms / 3'600'000),
                  static_cast<long long>((ms / 60'000) % 60), seconds);
  }
  return buf;
}

std::string norm_lang(std::string_view tag) {
  return std::string(zc_core::config::kUiLangs[zc_core::config::ui_lang_index(tag)]);
}

// The result is put into prompts after "in". Only exact tags match, so "en-US" gets the fallback
// phrase, which still reads correctly there.
std::string lang_name(std::string_view output_lang) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"zh-CN", "Simplified Chinese"},
      {"zh", "Simplified Chinese"},
      {"en", "English"},
      {"ja", "Japanese"},
      {"es", "Spanish"},
      {"de", "German"},
      {"fr", "French"},
      {"ru", "Russian"},
      {"pt", "Portuguese"},
  };
  for (const auto& [tag, name] : kNames)
    if (tag == output_lang) return std::string(name);
  return "the same language as the transcript";
}

std::string no_speech_label(std::string_view tag) {
  return std::string(labels(tag).no_speech);
}

std::string global_prompt_label(std::string_view tag) {
  return std::string(labels(tag).global_prompt);
}

}  // namespace zc_insight
