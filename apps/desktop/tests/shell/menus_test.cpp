// The application menu bar and the tray menu on GTK: captions per language, structure, item
// identifiers, actions and accelerators, the rebuild in place and the About panel.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gtk_thread.hpp"
#include "harkwell_desktop/shell/menus.hpp"

namespace harkwell_desktop {
namespace {

using testing::GtkThread;

// A snapshot in menu order. Only the list is freed: the widgets stay the container's, so the
// pointers hold until the menu is destroyed or its items are replaced.
std::vector<GtkWidget*> children_of(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// "id=caption" per item, "-" for a separator.
std::vector<std::string> items_of(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* item : children_of(shell)) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back("-");
      continue;
    }
    // GTK returns the class name for a widget that was given no name, so an item without an
    // identifier shows up here as a mismatch.
    out.push_back(std::string(gtk_widget_get_name(item)) + "=" +
                  gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  }
  return out;
}

// Submenu titles, then each submenu's items, as identifiers only.
std::map<std::string, std::vector<std::string>> app_ids(GtkWidget* bar) {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string> tops;
  for (GtkWidget* top : children_of(bar)) {
    tops.push_back(gtk_widget_get_name(top));
    // Taking the reference creates the entry even for an empty submenu, so such a menu still
    // counts in a comparison.
    auto& ids = out[gtk_widget_get_name(top)];
    for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))))
      ids.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : gtk_widget_get_name(item));
  }
  // The map sorts its keys and so loses the order of the menus; this entry keeps it.
  out["(bar)"] = tops;
  return out;
}

// The menu is part of the search because identifiers repeat: "close_window" is in both "file" and
// "window". Gives null when either name is not found.
GtkWidget* find_item(GtkWidget* bar, const std::string& menu, const std::string& id) {
  for (GtkWidget* top : children_of(bar)) {
    if (menu != gtk_widget_get_name(top)) continue;
    for (GtkWidget* item : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))))
      if (id == gtk_widget_get_name(item)) return item;
  }
  return nullptr;
}

// Holds the GTK thread the tests work on. Widgets are built, read and destroyed inside `ui_->run`,
// and results that outlive them are kept in the test's own variables.
struct MenusTest : ::testing::Test {
  void SetUp() override {
    ui_ = GtkThread::get();
    // A skip in SetUp also keeps the test body from running, so the bodies use `ui_` without a
    // check.
    if (ui_ == nullptr) GTEST_SKIP() << "no X server";
  }
  // Actions that append their item's name to `fired`.
  MenuActions recording_actions(std::vector<std::string>& fired) {
    MenuActions a;
    // The inner function holds `fired` by reference, so the vector must outlive the menu. `name`
    // is a bare pointer, which is enough because the names passed are string literals.
    auto rec = [&fired](const char* name) { return [&fired, name] { fired.push_back(name); }; };
    a.about = rec("about");
    a.quit = rec("quit");
    a.close_window = rec("close_window");
    a.undo = rec("undo");
    a.redo = rec("redo");
    a.cut = rec("cut");
    a.copy = rec("copy");
    a.paste = rec("paste");
    a.select_all = rec("select_all");
    a.fullscreen = rec("fullscreen");
    a.minimize = rec("minimize");
    a.zoom = rec("zoom");
    return a;
  }
  GtkThread* ui_ = nullptr;
};

// Covers exact tags and both kinds of fallback: "de-AT" has the captions of "de", and "tlh", which
// has none of its own, gets the English ones.
TEST_F(MenusTest, CaptionsFollowTheLanguageAndFallBackToEnglish) {
  struct Case {
    std::string tag;
    std::vector<std::string> tray;
    std::vector<std::string> app;  // the application submenu
    std::string edit_title;
  };
  const std::vector<Case> cases = {
      {"ja",
       {"show=Harkwell を表示", "stop_all=すべての録音を停止", "quit=終了"},
       {"about=Harkwell について", "-", "quit=Harkwell を終了"},
       "編集"},
      {"de",
       {"show=Harkwell einblenden", "stop_all=Alle Aufnahmen stoppen", "quit=Beenden"},
       {"about=Über Harkwell", "-", "quit=Harkwell beenden"},
       "Bearbeiten"},
      {"de-AT",
       {"show=Harkwell einblenden", "stop_all=Alle Aufnahmen stoppen", "quit=Beenden"},
       {"about=Über Harkwell", "-", "quit=Harkwell beenden"},
       "Bearbeiten"},
      {"pt",
       {"show=Mostrar Harkwell", "stop_all=Parar todas as gravações", "quit=Sair"},
       {"about=Sobre o Harkwell", "-", "quit=Encerrar Harkwell"},
       "Editar"},
      {"tlh",
       {"show=Show Harkwell", "stop_all=Stop all recordings", "quit=Quit"},
       {"about=About Harkwell", "-", "quit=Quit Harkwell"},
       "Edit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const auto lang = l10n::Lang::parse(c.tag);
    ui_->run([&] {
      // A new widget has a floating reference and no container takes this one, so the test claims
      // it. Destroying the menu then drops what GTK holds, and the unref gives up the test's own
      // reference.
      GtkWidget* tray = g_object_ref_sink(build_tray_menu([](std::string_view) {}, lang));
      EXPECT_EQ(items_of(tray), c.tray);
      gtk_widget_destroy(tray);
      g_object_unref(tray);

      GtkWidget* bar = g_object_ref_sink(build_app_menu({}, lang));
      const auto tops = children_of(bar);
      // Guards the indexing below. A failed ASSERT leaves only this lambda, and the loop goes on
      // to the next language.
      ASSERT_EQ(tops.size(), 5u);
      EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(tops[0])), "Harkwell");
      // Comparing with a std::string compares the text; the line above has two C strings and needs
      // STREQ, as EXPECT_EQ would compare their addresses.
      EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(tops[2])), c.edit_title);
      EXPECT_EQ(items_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops[0]))), c.app);
      gtk_widget_destroy(bar);
      g_object_unref(bar);
    });
  }
}

