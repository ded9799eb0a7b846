// The "Speaker model" section of the settings: the model that tells voices apart, a fresh try at
// fetching it when it could not be prepared, a look for a newer one (which downloads it) and the
// switch to the downloaded one.
import { invoke } from '../ipc.js';
import { h, ErrorLine, attempt } from '../dom.js';
import { t } from '../i18n.js';

function stateWords(state) {
  switch (state) {
    case 'off': return t('Voiceprints are switched off');
    case 'missing': return t('Not prepared yet');
    case 'downloading': return t('Downloading');
    case 'loading': return t('Loading');
    case 'ready': return t('Ready');
    case 'failed': return t('Failed');
    default: return String(state ?? '');
  }
}

// While the model is fetched or loaded the section reads its state again this often.
const PREPARING_POLL_MS = 1000;

function megabytes(bytes) {
  return t('{mb} MB', { mb: Math.round((Number(bytes) || 0) / 1e6) });
}

// The words shown for a status object of "voice_model_status".
export function statusLine(status) {
  if (!status || typeof status !== 'object') return '';
  const parts = [stateWords(status.state)];
  parts.push(t('{model} ({size})', { model: status.model, size: megabytes(status.bytes) }));
  if (status.error) parts.push(status.error);
  return parts.join(' · ');
}

// The words shown for the update that waits, or for none.
export function pendingLine(update) {
  if (!update || typeof update !== 'object') return t('No update waiting');
  return t('Update ready: {id} version {version} ({size})',
    { id: update.id, version: update.version, size: megabytes(update.bytes) });
}

// The section ({el, onShow}); it loads its state at once and again whenever it is shown.
export function createVoiceModelSection() {
  const error = new ErrorLine();
  const state = h('p', { class: 'sub', 'data-voice-model': 'status' });
  const pending = h('p', { class: 'sub', 'data-voice-model': 'pending' });
  const prepare = h('button', {
    type: 'button', class: 'primary', hidden: true, onclick: () => run('prepare_voice_model'),
  }, t('Download the speaker model'));
  const check = h('button', { type: 'button', onclick: () => run('check_voice_model_update') },
    t('Check for update'));
  const apply = h('button', {
    type: 'button', class: 'primary', hidden: true,
    onclick: () => run('apply_voice_model_update'),
  }, t('Switch to the update'));
  let poll = null;

  function showPending(update) {
    pending.textContent = pendingLine(update);
    apply.hidden = !update;
  }

  function showStatus(status) {
    state.textContent = statusLine(status);
    // A model that could not be fetched (or never was) can be fetched again from here.
    const stuck = status.state === 'failed' || status.state === 'missing';
    prepare.hidden = !stuck;
    prepare.textContent = status.state === 'failed' ? t('Download the speaker model again')
      : t('Download the speaker model');
    clearTimeout(poll);
    poll = null;
    if ((status.state === 'downloading' || status.state === 'loading') && el.isConnected) {
      poll = setTimeout(() => load(), PREPARING_POLL_MS);
    }
  }

  async function load() {
    const [status, update] = await Promise.all([
      attempt(error, () => invoke('voice_model_status')),
      invoke('pending_voice_model_update').catch(() => null),
    ]);
    if (status) showStatus(status);
    showPending(update);
  }

  // The check answers the waiting update and the switch the new status; either way the section
  // reads both again so that it never shows half of a change.
  async function run(command) {
    for (const b of [prepare, check, apply]) b.disabled = true;
    await attempt(error, () => invoke(command));
    for (const b of [prepare, check, apply]) b.disabled = false;
    const shown = error.el.hidden ? null : error.el.textContent;
    await load();
    if (shown) error.show(new Error(shown));
  }

  const el = h('section', { class: 'panel' },
    h('h2', {}, t('Speaker model')),
    state, pending,
    h('div', { class: 'actions' }, check, apply, prepare),
    error.el);
  load();
  return { el, onShow: load };
}
