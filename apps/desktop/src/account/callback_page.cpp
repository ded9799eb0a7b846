/*
 * Builds the HTML page that ends a browser sign-in, in one of eight languages. The callback server
 * sends it as the body of its 200 answers, for failures too. Its text comes from a constant table,
 * so nothing from the request enters the markup.
 */
#include <array>

#include "harkwell_desktop/account/sign_in.hpp"

namespace harkwell_desktop::account {

namespace {

// These strings go into the page unescaped, so a translation must not hold a raw "<" or "&".
struct PageText {
  const char* tag;
  const char* failure;
  const char* success;
};

// In the order of l10n::Lang.
constexpr std::array<PageText, 8> kPages{{
    {"en", "Sign-in did not complete. Return to Harkwell and try again.",
     "You can close this tab and return to Harkwell."},
    {"es", "No se completó el inicio de sesión. Vuelve a Harkwell e inténtalo de nuevo.",
     "Ya puedes cerrar esta pestaña y volver a Harkwell."},
    {"de",
     "Die Anmeldung wurde nicht abgeschlossen. Kehren Sie zu Harkwell zurück und versuchen Sie es "
     "erneut.",
     "Sie können diesen Tab schließen und zu Harkwell zurückkehren."},
    {"fr", "La connexion n’a pas abouti. Revenez dans Harkwell et réessayez.",
     "Vous pouvez fermer cet onglet et revenir dans Harkwell."},
    {"ja", "サインインが完了しませんでした。Harkwell に戻ってやり直してください。",
     "このタブを閉じて Harkwell に戻ることができます。"},
    {"ru", "Вход не завершён. Вернитесь в Harkwell и повторите попытку.",
     "Можете закрыть эту вкладку и вернуться в Harkwell."},
    {"zh-Hans", "登录未完成，请返回 Harkwell 重试。", "您可以关闭此标签页并返回 Harkwell。"},
    {"pt-BR", "O login não foi concluído. Volte ao Harkwell e tente novamente.",
     "Você pode fechar esta aba e voltar para o Harkwell."},
}};

}  // namespace

std::string callback_page(l10n::Lang lang, bool success) {
  // No bounds check: a new language needs its row at the matching position. Index 2, for example,
  // picks the "de" row.
  const PageText& t = kPages[lang.index()];
  std::string page = "<!doctype html><html lang=\"";
  page += t.tag;
  page +=
      "\"><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Harkwell</title><body style=\"font:16px -apple-system,system-ui,sans-serif;"
      "margin:3rem auto;max-width:32rem;padding:0 1rem\"><p>";
  // A mismatched state and a cancelled sign-in show the same failure text.
  page += success ? t.success : t.failure;
  page += "</p></body></html>";
  return page;
}

}  // namespace harkwell_desktop::account