TEST_F(MenusTest, ApplicationMenuHasTheLinuxItemsInOrderInEveryLanguage) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"(bar)", {"app", "file", "edit", "view", "window"}},
      {"app", {"about", "-", "quit"}},
      {"file", {"close_window"}},
      {"edit", {"undo", "redo", "-", "cut", "copy", "paste", "select_all"}},
      {"view", {"fullscreen"}},
      {"window", {"minimize", "zoom", "-", "close_window"}},
  };
  for (const char* tag : {"en", "es", "de", "fr", "ja", "ru", "zh", "pt"}) {
    SCOPED_TRACE(tag);
    ui_->run([&] {
      const auto lang = l10n::Lang::parse(tag);
      GtkWidget* bar = g_object_ref_sink(build_app_menu({}, lang));
      // Comparing the whole map also catches an extra menu, an extra item or a misplaced
      // separator.
      EXPECT_EQ(app_ids(bar), expected);
      // Captions come from the language's table; no item is left without one.
      GtkWidget* zoom = find_item(bar, "window", "zoom");
      ASSERT_NE(zoom, nullptr);
      EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(zoom)), lang.menu_zoom());
      EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(find_item(bar, "edit", "select_all"))),
                lang.menu_select_all());
      gtk_widget_destroy(bar);
      g_object_unref(bar);
    });
  }
}

// Picks every item once and expects the actions in the same order. There are 13 picks for 12
// actions, because "close_window" is reached from two menus.
TEST_F(MenusTest, ItemsRunTheirActions) {
  std::vector<std::string> fired;
  ui_->run([&] {
    GtkWidget* bar = g_object_ref_sink(build_app_menu(recording_actions(fired), l10n::Lang::Fr));
    const std::vector<std::pair<std::string, std::string>> order = {
        {"app", "about"},          {"app", "quit"},        {"file", "close_window"},
        {"edit", "undo"},          {"edit", "redo"},       {"edit", "cut"},
        {"edit", "copy"},          {"edit", "paste"},      {"edit", "select_all"},
        {"view", "fullscreen"},    {"window", "minimize"}, {"window", "zoom"},
        {"window", "close_window"}};
    for (const auto& [menu, id] : order) {
      GtkWidget* item = find_item(bar, menu, id);
      ASSERT_NE(item, nullptr) << menu << "/" << id;
      // The signal handlers run before this call returns, so `fired` grows in the order of the
      // loop.
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    }
    gtk_widget_destroy(bar);
    g_object_unref(bar);
  });
  EXPECT_EQ(fired, (std::vector<std::string>{"about", "quit", "close_window", "undo", "redo", "cut",
                                             "copy", "paste", "select_all", "fullscreen",
                                             "minimize", "zoom", "close_window"}));
  // A menu built without actions has items that do nothing when picked.
  ui_->run([&] {
    // There is no result to compare: the check is that picking the item returns normally.
    GtkWidget* bar = g_object_ref_sink(build_app_menu({}, l10n::Lang::En));
    gtk_menu_item_activate(GTK_MENU_ITEM(find_item(bar, "app", "quit")));
    gtk_widget_destroy(bar);
    g_object_unref(bar);
  });
}

