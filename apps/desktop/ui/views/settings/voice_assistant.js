// The "Voice assistant" panel: the realtime model that answers questions about running
// recordings, and its key. The key is never shown back, only whether one is saved.
import { invoke } from '../../ipc.js';
import { h, ErrorLine, attempt } from '../../dom.js';
import { t } from '../../i18n.js';
import { field, text, keyInput, NoteLine } from './common.js';

// Sent on the document whenever the page has read or saved these settings; `detail` is the view.
export const REALTIME_SETTINGS_EVENT = 'harkwell:realtime-settings';

export function announceRealtime(view) {
  document.dispatchEvent(new CustomEvent(REALTIME_SETTINGS_EVENT, { detail: view }));
}

export function createVoiceAssistantPanel() {
  const model = text('realtime-model', { 'aria-label': t('Voice assistant model') });
  const key = keyInput({ name: 'realtime-key', 'aria-label': t('Voice assistant API key') });
  const keyState = h('p', { class: 'sub key-state' });
  const error = new ErrorLine();
  const note = new NoteLine();
  const forget = h('button', { type: 'button', hidden: true, onclick: () => save('') },
    t('Remove the key'));

  function show(view) {
    if (!view || typeof view !== 'object') return;
    model.value = view.model ?? '';
    key.value = '';
    key.placeholder = view.key_set ? t('Saved (type to replace)') : t('API key');
    keyState.textContent = view.key_set ? t('A key is saved.') : t('No key saved: the assistant cannot start.');
    forget.hidden = !view.key_set;
    announceRealtime(view);
  }

  async function load() {
    show(await attempt(error, () => invoke('realtime_settings')));
  }

  // `apiKey` null keeps the stored key; an empty text removes it.
  async function save(apiKey) {
    note.clear();
    const view = await attempt(error, () => invoke('save_realtime_settings', { model: model.value, apiKey }));
    if (view === undefined) return;
    show(view);
    note.say(t('Saved.'));
  }

  const el = h('section', { class: 'panel', 'aria-label': t('Voice assistant') },
    h('h2', {}, t('Voice assistant')),
    h('p', { class: 'sub' },
      t('Answers spoken and typed questions about two running recordings, through a realtime '
      + 'speech model.')),
    h('form', {
      onsubmit: (e) => {
        e.preventDefault();
        save(key.value.trim() === '' ? null : key.value);
      },
    },
    field(t('Model'), model), field(t('API key'), key), keyState,
    h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, t('Save')), forget)),
    error.el, note.el);

  return { id: 'voice-assistant', title: t('Voice assistant'), el, onShow: load };
}
