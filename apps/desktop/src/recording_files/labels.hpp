/*
 * Holds fixed interface texts as compile-time tables, one per text, from which of picks the entry
 * for a language. The position in the table is the only link between a string and its language, so
 * each table has to keep the same order as l10n::Lang's index. Another language means widening
 * Texts and extending every table.
 */
#pragma once
// The export dialogs' and documents' texts in the eight interface languages, indexed by
// l10n::Lang (en, es, de, fr, ja, ru, zh, pt).
#include <array>
#include <string_view>

#include "harkwell_desktop/l10n.hpp"

namespace harkwell_desktop::recording_files::labels {

using Texts = std::array<std::string_view, 8>;

// More than eight strings do not compile, but fewer do: the missing ones at the end become empty
// views, so count the entries when editing a table.
inline constexpr Texts kTranscript = {"Transcript", "Transcripción", "Transkript",
                                      "Transcription", "文字起こし", "Расшифровка",
                                      "转写文本", "Transcrição"};
inline constexpr Texts kSummary = {"AI Summary", "Resumen con IA", "KI-Zusammenfassung",
                                   "Résumé IA", "AI 要約", "ИИ-сводка",
                                   "AI 摘要", "Resumo com IA"};
// The dialog title for a document export in any format, used when the caller gives none or a blank
// one.
inline constexpr Texts kSaveTranscript = {"Save transcript",
                                          "Guardar transcripción",
                                          "Transkript speichern",
                                          "Enregistrer la transcription",
                                          "文字起こしを保存",
                                          "Сохранить расшифровку",
                                          "保存转写稿",
                                          "Salvar transcrição"};
inline constexpr Texts kSaveSummary = {"Save AI summary",
                                       "Guardar resumen con IA",
                                       "KI-Zusammenfassung speichern",
                                       "Enregistrer le résumé IA",
                                       "AI 要約を保存",
                                       "Сохранить ИИ-сводку",
                                       "保存 AI 摘要",
                                       "Salvar resumo com IA"};
// Equal words in several languages are repeated on purpose, since the lookup goes by position:
// leaving one out would shift the languages after it.
inline constexpr Texts kTextFilter = {"Text", "Texto", "Text", "Texte",
                                      "テキスト", "Текст", "纯文本", "Texto"};
// Fallback title for exporting a whole recording; kSaveSelection is its counterpart for a part of
// one.
inline constexpr Texts kSaveAudio = {"Save audio",      "Guardar audio", "Audio speichern",
                                     "Enregistrer l’audio", "音声を保存",    "Сохранить аудио",
                                     "保存音频",        "Salvar áudio"};
inline constexpr Texts kSaveSelection = {"Save selection",
                                         "Guardar selección",
                                         "Auswahl speichern",
                                         "Enregistrer la sélection",
                                         "選択範囲を保存",
                                         "Сохранить выделенное",
                                         "保存所选片段",
                                         "Salvar seleção"};
// Shared by both audio exports. It is only the filter's visible name; the "wav" extension is
// passed separately.
inline constexpr Texts kWavFilter = {"WAV audio", "Audio WAV", "WAV-Audio", "Audio WAV",
                                     "WAV 音声",  "Аудио WAV", "WAV 音频",  "Áudio WAV"};
// The subtitle filters are translated around the format's name. Markdown and JSON have no table
// here, because document_format gives them one fixed name for all languages.
inline constexpr Texts kSrtFilter = {"SubRip subtitles",   "Subtítulos SubRip", "SubRip-Untertitel",
                                     "Sous-titres SubRip", "SubRip 字幕",       "Субтитры SubRip",
                                     "SubRip 字幕",        "Legendas SubRip"};
inline constexpr Texts kVttFilter = {"WebVTT subtitles",   "Subtítulos WebVTT", "WebVTT-Untertitel",
                                     "Sous-titres WebVTT", "WebVTT 字幕",       "Субтитры WebVTT",
                                     "WebVTT 字幕",        "Legendas WebVTT"};
inline constexpr Texts kChooseFolder = {"Choose recording folder",
                                        "Elegir carpeta de grabaciones",
                                        "Aufnahmeordner wählen",
                                        "Choisir le dossier des enregistrements",
                                        "録音フォルダを選択",
                                        "Выбрать папку записей",
                                        "选择录音文件夹",
                                        "Escolher pasta de gravações"};

// The index is not checked, so lang.index() must be below 8. German has index 2, so kSaveAudio
// gives "Audio speichern". With the tables above, the view returned points to a string literal and
// can be kept.
inline std::string_view of(const Texts& texts, l10n::Lang lang) { return texts[lang.index()]; }

}  // namespace harkwell_desktop::recording_files::labels
