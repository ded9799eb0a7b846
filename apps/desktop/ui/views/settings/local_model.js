// The "Local transcription model" panel: whether the online service is used, whether the local
// model stands in when it is unavailable, which model, and its preparation.
import { invoke } from '../../ipc.js';
import { h, fill, ErrorLine, attempt } from '../../dom.js';
import { field, megabytes } from './common.js';

const LOCAL_STATES = {
  disabled: 'Not in use', downloading: 'Downloading', loading: 'Loading', ready: 'Ready',
  failed: 'Failed',
};

export function createLocalModelPanel({ isShown }) {
  const error = new ErrorLine();
  const online = h('input', { type: 'checkbox' });
  const enabled = h('input', { type: 'checkbox' });
  const model = h('select', {});
  const localState = h('p', { class: 'sub' });
  const progress = h('progress', { max: 1, value: 0, hidden: true });
  const retryButton = h('button', { type: 'button', hidden: true, onclick: () => apply(true) },
    'Try again');
  let pollTimer = null;

  function show(status) {
    if (!status || typeof status !== 'object') return;
    online.checked = Boolean(status.online);
    enabled.checked = Boolean(status.enabled);
    const models = Array.isArray(status.models) ? status.models : [];
    fill(model, models.map((m) => h('option', { value: m.id },
      `${m.label ?? m.id} (${megabytes(m.bytes)}${m.cached ? ', downloaded' : ''})`)));
    model.value = status.model;
    const parts = [LOCAL_STATES[status.state] ?? String(status.state ?? '')];
    if (status.active_model) parts.push(`in use: ${status.active_model}`);
    if (status.fallback_reason) parts.push(`standing in for the service (${status.fallback_reason})`);
    if (status.error) parts.push(status.error);
    localState.textContent = parts.join(' · ');
    const busy = status.state === 'downloading' || status.state === 'loading';
    progress.hidden = !(status.state === 'downloading' && status.total > 0);
    if (!progress.hidden) progress.value = Math.min(1, status.received / status.total);
    retryButton.hidden = status.state !== 'failed';
    // The core sends no event for the model's preparation: look again while it runs and the
    // panel is in view.
    clearTimeout(pollTimer);
    pollTimer = busy && isShown() ? setTimeout(load, 1500) : null;
  }

  async function load() {
    show(await attempt(error, () => invoke('local_asr_status')));
  }

  async function apply(retry) {
    show(await attempt(error, () => invoke('set_local_asr', {
      online: online.checked, enabled: enabled.checked, model: model.value, retry,
    })));
  }

  const el = h('section', { class: 'panel', 'aria-label': 'Local transcription model' },
    h('h2', {}, 'Local transcription model'),
    h('label', { class: 'check' }, online, 'Use the online transcription service'),
    h('label', { class: 'check' }, enabled, 'Use the local model when the service is unavailable'),
    field('Model', model),
    localState, progress,
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'primary', onclick: () => apply(false) }, 'Apply'),
      retryButton),
    error.el);

  return { id: 'local-model', title: 'Local transcription model', el, reload: load, onShow: load };
}
