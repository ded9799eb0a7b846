// The "Browser tabs" panel: the browsers' host registration and the extensions, besides the
// built-in one, that may record tabs.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { t } from '../../i18n.js';
import { field } from './common.js';

// The extension ids typed in the field: separated by commas, semicolons, blanks or lines.
export function extensionIdsIn(typed) {
  return String(typed ?? '').split(/[\s,;]+/).filter((id) => id !== '');
}

// What the browsers' host registration came to, in words; `problem` when tabs cannot work.
export function hostLine(host) {
  const reason = host?.reason || t('no reason given');
  switch (host?.state) {
    case 'registered': {
      const n = Number(host.manifests) || 0;
      if (n === 0) {
        return {
          text: t('Browser host registered, but no supported browser is installed '
            + '(0 manifests written)'),
          problem: true,
        };
      }
      return {
        text: n === 1 ? t('Browser host registered: 1 manifest written')
          : t('Browser host registered: {n} manifests written', { n }),
        problem: false,
      };
    }
    case 'failed':
      return { text: t('Browser host could not be registered: {reason}', { reason }), problem: true };
    default:
      return { text: t('Browser host not installed: {reason}', { reason }), problem: true };
  }
}

export function createBrowserPanel() {
  const error = new ErrorLine();
  const idsError = new ErrorLine();
  const note = h('p', { class: 'note', hidden: true });
  const hostState = h('p', { class: 'sub', role: 'status' });
  const builtin = h('p', { class: 'sub' });
  const ids = h('input', {
    type: 'text', name: 'extension-ids', autocomplete: 'off', spellcheck: 'false',
    'aria-label': t('Extension ids'), placeholder: t('32-letter ids, separated by commas'),
  });
  idsError.el.id = 'extension-ids-error';
  ids.setAttribute('aria-describedby', idsError.el.id);

  function show(view) {
    if (!view || typeof view !== 'object') return;
    const line = hostLine(view.host);
    hostState.textContent = line.text;
    hostState.className = line.problem ? 'error' : 'sub';
    builtin.textContent = view.builtinId
      ? t("Always allowed: Harkwell's own extension ({id})", { id: view.builtinId }) : '';
    ids.value = (Array.isArray(view.extensionIds) ? view.extensionIds : []).join(', ');
  }

  async function load() {
    show(await attempt(error, () => invoke('browser_settings')));
  }

  async function save() {
    note.hidden = true;
    ids.removeAttribute('aria-invalid');
    const extensionIds = extensionIdsIn(ids.value);
    const view = await attempt(idsError, () => invoke('save_browser_settings', { extensionIds }));
    if (view === undefined) {
      ids.setAttribute('aria-invalid', 'true');
      return;
    }
    show(view);
    note.textContent = t('Saved.');
    note.hidden = false;
  }

  const el = h('section', { class: 'panel', 'aria-label': t('Browser tabs') },
    h('h2', {}, t('Browser tabs')),
    hostState, builtin, error.el,
    h('form', { onsubmit: (e) => { e.preventDefault(); save(); } },
      field(t('Other extensions allowed to record tabs'), ids), idsError.el,
      h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('Save')))),
    note);
  return { id: 'browser', title: t('Browser tabs'), el, reload: load, onShow: load };
}
