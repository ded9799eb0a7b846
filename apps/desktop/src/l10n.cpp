/*
 * Holds the fixed captions of the application menu and of the quit question in eight languages,
 * and picks one for a Lang. Lang::parse turns a language text into a position, and each caption
 * method reads its own table at that position, so the same order has to hold in each table and in
 * kUiLangs. The tables are constexpr and nothing here changes after start. The methods return
 * views of string literals, except quit_question, which builds a new string because it may have to
 * insert a number.
 */
#include "harkwell_desktop/l10n.hpp"

#include <array>
#include <string>

#include "zc_core/config/ui_lang.hpp"

namespace harkwell_desktop::l10n {

namespace {

using Captions = std::array<std::string_view, 8>;  // indexed by Lang::index()

// The order in this and the following tables is English, Spanish, German, French, Japanese,
// Russian, Chinese, Portuguese. A table with too few entries still compiles and yields an empty
// caption for the last languages, so a new language needs an entry in each table as well as a
// larger array size.
constexpr Captions kHide = {"Hide Harkwell",    "Ocultar Harkwell",  "Harkwell ausblenden",
                            "Masquer Harkwell", "Harkwell を非表示", "Скрыть Harkwell",
                            "隐藏 Harkwell",    "Ocultar Harkwell"};
constexpr Captions kHideOthers = {"Hide Others",        "Ocultar otros", "Andere ausblenden",
                                  "Masquer les autres", "ほかを非表示",  "Скрыть остальные",
                                  "隐藏其他",           "Ocultar Outros"};
constexpr Captions kShowAll = {"Show All",     "Mostrar todo", "Alle einblenden", "Tout afficher",
                               "すべてを表示", "Показать все", "全部显示",        "Mostrar Tudo"};
constexpr Captions kQuit = {"Quit Harkwell",    "Salir de Harkwell", "Harkwell beenden",
                            "Quitter Harkwell", "Harkwell を終了",   "Завершить Harkwell",
                            "退出 Harkwell",    "Encerrar Harkwell"};
// The words follow the macOS menus where these differ from other desktops: German has "Ablage"
// here, not "Datei", and "Widerrufen" for undo.
constexpr Captions kFile = {"File",     "Archivo", "Ablage", "Fichier",
                            "ファイル", "Файл",    "文件",   "Arquivo"};
constexpr Captions kCloseWindow = {"Close Window",      "Cerrar ventana",     "Fenster schließen",
                                   "Fermer la fenêtre", "ウインドウを閉じる", "Закрыть окно",
                                   "关闭窗口",          "Fechar Janela"};
constexpr Captions kEdit = {"Edit", "Edición", "Bearbeiten", "Édition",
                            "編集", "Правка",  "编辑",       "Editar"};
constexpr Captions kUndo = {"Undo",     "Deshacer", "Widerrufen", "Annuler",
                            "取り消す", "Отменить", "撤销",       "Desfazer"};
constexpr Captions kRedo = {"Redo",     "Rehacer",   "Wiederholen", "Rétablir",
                            "やり直す", "Повторить", "重做",        "Refazer"};
constexpr Captions kCut = {"Cut",    "Cortar",   "Ausschneiden", "Couper",
                           "カット", "Вырезать", "剪切",         "Recortar"};
constexpr Captions kCopy = {"Copy",   "Copiar",      "Kopieren", "Copier",
                            "コピー", "Скопировать", "拷贝",     "Copiar"};
constexpr Captions kPaste = {"Paste",    "Pegar",    "Einsetzen", "Coller",
                             "ペースト", "Вставить", "粘贴",      "Colar"};
constexpr Captions kSelectAll = {"Select All",
                                 "Seleccionar todo",
                                 "Alles auswählen",
                                 "Tout sélectionner",
                                 "すべてを選択",
                                 "Выбрать все",
                                 "全选",
                                 "Selecionar Tudo"};
constexpr Captions kView = {"View", "Visualización", "Darstellung", "Présentation",
                            "表示", "Вид",           "显示",        "Visualizar"};
// The caption does not follow the state of the window: English and German name the switch in both
// directions, the other languages only the way in.
constexpr Captions kFullscreen = {"Toggle Full Screen",   "Usar pantalla completa",
                                  "Vollbild ein/aus",     "Activer le mode plein écran",
                                  "フルスクリーンにする", "Перейти в полноэкранный режим",
                                  "进入全屏幕",           "Entrar em Tela Cheia"};
constexpr Captions kWindow = {"Window",     "Ventana", "Fenster", "Fenêtre",
                              "ウインドウ", "Окно",    "窗口",    "Janela"};
// German and French name the Dock as the place the window goes to, so these two captions fit only
// a desktop that has one.
constexpr Captions kMinimize = {"Minimize", "Minimizar", "Im Dock ablegen", "Placer dans le Dock",
                                "しまう",   "Свернуть",  "最小化",          "Minimizar"};
constexpr Captions kZoom = {
    "Zoom", "Zoom", "Zoomen", "Réduire/agrandir", "拡大/縮小", "Изменить масштаб", "缩放", "Zoom"};

// The question before a quit that would stop recordings; "{n}" is the number running.
constexpr Captions kQuitOne = {"A recording is running. Quit and stop it?",
                               "Hay una grabación en curso. ¿Salir y detenerla?",
                               "Eine Aufnahme läuft. Beenden und die Aufnahme stoppen?",
                               "Un enregistrement est en cours. Quitter et l’arrêter ?",
                               "録音中です。終了して録音を停止しますか？",
                               "Идёт запись. Выйти и остановить её?",
                               "正在录音。要退出并停止录音吗？",
                               "Uma gravação está em andamento. Sair e interrompê-la?"};
// Each translation must keep "{n}" exactly once, since quit_question replaces the first one only.
// In Russian the number stands after a colon, so the noun keeps one form for 2, 5 or 21.
constexpr Captions kQuitMany = {"{n} recordings are running. Quit and stop them?",
                                "Hay {n} grabaciones en curso. ¿Salir y detenerlas?",
                                "{n} Aufnahmen laufen. Beenden und alle stoppen?",
                                "{n} enregistrements sont en cours. Quitter et les arrêter ?",
                                "{n} 件の録音が進行中です。終了してすべて停止しますか？",
                                "Идёт записей: {n}. Выйти и остановить их?",
                                "{n} 个录音正在进行。要退出并全部停止吗？",
                                "{n} gravações estão em andamento. Sair e interrompê-las?"};
// Each entry repeats the verb of the quit questions above, not the one in kQuit: Russian has
// "Выйти" here and "Завершить" in the menu. Change the button and the questions together.
constexpr Captions kQuitConfirm = {"Quit", "Salir", "Beenden", "Quitter",
                                   "終了", "Выйти", "退出",    "Sair"};
// Serves the question for one recording and the one for several, so the wording must not depend on
// the count.
constexpr Captions kQuitKeep = {"Keep recording",  "Seguir grabando",   "Weiter aufnehmen",
                                "Continuer l’enregistrement", "録音を続ける", "Продолжить запись",
                                "继续录音",        "Continuar gravando"};

}  // namespace

// The index is cast without a range check, and the tables are read with an unchecked operator[].
// ui_lang_index therefore has to return 0 to 7 for whatever text comes in, including one that
// names no language.
Lang Lang::parse(std::string_view text) {
  return Lang(static_cast<Code>(zc_core::config::ui_lang_index(text)));
}

// Goes back from the position to the tag in the shared list. A Lang at position 2 reads German
// captions here, so entry 2 of kUiLangs must be the German tag.
std::string_view Lang::tag() const {
  return zc_core::config::kUiLangs[index()];
}

// As with the other caption methods, the view covers a whole literal: it outlives this Lang, and
// its data() ends in a null character.
std::string_view Lang::menu_hide() const {
  return kHide[index()];
}
std::string_view Lang::menu_hide_others() const {
  return kHideOthers[index()];
}
std::string_view Lang::menu_show_all() const {
  return kShowAll[index()];
}
std::string_view Lang::menu_quit() const {
  return kQuit[index()];
}
std::string_view Lang::menu_file() const {
  return kFile[index()];
}
std::string_view Lang::menu_close_window() const {
  return kCloseWindow[index()];
}
std::string_view Lang::menu_edit() const {
  return kEdit[index()];
}
std::string_view Lang::menu_undo() const {
  return kUndo[index()];
}
std::string_view Lang::menu_redo() const {
  return kRedo[index()];
}
std::string_view Lang::menu_cut() const {
  return kCut[index()];
}
std::string_view Lang::menu_copy() const {
  return kCopy[index()];
}
std::string_view Lang::menu_paste() const {
  return kPaste[index()];
}
std::string_view Lang::menu_select_all() const {
  return kSelectAll[index()];
}
std::string_view Lang::menu_view() const {
  return kView[index()];
}
std::string_view Lang::menu_fullscreen() const {
  return kFullscreen[index()];
}
std::string_view Lang::menu_window() const {
  return kWindow[index()];
}
std::string_view Lang::menu_minimize() const {
  return kMinimize[index()];
}
std::string_view Lang::menu_zoom() const {
  return kZoom[index()];
}

// A count of 0 also gets the singular text, so the caller decides whether to ask at all. With 3
// running, the English result is "3 recordings are running. Quit and stop them?".
std::string Lang::quit_question(std::size_t running) const {
  if (running <= 1) return std::string(kQuitOne[index()]);
  std::string text(kQuitMany[index()]);
  // The 3 is the length of "{n}", not of the number: 12 recordings put two digits in its place. A
  // text without the mark is returned unchanged.
  if (const auto at = text.find("{n}"); at != std::string::npos)
    text.replace(at, 3, std::to_string(running));
  return text;
}
std::string_view Lang::quit_confirm() const {
  return kQuitConfirm[index()];
}
std::string_view Lang::quit_keep() const {
  return kQuitKeep[index()];
}

}  // namespace harkwell_desktop::l10n
