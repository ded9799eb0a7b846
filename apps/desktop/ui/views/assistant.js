// The voice assistant: two running recordings with live summaries are relayed to a realtime
// speech model, which answers typed (or spoken) questions. Its answers stream in over a per-call
// channel; spoken answers are played as they arrive.
import { invoke, listen, channel } from '../ipc.js';
import { h, fill, ErrorLine, attempt, recordingName, statusLabel } from '../dom.js';
import { ACTIVE_STATUSES } from './record.js';
import { goTo } from '../navigation.js';
import { t } from '../i18n.js';
import { REALTIME_SETTINGS_EVENT } from './settings/voice_assistant.js';

// The service speaks 16-bit little-endian mono PCM at 24 kHz.
const VOICE_RATE = 24000;

// Plays spoken answers gap-free, one chunk after the other. Sound is a bonus: where the page
// cannot play audio the text still streams.
class VoicePlayer {
  constructor() {
    this.context = null;
    this.at = 0;
  }
  // Called from the Start click, so that the page may play sound later.
  prepare() {
    if (this.context) return;
    try {
      const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
      if (Context) this.context = new Context();
    } catch {
      this.context = null;
    }
  }
  play(base64) {
    if (!this.context || typeof base64 !== 'string' || base64 === '') return;
    try {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const count = Math.floor(bytes.length / 2);
      if (count === 0) return;
      const view = new DataView(bytes.buffer);
      const buffer = this.context.createBuffer(1, count, VOICE_RATE);
      const samples = buffer.getChannelData(0);
      for (let i = 0; i < count; i++) samples[i] = view.getInt16(i * 2, true) / 32768;
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.context.destination);
      this.at = Math.max(this.at, this.context.currentTime);
      source.start(this.at);
      this.at += buffer.duration;
    } catch {
      // A chunk that cannot be played is skipped.
    }
  }
  stop() {
    this.at = 0;
    if (this.context) this.context.close().catch(() => {});
    this.context = null;
  }
}

