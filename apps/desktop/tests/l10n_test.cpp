#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "harkwell_desktop/l10n.hpp"

namespace harkwell_desktop::l10n {
namespace {

TEST(Lang, ParsesTagsByTheOneRule) {
  const std::pair<std::string_view, Lang> cases[] = {
      {"zh-Hant", Lang::Zh},
      {"zh_CN", Lang::Zh},
      {"pt_BR", Lang::Pt},
      {"  FR  ", Lang::Fr},
      {"ZH", Lang::Zh},
      {"es-", Lang::Es},
      {"\u00a0ja\u00a0", Lang::Ja},  // no-break spaces
      {"\u3000ru\u2029", Lang::Ru},  // ideographic space, paragraph separator
      {"de-AT", Lang::De},
      {"en", Lang::En},
      {"en-US", Lang::En},
      {"english", Lang::En},
      {"jp", Lang::En},
      {"", Lang::En},
      {"-es", Lang::En},
      {"\u0130t", Lang::En},  // a non-ASCII capital is not lowered
      {"D\u0395", Lang::En},  // Greek capital epsilon, not E
      {"es\xff", Lang::En},   // ill-formed UTF-8 is not white space
  };
  for (const auto& [tag, lang] : cases) EXPECT_EQ(Lang::parse(tag), lang) << '"' << tag << '"';
}

TEST(Lang, TagsFollowTheTableOrder) {
  const std::string_view tags[] = {"en", "es", "de", "fr", "ja", "ru", "zh", "pt"};
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    const Lang lang(static_cast<Lang::Code>(i));
    EXPECT_EQ(lang.tag(), tags[i]);
    EXPECT_EQ(Lang::parse(tags[i]), lang);
  }
}

using Caption = std::string_view (Lang::*)() const;

struct CaptionRow {
  const char* name;
  Caption caption;
  std::array<std::string_view, 8> texts;  // en es de fr ja ru zh pt
};

// The application menu's captions, row by row as the menus must show them.
const CaptionRow kCaptions[] = {
    {"menu_hide",
     &Lang::menu_hide,
     {"Hide Harkwell", "Ocultar Harkwell", "Harkwell ausblenden", "Masquer Harkwell",
      "Harkwell を非表示", "Скрыть Harkwell", "隐藏 Harkwell", "Ocultar Harkwell"}},
    {"menu_hide_others",
     &Lang::menu_hide_others,
     {"Hide Others", "Ocultar otros", "Andere ausblenden", "Masquer les autres", "ほかを非表示",
      "Скрыть остальные", "隐藏其他", "Ocultar Outros"}},
    {"menu_show_all",
     &Lang::menu_show_all,
     {"Show All", "Mostrar todo", "Alle einblenden", "Tout afficher", "すべてを表示",
      "Показать все", "全部显示", "Mostrar Tudo"}},
    {"menu_quit",
     &Lang::menu_quit,
     {"Quit Harkwell", "Salir de Harkwell", "Harkwell beenden", "Quitter Harkwell",
      "Harkwell を終了", "Завершить Harkwell", "退出 Harkwell", "Encerrar Harkwell"}},
    {"menu_file",
     &Lang::menu_file,
     {"File", "Archivo", "Ablage", "Fichier", "ファイル", "Файл", "文件", "Arquivo"}},
    {"menu_close_window",
     &Lang::menu_close_window,
     {"Close Window", "Cerrar ventana", "Fenster schließen", "Fermer la fenêtre",
      "ウインドウを閉じる", "Закрыть окно", "关闭窗口", "Fechar Janela"}},
    {"menu_edit",
     &Lang::menu_edit,
     {"Edit", "Edición", "Bearbeiten", "Édition", "編集", "Правка", "编辑", "Editar"}},
    {"menu_undo",
     &Lang::menu_undo,
     {"Undo", "Deshacer", "Widerrufen", "Annuler", "取り消す", "Отменить", "撤销", "Desfazer"}},
    {"menu_redo",
     &Lang::menu_redo,
     {"Redo", "Rehacer", "Wiederholen", "Rétablir", "やり直す", "Повторить", "重做", "Refazer"}},
    {"menu_cut",
     &Lang::menu_cut,
     {"Cut", "Cortar", "Ausschneiden", "Couper", "カット", "Вырезать", "剪切", "Recortar"}},
    {"menu_copy",
     &Lang::menu_copy,
     {"Copy", "Copiar", "Kopieren", "Copier", "コピー", "Скопировать", "拷贝", "Copiar"}},
    {"menu_paste",
     &Lang::menu_paste,
     {"Paste", "Pegar", "Einsetzen", "Coller", "ペースト", "Вставить", "粘贴", "Colar"}},
    {"menu_select_all",
     &Lang::menu_select_all,
     {"Select All", "Seleccionar todo", "Alles auswählen", "Tout sélectionner", "すべてを選択",
      "Выбрать все", "全选", "Selecionar Tudo"}},
    {"menu_view",
     &Lang::menu_view,
     {"View", "Visualización", "Darstellung", "Présentation", "表示", "Вид", "显示", "Visualizar"}},
    {"menu_fullscreen",
     &Lang::menu_fullscreen,
     {"Toggle Full Screen", "Usar pantalla completa", "Vollbild ein/aus",
      "Activer le mode plein écran", "フルスクリーンにする", "Перейти в полноэкранный режим",
      "进入全屏幕", "Entrar em Tela Cheia"}},
    {"menu_window",
     &Lang::menu_window,
     {"Window", "Ventana", "Fenster", "Fenêtre", "ウインドウ", "Окно", "窗口", "Janela"}},
    {"menu_minimize",
     &Lang::menu_minimize,
     {"Minimize", "Minimizar", "Im Dock ablegen", "Placer dans le Dock", "しまう", "Свернуть",
      "最小化", "Minimizar"}},
    {"menu_zoom",
     &Lang::menu_zoom,
     {"Zoom", "Zoom", "Zoomen", "Réduire/agrandir", "拡大/縮小", "Изменить масштаб", "缩放",
      "Zoom"}},
};

TEST(Lang, MenuCaptionsInEveryLanguage) {
  ASSERT_EQ(std::size(kCaptions), 18u);
  for (const auto& row : kCaptions) {
    for (std::size_t i = 0; i < 8; ++i) {
      const Lang lang(static_cast<Lang::Code>(i));
      EXPECT_EQ((lang.*row.caption)(), row.texts[i]) << row.name << " in " << lang.tag();
    }
  }
}

// The quit question names the number of recordings only when more than one runs, in every
// language, and its answers are the words the dialog's buttons carry.
TEST(Lang, QuitQuestionInEveryLanguage) {
  const Lang en(Lang::En);
  EXPECT_EQ(en.quit_question(1), "A recording is running. Quit and stop it?");
  EXPECT_EQ(en.quit_question(3), "3 recordings are running. Quit and stop them?");
  EXPECT_EQ(en.quit_confirm(), "Quit");
  EXPECT_EQ(en.quit_keep(), "Keep recording");
  EXPECT_EQ(Lang(Lang::De).quit_keep(), "Weiter aufnehmen");
  EXPECT_EQ(Lang(Lang::Ja).quit_question(12), "12 件の録音が進行中です。終了してすべて停止しますか？");
  for (std::size_t i = 0; i < 8; ++i) {
    const Lang lang(static_cast<Lang::Code>(i));
    SCOPED_TRACE(std::string(lang.tag()));
    const std::string one = lang.quit_question(1);
    const std::string many = lang.quit_question(12);
    EXPECT_EQ(one.find_first_of("0123456789{}"), std::string::npos) << one;
    EXPECT_NE(many.find("12"), std::string::npos) << many;
    EXPECT_EQ(many.find('{'), std::string::npos) << many;
    EXPECT_FALSE(lang.quit_confirm().empty());
    EXPECT_FALSE(lang.quit_keep().empty());
    EXPECT_NE(lang.quit_confirm(), lang.quit_keep());
    if (i > 0) {
      EXPECT_NE(one, en.quit_question(1));
    }
  }
}

}  // namespace
}  // namespace harkwell_desktop::l10n
