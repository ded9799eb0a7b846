// The "Language" panel: the language of the interface and of the summaries.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { field } from './common.js';

export const LANGUAGES = [
  ['en', 'English'], ['es', 'Spanish'], ['de', 'German'], ['fr', 'French'], ['ja', 'Japanese'],
  ['ru', 'Russian'], ['zh', 'Chinese'], ['pt', 'Portuguese'],
];

// The language last chosen here; the core offers no command that reads it back.
const LANG_KEY = 'harkwell.output_lang';

export function createLanguagePanel() {
  const error = new ErrorLine();
  const lang = h('select', {},
    h('option', { value: '', disabled: true }, 'Choose…'),
    LANGUAGES.map(([code, name]) => h('option', { value: code }, name)));
  try {
    lang.value = localStorage.getItem(LANG_KEY) ?? '';
  } catch {
    lang.value = '';
  }
  lang.addEventListener('change', async () => {
    const chosen = lang.value;
    const ok = await attempt(error, () => invoke('set_output_lang', { lang: chosen }).then(() => true));
    if (!ok) return;
    try {
      localStorage.setItem(LANG_KEY, chosen);
    } catch {
      // Remembering the choice is a convenience only.
    }
  });

  const el = h('section', { class: 'panel', 'aria-label': 'Language' },
    h('h2', {}, 'Language'),
    field('Interface and summary language', lang),
    error.el);
  return { id: 'language', title: 'Language', el };
}
