// Speaker labels and the interface words of the export languages.
#include <array>
#include <utility>

#include "render.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_insight/prompt_text.hpp"

namespace zc_engine::exports {

namespace {

// Supplies the words and speaker names that the export formats print. speaker_labels turns the
// speaker list into a map keyed by speaker index, and label_of later looks up each transcript
// event in it. Codes are matched exactly, so words_for needs a normalised language; speaker_labels
// normalises its own argument first.
constexpr std::array<std::pair<std::string_view, LangWords>, 8> kWords{{
    {"en", {"Speaker", "Source", "Started", "Transcript", "Microphone", "App", "Browser tab"}},
    {"es",
     {"Hablante", "Fuente", "Inicio", "Transcripción", "Micrófono", "Aplicación",
      "Pestaña del navegador"}},
    {"de", {"Sprecher", "Quelle", "Gestartet", "Transkript", "Mikrofon", "App", "Browsertab"}},
    {"fr",
     {"Locuteur", "Source", "Début", "Transcription", "Micro", "Application",
      "Onglet du navigateur"}},
    {"ja", {"話者", "ソース", "開始", "文字起こし", "マイク", "アプリ", "ブラウザのタブ"}},
    {"ru",
     {"Говорящий", "Источник", "Начало", "Расшифровка", "Микрофон", "Приложение",
      "Вкладка браузера"}},
    {"zh", {"说话人", "来源", "开始时间", "转写文本", "麦克风", "应用", "浏览器标签页"}},
    {"pt",
     {"Locutor", "Fonte", "Início", "Transcrição", "Microfone", "Aplicativo", "Aba do navegador"}},
}};

}  // namespace

const LangWords& words_for(std::string_view lang) {
  for (const auto& [code, words] : kWords) {
    if (code == lang) return words;
  }
  // An unknown language falls back to the first entry, so English has to stay at the front of the
  // table.
  return kWords[0].second;
}

std::string norm_lang(std::string_view tag) { return zc_insight::norm_lang(tag); }

std::map<std::int64_t, std::string> speaker_labels(const std::vector<zc_core::SpeakerView>& speakers,
                                                   std::string_view lang) {
  std::map<std::int64_t, std::string> labels;
  const auto named = [](const zc_core::SpeakerView& s) { return s.name && !s.name->empty(); };
  // A lone speaker without a name gets no label, so label_of returns null and the transcript
  // carries no speaker prefix.
  if (speakers.empty() || (speakers.size() == 1 && !named(speakers.front()))) return labels;
  const auto word = words_for(norm_lang(lang)).speaker;
  for (const auto& s : speakers) {
    // With "de", an unnamed speaker with idx 2 becomes "Sprecher 2". A repeated idx keeps the last
    // label.
    labels[s.idx] = named(s) ? *s.name : std::string(word) + " " + std::to_string(s.idx);
  }
  return labels;
}

const std::string* ExportInput::label_of(const zc_core::TranscriptEvent& event) const {
  if (!event.speaker) return nullptr;
  const auto it = labels.find(*event.speaker);
  // The pointer refers into the labels map, so it must not outlive this ExportInput or a change to
  // that entry.
  return it == labels.end() ? nullptr : &it->second;
}

}  // namespace zc_engine::exports
