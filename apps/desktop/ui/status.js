// The status line: version, transcription and summary readiness, the local API's port, what keeps
// recordings from being written, and the application's own update with its buttons.
import { invoke } from './ipc.js';
import { h, fill, errorText } from './dom.js';

const PROBLEMS = {
  recording: 'Stop every recording to install it.',
  check: 'The downloaded update did not pass its check.',
  install: 'Installing it failed.',
};

function updateText(state) {
  const v = state?.version ? ` ${state.version}` : '';
  switch (state?.phase) {
    case 'disabled': return state.reason ? `Updates are off: ${state.reason}` : 'Updates are off';
    case 'idle': return '';
    case 'checking': return 'Checking for updates…';
    case 'current': return 'Up to date';
    case 'downloading': return `Downloading version${v}…`;
    case 'ready':
      return `Version${v} is ready.` + (state.problem ? ` ${PROBLEMS[state.problem] ?? state.problem}` : '');
    case 'installing': return `Installing version${v}…`;
    case 'failed': return state.error ? `The update check failed: ${state.error}` : 'The update check failed';
    default: return '';
  }
}

export function createStatusLine(root) {
  const facts = h('span', { class: 'facts' });
  const statusError = h('span', { class: 'error' });
  // The engine's own word on the recordings folder (one that cannot be made, say on a full disk).
  const folderError = h('span', { class: 'error', role: 'alert' });
  const update = h('span', { class: 'update' });
  const updateError = h('span', { class: 'error' });
  const check = h('button', { onclick: () => checkUpdate() }, 'Check for updates');
  const install = h('button', { class: 'primary', hidden: true, onclick: () => installUpdate() },
    'Install update');
  fill(root, facts, folderError, statusError, h('span', { class: 'spacer' }), update, updateError,
    check, install);

  function showStatus(s) {
    const parts = [`Harkwell ${s.app_version ?? s.version ?? ''}`.trim()];
    let asr = `Transcription: ${s.asr_ready ? s.asr ?? 'ready' : 'not configured'}`;
    if (s.asr_fallback_reason) asr += ` (local fallback: ${s.asr_fallback_reason})`;
    else if (s.asr_last_request_failed) asr += ' (last request failed)';
    parts.push(asr);
    parts.push(`Summaries: ${s.llm_ready ? 'ready' : 'not configured'}`);
    if (typeof s.active_sessions === 'number' && s.active_sessions > 0) {
      parts.push(`${s.active_sessions} recording${s.active_sessions === 1 ? '' : 's'}`);
    }
    if (s.api_port !== undefined && s.api_port !== null) parts.push(`API port ${s.api_port}`);
    facts.textContent = parts.join(' · ');
    folderError.textContent = typeof s.recordings_folder_error === 'string' ? s.recordings_folder_error : '';
  }

  async function loadStatus() {
    try {
      const s = await invoke('status');
      statusError.textContent = '';
      if (s && typeof s === 'object') showStatus(s);
    } catch (e) {
      statusError.textContent = errorText(e);
    }
  }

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
  // Engine status events change the count of recordings and the readiness: read it again, once
  // per burst.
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
