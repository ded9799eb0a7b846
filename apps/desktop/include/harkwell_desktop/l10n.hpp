#pragma once
// The language of the user interface (menus, tray, dialogs, the sign-in page, the driver prompt)
// and the application menu's captions. A plain value: copy it freely, share it between threads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harkwell_desktop::l10n {

class Lang {
 public:
  // The order is the index of every per-language table of the desktop application.
  enum Code : std::uint8_t { En, Es, De, Fr, Ja, Ru, Zh, Pt };

  constexpr Lang(Code code = En) : code_(code) {}  // NOLINT: a Code is a Lang

  // The language a tag names ("zh-Hant", " FR ", "pt_BR"); En for every text that names none of
  // the seven others. Never fails. The same rule reduces export labels' languages.
  static Lang parse(std::string_view text);

  constexpr Code code() const { return code_; }
  constexpr std::size_t index() const { return code_; }
  // "en", "es", ... "pt".
  std::string_view tag() const;

  // The captions of the application menu; constant UTF-8 texts.
  std::string_view menu_hide() const;
  std::string_view menu_hide_others() const;
  std::string_view menu_show_all() const;
  std::string_view menu_quit() const;
  std::string_view menu_file() const;
  std::string_view menu_close_window() const;  // File and Window menus
  std::string_view menu_edit() const;
  std::string_view menu_undo() const;
  std::string_view menu_redo() const;
  std::string_view menu_cut() const;
  std::string_view menu_copy() const;
  std::string_view menu_paste() const;
  std::string_view menu_select_all() const;
  std::string_view menu_view() const;
  std::string_view menu_fullscreen() const;
  std::string_view menu_window() const;
  std::string_view menu_minimize() const;
  std::string_view menu_zoom() const;

  // The question a quit asks while `running` recordings would be stopped by it (their number
  // named when more than one), and its two answers.
  std::string quit_question(std::size_t running) const;
  std::string_view quit_confirm() const;
  std::string_view quit_keep() const;

  friend constexpr bool operator==(Lang a, Lang b) { return a.code_ == b.code_; }

 private:
  Code code_;
};

}  // namespace harkwell_desktop::l10n