// Adds the assistant's panel at the end of `parent` and keeps it up to date by itself.
export function createAssistantPanel(parent) {
  // id -> {row (from the list, when it answered), status}
  const recordings = new Map();
  let session = null; // {id, channel} while a voice session runs
  let answer = null; // the paragraph the current answer streams into
  const player = new VoicePlayer();

  const primary = h('select', { id: 'assistant-primary' });
  const secondary = h('select', { id: 'assistant-secondary' });
  const listError = new ErrorLine();
  const error = new ErrorLine();
  const state = h('p', { class: 'sub', id: 'assistant-state' }, t('Not started'));
  const question = h('input', {
    type: 'text', id: 'assistant-question', maxlength: 1000, autocomplete: 'off',
    placeholder: t('Ask about the two recordings'), 'aria-label': t('Question'),
  });
  const answers = h('div', { class: 'assistant-answers', id: 'assistant-answers' });
  const startButton = h('button', { type: 'button', class: 'primary', onclick: start }, t('Start'));
  const askButton = h('button', { type: 'submit', disabled: true }, t('Ask'));
  const stopButton = h('button', { type: 'button', disabled: true, onclick: stop }, t('Stop'));
  // Without a key the assistant cannot start: say where it is set.
  const keyError = new ErrorLine();
  const keyMissing = h('p', { class: 'warning key-missing', hidden: true },
    t('The voice assistant needs an API key.'), ' ',
    h('button', { type: 'button', class: 'link', onclick: () => goTo('settings', 'voice-assistant') },
      t('Set it in Settings › Voice assistant')));

  const panel = h('section', { class: 'panel assistant', 'aria-label': t('Voice assistant') },
    h('h2', {}, t('Voice assistant')),
    h('p', { class: 'sub' },
      t('Hears the first recording and reads the transcripts of both while they run.')),
    h('label', { class: 'field' }, h('span', {}, t('Listen to')), primary),
    h('label', { class: 'field' }, h('span', {}, t('Also read')), secondary),
    listError.el,
    keyMissing, keyError.el,
    h('div', { class: 'actions' }, startButton, stopButton),
    state,
    h('form', { class: 'actions', onsubmit: (e) => { e.preventDefault(); ask(); } },
      question, askButton),
    error.el,
    answers);
  parent.appendChild(panel);

  function running(entry) {
    return ACTIVE_STATUSES.has(entry.status) &&
      (!entry.row || entry.row.summary_mode === undefined || entry.row.summary_mode === 'live');
  }

  function label(id, entry) {
    const name = entry.row ? recordingName(entry.row) : t('Recording {id}', { id: id.slice(0, 8) });
    return t('{name} ({status})', { name, status: statusLabel(entry.status) });
  }

  function renderChoices() {
    const ids = [...recordings.entries()].filter(([, e]) => running(e)).map(([id]) => id);
    for (const [select, fallback] of [[primary, 0], [secondary, 1]]) {
      const kept = select.value;
      fill(select, ids.map((id) => h('option', { value: id }, label(id, recordings.get(id)))));
      if (ids.includes(kept)) select.value = kept;
      else if (ids.length > fallback) select.value = ids[fallback];
      // A long name is cut at the field's width: the whole of it shows on hover.
      select.title = select.selectedOptions[0]?.textContent ?? '';
    }
    startButton.disabled = session !== null || ids.length < 2;
  }

  function showKey(view) {
    keyMissing.hidden = !view || typeof view !== 'object' || Boolean(view.key_set);
  }

  async function loadKey() {
    showKey(await attempt(keyError, () => invoke('realtime_settings')));
  }

  async function reload() {
    loadKey();
    const rows = await attempt(listError, () => invoke('list_sessions'));
    if (Array.isArray(rows)) {
      // A recording known only from its events may have started after the list was read.
      for (const [id, entry] of [...recordings]) if (entry.row) recordings.delete(id);
      for (const row of rows) {
        if (row && typeof row.id === 'string') recordings.set(row.id, { row, status: row.status });
      }
    }
    renderChoices();
  }

  // Recordings that start or end while the page is open are known from their status events.
  function onEngine(event) {
    if (!event || event.type !== 'status' || typeof event.session_id !== 'string') return;
    const entry = recordings.get(event.session_id);
    if (entry) entry.status = event.status;
    else recordings.set(event.session_id, { row: null, status: event.status });
    renderChoices();
  }

  function setRunning(running) {
    askButton.disabled = !running;
    stopButton.disabled = !running;
    primary.disabled = running;
    secondary.disabled = running;
    renderChoices();
  }

  function finish(text) {
    if (session) session.channel.close();
    session = null;
    answer = null;
    player.stop();
    state.textContent = text;
    setRunning(false);
  }

  function onVoice(current, message) {
    if (session !== current || !message || typeof message !== 'object') return;
    switch (message.type) {
      case 'connected':
        // The service may answer before the start command has: the panel says it listens only
        // once Ask works.
        current.connected = true;
        if (current.id !== null) state.textContent = t('Listening — ask a question');
        break;
      case 'audio':
        player.play(message.delta);
        break;
      case 'text':
        if (!answer) {
          answer = h('p', { class: 'assistant-answer' });
          answers.appendChild(answer);
        }
        answer.textContent += String(message.delta ?? '');
        break;
      case 'done':
        answer = null;
        state.textContent = t('Listening — ask a question');
        break;
      case 'closed':
        finish(message.reason ? t('Closed: {reason}', { reason: message.reason }) : t('Closed'));
        break;
      default:
        break;
    }
  }

  async function start() {
    if (session) return;
    if (!primary.value || !secondary.value) return;
    player.prepare();
    const current = { id: null, channel: null, connected: false };
    current.channel = channel((message) => onVoice(current, message));
    session = current;
    setRunning(false);
    startButton.disabled = true;
    state.textContent = t('Connecting…');
    const id = await attempt(error, () => invoke('start_realtime', {
      primary: primary.value, secondary: secondary.value, channel: current.channel,
    }));
    if (session !== current) return;
    if (typeof id !== 'string') {
      finish(t('Not started'));
      loadKey();
      return;
    }
    current.id = id;
    fill(answers);
    setRunning(true);
    if (current.connected) state.textContent = t('Listening — ask a question');
  }

  async function ask() {
    if (!session || session.id === null) return;
    const text = question.value;
    const ok = await attempt(error, () => invoke('ask_realtime', { id: session.id, question: text })
      .then(() => true));
    if (ok) question.value = '';
  }

  async function stop() {
    if (!session || session.id === null) return;
    const { id } = session;
    finish(t('Stopped'));
    await attempt(error, () => invoke('stop_realtime', { id }));
  }

  for (const select of [primary, secondary]) {
    select.addEventListener('change', () => { select.title = select.selectedOptions[0]?.textContent ?? ''; });
  }
  document.addEventListener(REALTIME_SETTINGS_EVENT, (e) => showKey(e.detail));
  listen('engine', onEngine);
  listen('engine_lagged', () => { reload(); });
  reload();
  return { reload, onEngine };
}
