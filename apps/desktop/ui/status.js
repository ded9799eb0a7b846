// The status line: version, transcription and summary readiness, the local API's port, what keeps
// recordings from being written, and the application's own update with its buttons.
import { invoke } from './ipc.js';
import { h, fill, errorText } from './dom.js';
import { t } from './i18n.js';
import { readProviders, followProviders } from './providers.js';

const PROBLEMS = {
  recording: () => t('Stop every recording to install it.'),
  check: () => t('The downloaded update did not pass its check.'),
  install: () => t('Installing it failed.'),
};

function updateText(state) {
  const version = state?.version ?? '';
  switch (state?.phase) {
    case 'disabled':
      return state.reason ? t('Updates are off: {reason}', { reason: state.reason }) : t('Updates are off');
    case 'idle': return '';
    case 'checking': return t('Checking for updates…');
    case 'current': return t('Up to date');
    case 'downloading': return version ? t('Downloading version {version}…', { version }) : t('Downloading the update…');
    case 'ready': {
      const ready = version ? t('Version {version} is ready.', { version }) : t('The update is ready.');
      if (!state.problem) return ready;
      const problem = PROBLEMS[state.problem]?.() ?? state.problem;
      return t('{ready} {problem}', { ready, problem });
    }
    case 'installing': return version ? t('Installing version {version}…', { version }) : t('Installing the update…');
    case 'failed':
      return state.error ? t('The update check failed: {error}', { error: state.error }) : t('The update check failed');
    default: return '';
  }
}

// The words for transcription: the adapter in force, unless it cannot work or its last request
// failed. `need` is what the settings say it needs (providers.js).
export function transcriptionText(s, need) {
  if (!s.asr_ready) return t('Transcription: not configured');
  if (need && !need.usable) return t('Transcription: not usable yet');
  const name = s.asr ?? '';
  if (s.asr_fallback_reason) {
    return t('Transcription: {name} (local fallback: {reason})', { name, reason: s.asr_fallback_reason });
  }
  if (s.asr_last_request_failed) return t('Transcription: {name} (last request failed)', { name });
  return t('Transcription: {name}', { name });
}

// The words for summaries: "ready" only for a provider that can work and did not just fail.
export function summaryText(s, need) {
  if (!s.llm_ready) return t('Summaries: not configured');
  if (need && !need.usable) return t('Summaries: not usable yet');
  if (s.llm_last_request_failed) return t('Summaries: failing (last request failed)');
  return t('Summaries: ready');
}

export function createStatusLine(root) {
  const facts = h('span', { class: 'facts' });
  const statusError = h('span', { class: 'error' });
  // The engine's own word on the recordings folder (one that cannot be made, say on a full disk).
  const folderError = h('span', { class: 'error', role: 'alert' });
  const update = h('span', { class: 'update' });
  const updateError = h('span', { class: 'error' });
  const check = h('button', { onclick: () => checkUpdate() }, t('Check for updates'));
  const install = h('button', { class: 'primary', hidden: true, onclick: () => installUpdate() },
    t('Install update'));
  fill(root, facts, folderError, statusError, h('span', { class: 'spacer' }), update, updateError,
    check, install);

  function showStatus(s, needs) {
    const version = s.app_version ?? s.version ?? '';
    const parts = [version ? t('Harkwell {version}', { version }) : t('Harkwell')];
    parts.push(transcriptionText(s, needs?.asr));
    parts.push(summaryText(s, needs?.llm));
    if (typeof s.active_sessions === 'number' && s.active_sessions > 0) {
      parts.push(s.active_sessions === 1 ? t('1 recording')
        : t('{count} recordings', { count: s.active_sessions }));
    }
    if (s.api_port !== undefined && s.api_port !== null) parts.push(t('API port {port}', { port: s.api_port }));
    facts.textContent = parts.join(' · ');
    folderError.textContent = typeof s.recordings_folder_error === 'string' ? s.recordings_folder_error : '';
  }

  async function loadStatus() {
    try {
      const [s, needs] = await Promise.all([invoke('status'), readProviders()]);
      statusError.textContent = '';
      if (s && typeof s === 'object') showStatus(s, needs);
    } catch (e) {
      statusError.textContent = errorText(e);
    }
  }
  followProviders(() => loadStatus());

  function showUpdate(state) {
    if (!state || typeof state !== 'object' || typeof state.phase !== 'string') return;
    update.textContent = updateText(state);
    const busy = ['disabled', 'checking', 'downloading', 'installing'].includes(state.phase);
    check.hidden = busy || state.phase === 'ready';
    install.hidden = state.phase !== 'ready';
  }

  async function run(command) {
    updateError.textContent = '';
    try {
      showUpdate(await invoke(command));
    } catch (e) {
      updateError.textContent = errorText(e);
    }
  }

  const loadUpdate = () => run('app_update_status');
  const checkUpdate = () => run('check_app_update');
  const installUpdate = () => run('install_app_update');

  let statusTimer = null;
  // Engine status events change the count of recordings and the readiness (a failed request's
  // note, or the note that requests work again): read it again, once per burst.
  function onEngine(event) {
    if (event?.type !== 'status' || statusTimer !== null) return;
    statusTimer = setTimeout(() => {
      statusTimer = null;
      loadStatus();
    }, 500);
  }

  async function reload() {
    await Promise.all([loadStatus(), loadUpdate()]);
  }

  return { reload, onEngine, onUpdate: showUpdate, refreshStatus: loadStatus };
}
