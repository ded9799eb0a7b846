// The "Speaker model" section of the settings: the model that tells voices apart, a look for a
// newer one (which downloads it) and the switch to the downloaded one.
import { invoke } from '../ipc.js';
import { h, ErrorLine, attempt } from '../dom.js';

const STATES = {
  off: 'Voiceprints are switched off', missing: 'Not prepared yet', downloading: 'Downloading',
  loading: 'Loading', ready: 'Ready', failed: 'Failed',
};

function megabytes(bytes) {
  return `${Math.round((Number(bytes) || 0) / 1e6)} MB`;
}

// The words shown for a status object of "voice_model_status".
export function statusLine(status) {
  if (!status || typeof status !== 'object') return '';
  const parts = [STATES[status.state] ?? String(status.state ?? '')];
  parts.push(`${status.model} (${megabytes(status.bytes)})`);
  if (status.error) parts.push(status.error);
  return parts.join(' · ');
}

// The words shown for the update that waits, or for none.
export function pendingLine(update) {
  if (!update || typeof update !== 'object') return 'No update waiting';
  return `Update ready: ${update.id} version ${update.version} (${megabytes(update.bytes)})`;
}

// The section ({el, onShow}); it loads its state at once and again whenever it is shown.
export function createVoiceModelSection() {
  const error = new ErrorLine();
  const state = h('p', { class: 'sub', 'data-voice-model': 'status' });
  const pending = h('p', { class: 'sub', 'data-voice-model': 'pending' });
  const check = h('button', { type: 'button', onclick: () => run('check_voice_model_update') },
    'Check for update');
  const apply = h('button', {
    type: 'button', class: 'primary', hidden: true,
    onclick: () => run('apply_voice_model_update'),
  }, 'Switch to the update');

  function showPending(update) {
    pending.textContent = pendingLine(update);
    apply.hidden = !update;
  }

  async function load() {
    const [status, update] = await Promise.all([
      attempt(error, () => invoke('voice_model_status')),
      invoke('pending_voice_model_update').catch(() => null),
    ]);
    if (status) state.textContent = statusLine(status);
    showPending(update);
  }

  // The check answers the waiting update and the switch the new status; either way the section
  // reads both again so that it never shows half of a change.
  async function run(command) {
    check.disabled = true;
    apply.disabled = true;
    await attempt(error, () => invoke(command));
    check.disabled = false;
    apply.disabled = false;
    const shown = error.el.hidden ? null : error.el.textContent;
    await load();
    if (shown) error.show(new Error(shown));
  }

  load();
  const el = h('section', { class: 'panel' },
    h('h2', {}, 'Speaker model'),
    state, pending,
    h('div', { class: 'actions' }, check, apply),
    error.el);
  return { el, onShow: load };
}
