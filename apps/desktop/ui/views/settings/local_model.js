// The "Local transcription model" panel: whether the online service is used, whether the local
// model stands in when it is unavailable, which model, and its preparation.
import { invoke } from '../../ipc.js';
import { h, fill, ErrorLine, attempt } from '../../dom.js';
import { t } from '../../i18n.js';
import { field, megabytes } from './common.js';

function localStates() {
  return {
    disabled: t('Not in use'), downloading: t('Downloading'), loading: t('Loading'),
    ready: t('Ready'), failed: t('Failed'),
  };
}

export function createLocalModelPanel({ isShown }) {
  const error = new ErrorLine();
  const online = h('input', { type: 'checkbox' });
  const enabled = h('input', { type: 'checkbox' });
  const model = h('select', {});
  const localState = h('p', { class: 'sub' });
  const progress = h('progress', { max: 1, value: 0, hidden: true });
  const retryButton = h('button', { type: 'button', hidden: true, onclick: () => apply(true) },
    t('Try again'));
  let pollTimer = null;

  function show(status) {
    if (!status || typeof status !== 'object') return;
    online.checked = Boolean(status.online);
    enabled.checked = Boolean(status.enabled);
    const models = Array.isArray(status.models) ? status.models : [];
    fill(model, models.map((m) => h('option', { value: m.id }, m.cached
      ? t('{model} ({size}, downloaded)', { model: m.label ?? m.id, size: megabytes(m.bytes) })
      : t('{model} ({size})', { model: m.label ?? m.id, size: megabytes(m.bytes) }))));
    model.value = status.model;
    const states = localStates();
    const parts = [Object.prototype.hasOwnProperty.call(states, status.state)
      ? states[status.state] : String(status.state ?? '')];
    if (status.active_model) parts.push(t('in use: {model}', { model: status.active_model }));
    if (status.fallback_reason) {
      parts.push(t('standing in for the service ({reason})', { reason: status.fallback_reason }));
    }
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

  const el = h('section', { class: 'panel', 'aria-label': t('Local transcription model') },
    h('h2', {}, t('Local transcription model')),
    h('label', { class: 'check' }, online, t('Use the online transcription service')),
    h('label', { class: 'check' }, enabled, t('Use the local model when the service is unavailable')),
    field(t('Model'), model),
    localState, progress,
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'primary', onclick: () => apply(false) }, t('Apply')),
      retryButton),
    error.el);

  return { id: 'local-model', title: t('Local transcription model'), el, reload: load, onShow: load };
}