// The two vectors tell the old actions from the new: a key that still reached an old item after
// the rebuild would add to `fired`.
TEST_F(MenusTest, AcceleratorsWorkInTheWindowAndSurviveARebuildInPlace) {
  std::vector<std::string> fired;
  std::vector<std::string> fired_after;
  ui_->run([&] {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // No reference is claimed here, unlike in the tests without a window: packing the bar into the
    // box takes the floating one, and destroying the window releases the bar.
    GtkWidget* bar = build_app_menu(recording_actions(fired), l10n::Lang::En);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // GTK lets accelerators through only to items of a shown window.
    gtk_widget_show_all(window);
    // Goes straight to the window's accelerator groups, so no key event or keyboard focus is
    // needed. True means that an accelerator took the key.
    const auto press = [&](guint key, GdkModifierType mods) {
      return gtk_accel_groups_activate(G_OBJECT(window), key, mods);
    };
    const auto ctrl = GDK_CONTROL_MASK;
    EXPECT_TRUE(press(GDK_KEY_q, ctrl));
    EXPECT_TRUE(press(GDK_KEY_z, ctrl));
    // Shift alone separates redo from undo. The cast is needed because combining two C enum values
    // with | gives an integer in C++.
    EXPECT_TRUE(press(GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    EXPECT_TRUE(press(GDK_KEY_v, ctrl));
    EXPECT_TRUE(press(GDK_KEY_w, ctrl));
    EXPECT_TRUE(press(GDK_KEY_F11, GdkModifierType(0)));
    EXPECT_FALSE(press(GDK_KEY_h, ctrl));  // no Hide on Linux

    // After the language changes, the same bar holds the German items with the same
    // identifiers, and the keys reach the new actions only.
    const auto before = app_ids(bar);
    replace_app_menu_items(bar, build_app_menu(recording_actions(fired_after), l10n::Lang::De));
    EXPECT_EQ(app_ids(bar), before);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(find_item(bar, "app", "quit"))),
                 "Harkwell beenden");
    // The bar must still be the widget in the box, as the window's layout holds on to it.
    EXPECT_EQ(gtk_widget_get_parent(bar), box);
    EXPECT_TRUE(press(GDK_KEY_q, ctrl));
    EXPECT_TRUE(press(GDK_KEY_a, ctrl));
    gtk_widget_destroy(window);
  });
  // Six keys before the rebuild give six entries. Ctrl+H adds none, and neither do the two keys
  // pressed after it.
  EXPECT_EQ(fired, (std::vector<std::string>{"quit", "undo", "redo", "paste", "close_window",
                                             "fullscreen"}));
  EXPECT_EQ(fired_after, (std::vector<std::string>{"quit", "select_all"}));
}

// The callback gets the identifier, not the caption, so "quit" arrives whether the item reads "終了"
// or "Beenden".
TEST_F(MenusTest, TrayItemsAnswerTheirIdentifiersInEveryLanguage) {
  for (const l10n::Lang lang : {l10n::Lang::En, l10n::Lang::Ja, l10n::Lang::De}) {
    SCOPED_TRACE(std::string(lang.tag()));
    std::vector<std::string> picked;
    ui_->run([&] {
      // The identifier comes as a view and is copied into `picked`, which is read after the menu
      // is gone.
      GtkWidget* menu = g_object_ref_sink(
          build_tray_menu([&picked](std::string_view id) { picked.emplace_back(id); }, lang));
      const auto items = children_of(menu);
      ASSERT_EQ(items.size(), 3u);
      for (GtkWidget* item : items) {
        EXPECT_TRUE(gtk_widget_get_sensitive(item));
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
      }
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    });
    EXPECT_EQ(picked, (std::vector<std::string>{"show", "stop_all", "quit"}));
  }
}

TEST_F(MenusTest, AboutPanelShowsTheProgramAndItsVersion) {
  ui_->run([] {
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The panel is returned already visible and attached to `parent`, without waiting for an
    // answer, so the test can inspect it.
    GtkWidget* about = show_about(GTK_WINDOW(parent));
    EXPECT_STREQ(gtk_about_dialog_get_program_name(GTK_ABOUT_DIALOG(about)), "Harkwell");
    EXPECT_STREQ(gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about)), ZC_TEST_APP_VERSION);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), GTK_WINDOW(parent));
    EXPECT_TRUE(gtk_widget_get_visible(about));
    // Closing it destroys it.
    bool destroyed = false;
    // The plus sign turns the lambda into the plain function pointer GTK needs. Such a lambda
    // cannot capture, so the flag travels as the signal's user data.
    g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer flag) {
                       *static_cast<bool*>(flag) = true;
                     }),
                     &destroyed);
    // This is the response a dialog gets when its window is closed. It is handled before the call
    // returns, so the flag can be read at once, and `about` must not be used afterwards.
    gtk_dialog_response(GTK_DIALOG(about), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_TRUE(destroyed);
    gtk_widget_destroy(parent);
  });
}

}  // namespace
}  // namespace harkwell_desktop
