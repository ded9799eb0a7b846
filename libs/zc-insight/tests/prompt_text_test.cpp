/*
 * Checks the small text helpers that prompts and labels are built from: clock text for positions,
 * language codes, language names and localized labels. Labels go through the normalised language
 * code, while language names match the given tag exactly, so the same tag can be known to one and
 * unknown to the other.
 */
#include <gtest/gtest.h>

#include "zc_insight/prompt_text.hpp"

namespace zc_insight {
namespace {

TEST(PromptText, FormatsPositionsAsClockText) {
  // Milliseconds are cut off, not rounded, so 59,999 is still 00:59, and negative positions read
  // as zero. Hours appear from 3,600,000 on, without padding or an upper limit: 43,389,000 is 12
  // h, 3 min and 9 s.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5000, "00:00"},
      {0, "00:00"},
      {59'999, "00:59"},
      {307'000, "05:07"},
      {3'599'999, "59:59"},
      {3'600'000, "1:00:00"},
      {43'389'000, "12:03:09"},
      {360'000'000, "100:00:00"},
      {INT64_MAX, "2562047788015:12:55"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(fmt_ts(ms), text) << ms;
}

TEST(PromptText, NormalisesLanguageTags) {
  // The code is the trimmed, lowercased part before the first hyphen or underscore. It is not
  // shortened to two letters, so "esp" falls back to English instead of becoming "es", as does
  // "-fr", whose first part is empty.
  const std::pair<const char*, const char*> cases[] = {
      {"pt-BR", "pt"}, {"  ZH_Hans \n", "zh"}, {"eng", "en"},   {"it", "en"},
      {"", "en"},      {"ja", "ja"},           {"DE-at", "de"}, {"en-US", "en"},
      {"-fr", "en"},   {"fr-", "fr"},          {"esp", "en"},   {"Ru", "ru"},
      {"\u00a0de\u3000", "de"},
  };
  for (const auto& [tag, code] : cases) EXPECT_EQ(norm_lang(tag), code) << '"' << tag << '"';
}

TEST(PromptText, NamesOutputLanguagesExactly) {
  // Nothing is trimmed, lowercased or cut here. "ZH" and " en" therefore get the fallback phrase,
  // which still reads correctly inside a prompt sentence.
  const std::pair<const char*, const char*> cases[] = {
      {"zh-CN", "Simplified Chinese"},
      {"zh", "Simplified Chinese"},
      {"en", "English"},
      {"pt", "Portuguese"},
      {"ja", "Japanese"},
      {"zh-TW", "the same language as the transcript"},
      {"ZH", "the same language as the transcript"},
      {"pt-BR", "the same language as the transcript"},
      {" en", "the same language as the transcript"},
      {"", "the same language as the transcript"},
  };
  for (const auto& [lang, name] : cases) EXPECT_EQ(lang_name(lang), name) << '"' << lang << '"';
}

TEST(PromptText, LocalizesLabelsThroughTheNormalisedCode) {
  // Regional tags such as es-MX find their language, and an unsupported one such as "it" gets the
  // English labels.
  const struct {
    const char* tag;
    const char* no_speech;
    const char* global_prompt;
  } cases[] = {
      {"en", "No speech was transcribed.", "Global prompt"},
      {"es-MX", "No se transcribió voz.", "Prompt global"},
      {"de", "Keine Sprache transkribiert.", "Globaler Prompt"},
      {"fr", "Aucune parole n\u2019a été transcrite.", "Prompt global"},
      {"ja-JP", "文字起こしされた音声はありません。", "グローバルプロンプト"},
      {"ru", "Речь не была расшифрована.", "Глобальный промпт"},
      {"zh-Hans", "未转写到语音内容。", "全局 Prompt"},
      {"pt", "Nenhuma fala foi transcrita.", "Prompt global"},
      {"it", "No speech was transcribed.", "Global prompt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_speech_label(c.tag), c.no_speech) << c.tag;
    EXPECT_EQ(global_prompt_label(c.tag), c.global_prompt) << c.tag;
  }
}

}  // namespace
}  // namespace zc_insight
