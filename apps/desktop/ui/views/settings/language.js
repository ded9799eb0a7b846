// The "Language" panel: the language of the interface and of the summaries. The choice shows the
// language in force as the core reads it; a new choice is saved, and the page then shows itself in
// it by reloading (at once, unless text typed elsewhere and not saved would go with the reload).
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { t, LANGUAGES, language, uiLang } from '../../i18n.js';
import { typedOutside, reloadInLanguage } from '../../page_language.js';
import { field } from './common.js';

export { LANGUAGES };

export function createLanguagePanel() {
  const error = new ErrorLine();
  const lang = h('select', { name: 'output-lang' },
    LANGUAGES.map(([code, name]) => h('option', { value: code, lang: code }, name)));
  lang.value = language();
  const pending = h('div', { class: 'language-pending', role: 'status', hidden: true });
  let el = null;

  async function load() {
    const settings = await attempt(error, () => invoke('diagnostics_settings'));
    if (settings && typeof settings === 'object') lang.value = uiLang(settings.output_lang);
  }

  lang.addEventListener('change', async () => {
    const chosen = lang.value;
    pending.hidden = true;
    const ok = await attempt(error, () => invoke('set_output_lang', { lang: chosen }).then(() => true));
    if (!ok) {
      await load();
      return;
    }
    if (chosen === language()) return;
    if (!typedOutside(el)) {
      reloadInLanguage();
      return;
    }
    const name = LANGUAGES.find(([code]) => code === chosen)?.[1] ?? chosen;
    pending.replaceChildren(
      h('p', { class: 'sub' }, t('Saved. The page changes to {language} when it is reloaded; '
        + 'reloading now would lose text typed elsewhere and not saved yet.', { language: name })),
      h('div', { class: 'actions' },
        h('button', { type: 'button', onclick: reloadInLanguage }, t('Reload now'))));
    pending.hidden = false;
  });

  el = h('section', { class: 'panel', 'aria-label': t('Language') },
    h('h2', {}, t('Language')),
    field(t('Interface and summary language'), lang),
    error.el, pending);
  return { id: 'language', title: t('Language'), el, onShow: load };
}
