// The "Diagnostics" panel: whether crash reports and usage data are sent, and the folder that
// holds the logs.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { t } from '../../i18n.js';

export function createDiagnosticsPanel() {
  const enabled = h('input', { type: 'checkbox', name: 'diagnostics' });
  const error = new ErrorLine();
  const logs = h('p', { class: 'sub path' });
  const openError = new ErrorLine();
  let view = null;

  function show(next) {
    if (!next || typeof next !== 'object') return;
    view = next;
    enabled.checked = Boolean(view.enabled);
    logs.textContent = view.logs_dir ? t('Logs are kept in {folder}', { folder: view.logs_dir }) : '';
  }

  async function load() {
    show(await attempt(error, () => invoke('diagnostics_settings')));
  }

  enabled.addEventListener('change', async () => {
    const next = await attempt(error, () => invoke('set_diagnostics_settings', { enabled: enabled.checked }));
    // Refused: the switch shows what is stored.
    show(next === undefined ? view : next);
  });

  const el = h('section', { class: 'panel', 'aria-label': t('Diagnostics') },
    h('h2', {}, t('Diagnostics')),
    h('label', { class: 'check' }, enabled, t('Send crash reports and usage data')),
    error.el,
    h('p', { class: 'sub' },
      t('They help find faults, and they stop at once when this is switched off.')),
    logs,
    h('div', { class: 'actions' },
      h('button', { type: 'button', onclick: () => attempt(openError, () => invoke('open_logs_folder')) },
        t('Open logs folder'))),
    openError.el);

  return { id: 'diagnostics', title: t('Diagnostics'), el, onShow: load };
}
