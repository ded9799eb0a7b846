// The Record view: what can be recorded, the recordings running now with their controls, and the
// live transcript and insights of the one chosen.
import { invoke } from '../ipc.js';
import {
  h, fill, ErrorLine, attempt, recordingName, clock, errorText, confirmButton, statusLabel,
} from '../dom.js';
import {
  TranscriptModel, InsightModel, speakerLabels, renderTranscript, renderInsights,
} from './timeline.js';
import { browserSourcesIn } from './browser_sources.js';
import { reportFailureText, takeReportEvent } from '../report_failures.js';

export const ACTIVE_STATUSES = new Set(
  ['starting', 'waiting', 'capturing', 'paused', 'reconnecting', 'stopping']);

export const SUMMARY_MODES = [
  ['live', 'Live summary'],
  ['after', 'Summary after recording'],
  ['off', 'No summary'],
];

const WARNINGS = {
  browser_recorded_by_app: 'This browser is also being recorded as a whole application.',
};

// How long a tab recording's card waits for the extension to report a pause or mute.
export const EXTENSION_CONFIRM_MS = 2000;

// What a card says when the extension did not carry out a control in time.
export const NOT_DONE_BY_BROWSER = {
  paused: {
    true: 'The browser has not paused the tab\'s recording.',
    false: 'The browser has not resumed the tab\'s recording.',
  },
  muted: {
    true: 'The browser has not muted the tab.',
    false: 'The browser has not unmuted the tab.',
  },
};

// Why a running recording is not recording as it should, by the detail of its status.
export const STATUS_DETAILS = {
  no_tab_audio: 'The browser sends no audio for this tab',
  extension_gone: 'The browser or its extension went away. Silence is recorded until it is back.',
  ingest_closed: 'The tab\'s audio connection closed. Silence is recorded until the browser '
    + 'sends it again.',
};

// Why a recording ended, by its row's failure, where the status alone does not say it.
export const END_REASONS = {
  tab_closed: 'Stopped because the tab was closed.',
  no_audio: 'No audio was received.',
};

// The words for a status detail: known ones by the table, other details of a reconnecting
// recording as the core gives them, nothing otherwise.
export function detailText(status, detail) {
  if (typeof detail !== 'string' || detail === '') return '';
  if (STATUS_DETAILS[detail]) return STATUS_DETAILS[detail];
  return status === 'reconnecting' ? detail : '';
}

// An icon is made once per bundle path for the page's lifetime.
const iconUrls = new Map();

function appIcon(bundlePath) {
  if (!iconUrls.has(bundlePath)) {
    iconUrls.set(bundlePath, invoke('app_icon', { bundlePath }).then(
      (bytes) => URL.createObjectURL(new Blob([bytes], { type: 'image/png' })),
      (e) => {
        iconUrls.delete(bundlePath); // asked again at the next refresh
        throw e;
      }));
  }
  return iconUrls.get(bundlePath);
}

function iconFor(app) {
  const img = h('img', { class: 'icon', alt: '', width: 24, height: 24 });
  if (app.bundle_path) {
    appIcon(app.bundle_path).then(
      (url) => { img.src = url; },
      (e) => { img.title = errorText(e); img.classList.add('missing'); });
  } else {
    img.classList.add('missing');
  }
  return img;
}

// Decibels to the meter's width: -60 dB and below is empty, 0 dB full.
function meterWidth(rmsDb) {
  if (typeof rmsDb !== 'number') return 0;
  return Math.round(Math.min(1, Math.max(0, (rmsDb + 60) / 60)) * 100);
}

export function createRecordView(root) {
  const running = new Map(); // id -> {row, meter, elapsed, note, el}
  let selected = null; // id of the recording whose live text is shown
  let live = null; // {id, transcript, insights, labels, pending: [] | null}

  const modeSelect = h('select', { id: 'record-mode' },
    SUMMARY_MODES.map(([value, label]) => h('option', { value }, label)));
  const muteBox = h('input', { type: 'checkbox', id: 'record-mute', checked: true });
  const sourcesError = new ErrorLine();
  const sourcesNote = h('p', { class: 'note', hidden: true });
  const appsList = h('ul', { class: 'sources' });
  const micsList = h('ul', { class: 'sources' });
  const tabsList = h('ul', { class: 'sources' });
  const appsError = new ErrorLine();
  const micsError = new ErrorLine();
  const tabsError = new ErrorLine();
  const tabsNote = h('p', { class: 'note', hidden: true });
  const tabSources = browserSourcesIn(tabsList, {
    error: tabsError,
    mode: () => modeSelect.value,
    mute: () => muteBox.checked,
    note: (text) => {
      tabsNote.textContent = text;
      tabsNote.hidden = !text;
    },
  });
  // The tab recordings as the extensions report them (session id -> {paused, muted, ...}).
  let tabRecordings = new Map();

  const runningError = new ErrorLine();
  const runningList = h('ul', { class: 'running' });
  // Recordings that ended while the page was open, to name or throw away at once.
  const finished = new Map(); // id -> {row, error, el}
  const finishedList = h('ul', { class: 'running finished' });
  const finishedHead = h('h3', { hidden: true }, 'Finished');

  const liveTitle = h('h3', {}, 'Live transcript');
  const liveError = new ErrorLine();
  const liveTranscript = h('div', { class: 'transcript live' });
  const liveInsights = h('div', { class: 'insight-list' });

  const livePanel = h('div', { class: 'live-panel', hidden: true },
    liveTitle, liveError.el,
    h('div', { class: 'live-columns' },
      liveTranscript,
      h('div', {}, h('h4', {}, 'Insights'), liveInsights)));

  fill(root,
    h('div', { class: 'record-grid' },
      h('section', { class: 'panel sources-panel' },
        h('div', { class: 'panel-head' },
          h('h2', {}, 'Sources'),
          h('button', { onclick: () => loadSources() }, 'Refresh')),
        h('div', { class: 'options' },
          h('label', { for: 'record-mode' }, 'Summary'), modeSelect,
          h('label', { class: 'check' }, muteBox, 'Mute the application while recording it')),
        sourcesError.el, sourcesNote,
        h('h3', {}, 'Applications'), appsError.el, appsList,
        h('h3', {}, 'Microphones'), micsError.el, micsList,
        h('h3', {}, 'Browser tabs'), tabsError.el, tabsNote, tabsList),
      h('section', { class: 'panel running-panel' },
        h('h2', {}, 'Recording now'), runningError.el, runningList,
        finishedHead, finishedList, livePanel)));

  function note(text) {
    sourcesNote.textContent = text;
    sourcesNote.hidden = !text;
  }

  // ---- sources ----

  function badge(text, cls = '') {
    return h('span', { class: `badge ${cls}` }, text);
  }

  async function loadApps() {
    const apps = await attempt(appsError, () => invoke('list_apps'));
    if (!Array.isArray(apps)) return;
    fill(appsList, apps.length === 0 ? h('li', { class: 'empty' }, 'No applications found.') :
      apps.map((app) => h('li', {},
        iconFor(app),
        h('span', { class: 'name' }, app.name ?? app.app_id ?? ''),
        app.is_emitting ? badge('playing', 'ok') : null,
        app.capturing ? badge(app.waiting_for_audio ? 'waiting' : 'recording', 'rec') : null,
        app.tab_recording ? badge('tabs recorded') : null,
        h('button', { disabled: Boolean(app.capturing), onclick: () => startApp(app, false) },
          'Record'))));
  }

  async function loadMics() {
    const mics = await attempt(micsError, () => invoke('list_microphones'));
    if (!Array.isArray(mics)) return;
    fill(micsList, mics.length === 0 ? h('li', { class: 'empty' }, 'No microphones found.') :
      mics.map((mic) => h('li', {},
        h('span', { class: 'name' }, mic.name ?? mic.id ?? ''),
        mic.is_default ? badge('default') : null,
        mic.capturing ? badge(mic.waiting_for_audio ? 'waiting' : 'recording', 'rec') : null,
        h('button', {
          disabled: Boolean(mic.capturing),
          onclick: () => start('start_mic_session', { deviceId: mic.id, mode: modeSelect.value }),
        }, 'Record'))));
  }

  function loadSources() {
    return Promise.all([loadApps(), loadMics(), tabSources.load()]);
  }

  // Starts a recording and shows it; answers the refusal, or null.
  async function start(command, args) {
    note('');
    sourcesError.clear();
    let result;
    try {
      result = await invoke(command, args);
    } catch (e) {
      sourcesError.show(e);
      return e;
    }
    const warnings = Array.isArray(result?.warnings) ? result.warnings : [];
    note(warnings.map((w) => WARNINGS[w.code] ?? String(w.code)).join(' '));
    await loadRunning();
    if (result?.session?.id) select(result.session.id);
    loadSources();
    return null;
  }

  async function startApp(app, force) {
    const args = { appId: app.app_id, mode: modeSelect.value, mutePlayback: muteBox.checked };
    if (force) args.force = true;
    const refusal = await start('start_app_session', args);
    // The extension records some of this browser's tabs: offer to record the whole browser anyway.
    if (refusal && !force && errorText(refusal).startsWith('duplicate_browser_tabs')) {
      sourcesError.el.append(' ', h('button', { onclick: () => startApp(app, true) }, 'Record anyway'));
    }
  }

  // ---- running recordings ----

  async function loadRunning() {
    const rows = await attempt(runningError, () => invoke('list_sessions'));
    if (!Array.isArray(rows)) return;
    const keep = new Set();
    for (const row of rows) {
      if (!ACTIVE_STATUSES.has(row.status)) continue;
      keep.add(row.id);
      const entry = running.get(row.id);
      if (entry) entry.row = row;
      else running.set(row.id, { row, level: null });
    }
    for (const [id, entry] of [...running]) {
      if (keep.has(id)) continue;
      running.delete(id);
      const row = rows.find((r) => r.id === id);
      if (row) {
        entry.row = row;
        finish(entry);
      }
    }
    let finishedChanged = false;
    for (const row of rows) {
      const entry = finished.get(row.id);
      if (!entry || ACTIVE_STATUSES.has(row.status)) continue;
      finishedChanged ||= entry.row.failure !== row.failure || entry.row.status !== row.status;
      entry.row = row;
    }
    if (finishedChanged) renderFinished();
    renderRunning();
    if (selected === null && running.size > 0) select(running.keys().next().value);
  }

  function control(entry, command, args, after) {
    return async () => {
      entry.error.clear();
      try {
        const answer = await invoke(command, { id: entry.row.id, ...args });
        if (after) after(answer);
      } catch (e) {
        entry.error.show(e);
      }
      renderEntry(entry);
    };
  }

  // A tab recording's pause and mute are the extension's to carry out: the card shows them once
  // the extension reports them, and says so when it does not within two seconds.
  function tabState(entry) {
    const reported = tabRecordings.get(entry.row.id);
    return {
      paused: reported ? Boolean(reported.paused) : entry.row.status === 'paused',
      muted: reported ? Boolean(reported.muted) : Boolean(entry.row.muted),
    };
  }

  // The note of a control the extension has not carried out stays until it does (or another
  // control is asked for).
  function awaitExtension(entry, key, want) {
    clearTimeout(entry.waiting?.timer);
    entry.note.textContent = '';
    const waiting = { key, want, late: false };
    waiting.timer = setTimeout(() => {
      if (entry.waiting !== waiting) return;
      waiting.late = true;
      entry.note.textContent = NOT_DONE_BY_BROWSER[key][want];
    }, EXTENSION_CONFIRM_MS);
    entry.waiting = waiting;
  }

  // The extensions' newest report: cards of tab recordings follow it.
  function onBrowserSources(tabs) {
    tabSources.update(tabs);
    tabRecordings = new Map();
    for (const tab of Array.isArray(tabs) ? tabs : []) {
      const rec = tab?.recording;
      if (rec && typeof rec.session_id === 'string') tabRecordings.set(rec.session_id, rec);
    }
    for (const entry of running.values()) {
      if (entry.row.kind !== 'chromium_tab') continue;
      const state = tabState(entry);
      const { waiting } = entry;
      if (waiting && state[waiting.key] === waiting.want) {
        clearTimeout(waiting.timer);
        if (waiting.late) entry.note.textContent = '';
        entry.waiting = null;
      }
      const shown = entry.shownTab;
      if (!shown || shown.paused !== state.paused || shown.muted !== state.muted) renderEntry(entry);
    }
  }

  function renderEntry(entry) {
    const { row } = entry;
    const tab = row.kind === 'chromium_tab';
    const state = tab ? tabState(entry) : { paused: row.status === 'paused', muted: Boolean(row.muted) };
    const mutable = row.kind === 'mac_app' || tab;
    entry.meter ??= h('span', { class: 'meter-fill' });
    entry.elapsed ??= h('span', { class: 'elapsed' });
    entry.note ??= h('span', { class: 'note' });
    entry.error ??= new ErrorLine();
    entry.elapsed.textContent = clock(row.audio_ms);
    entry.shownTab = tab ? state : null;
    const detail = detailText(row.status, row.status_detail);
    const el = h('li', { class: `running-entry${row.id === selected ? ' selected' : ''}` },
      h('button', { class: 'link', onclick: () => select(row.id) }, recordingName(row)),
      h('span', { class: `status status-${row.status}` },
        tab && state.paused && row.status === 'capturing' ? statusLabel('paused') : statusLabel(row.status)),
      entry.elapsed,
      h('span', { class: 'meter', title: 'Input level' }, entry.meter),
      detail ? h('p', { class: 'warning', role: 'status' }, detail) : null,
      row.status === 'stopping' ? null : modeSwitch(entry),
      h('div', { class: 'controls' },
        h('button', {
          onclick: control(entry, 'pause_session', { paused: !state.paused },
            tab ? () => awaitExtension(entry, 'paused', !state.paused) : null),
        }, state.paused ? 'Resume' : 'Pause'),
        mutable ? h('button', {
          onclick: control(entry, 'set_session_muted', { muted: !state.muted },
            tab ? () => awaitExtension(entry, 'muted', !state.muted)
              : () => { row.muted = !state.muted; }),
        }, state.muted ? 'Unmute' : 'Mute') : null,
        h('button', {
          onclick: control(entry, 'add_marker', {}, () => { entry.note.textContent = 'Marker added'; }),
        }, 'Marker'),
        h('button', { class: 'primary', onclick: control(entry, 'stop_session', {}) }, 'Stop'),
        confirmButton('Cancel', 'Discard recording?', control(entry, 'cancel_session', {}),
          { class: 'danger' })),
      renameForm(entry),
      entry.note, entry.error.el);
    if (entry.el) entry.el.replaceWith(el);
    entry.el = el;
    updateMeter(entry);
  }

  // The summary mode of a running recording, changed in place. The choice stays shown once the
  // engine took it; a refusal puts the mode back and says why beside the switch.
  function modeSwitch(entry) {
    entry.modeError ??= new ErrorLine();
    const shown = entry.row.summary_mode;
    const select = h('select', {
      class: 'mode-select', 'aria-label': 'Summary mode',
      onchange: async () => {
        const mode = select.value;
        entry.modeError.clear();
        select.disabled = true;
        try {
          await invoke('set_mode', { id: entry.row.id, mode });
          entry.row.summary_mode = mode;
        } catch (e) {
          entry.modeError.show(e);
        }
        renderEntry(entry);
      },
    }, SUMMARY_MODES.map(([value, label]) => h('option', { value }, label)));
    // A mode the page does not know (an older row) is shown as it is rather than as another one.
    if (!SUMMARY_MODES.some(([value]) => value === shown)) {
      select.append(h('option', { value: shown ?? '' }, String(shown ?? 'Unknown')));
    }
    select.value = shown ?? '';
    return h('div', { class: 'mode' }, h('span', { class: 'sub' }, 'Summary'), select,
      entry.modeError.el);
  }

  // The recording's own name; blank clears it. The list is read again for the name it got.
  function renameForm(entry) {
    const input = h('input', {
      type: 'text', class: 'rename-input', placeholder: 'Name', value: entry.row.name ?? '',
    });
    return h('form', {
      class: 'rename',
      onsubmit: async (e) => {
        e.preventDefault();
        entry.error.clear();
        try {
          await invoke('rename_session', { id: entry.row.id, name: input.value });
        } catch (err) {
          entry.error.show(err);
          return;
        }
        await (finished.has(entry.row.id) ? refreshFinished() : loadRunning());
      },
    }, input, h('button', { type: 'submit' }, 'Rename'));
  }

  // ---- finished recordings ----

  function finish(entry) {
    entry.error ??= new ErrorLine();
    finished.set(entry.row.id, entry);
    renderFinished();
  }

  async function refreshFinished() {
    const rows = await attempt(runningError, () => invoke('list_sessions'));
    if (!Array.isArray(rows)) return;
    for (const row of rows) {
      const entry = finished.get(row.id);
      if (entry) entry.row = row;
    }
    renderFinished();
  }

  function renderFinished() {
    finishedHead.hidden = finished.size === 0;
    fill(finishedList, [...finished.values()].map((entry) => {
      const { row } = entry;
      entry.el = h('li', { class: 'finished-entry' },
        h('span', { class: 'name' }, recordingName(row)),
        h('span', { class: `status status-${row.status}` }, statusLabel(row.status)),
        END_REASONS[row.failure] ? h('p', { class: 'warning' }, END_REASONS[row.failure]) : null,
        reportFailureText(row.id) ? h('p', { class: 'warning' }, reportFailureText(row.id)) : null,
        h('div', { class: 'controls' },
          h('button', { onclick: () => { finished.delete(row.id); renderFinished(); } }, 'Dismiss'),
          confirmButton('Delete', 'Delete for good?', async () => {
            entry.error.clear();
            try {
              await invoke('delete_session', { id: row.id });
            } catch (e) {
              entry.error.show(e);
              return;
            }
            finished.delete(row.id);
            renderFinished();
          }, { class: 'danger' })),
        renameForm(entry), entry.error.el);
      return entry.el;
    }));
  }

  function renderRunning() {
    for (const entry of running.values()) entry.el = null;
    fill(runningList, running.size === 0 ? h('li', { class: 'empty' }, 'Nothing is being recorded.') :
      [...running.values()].map((entry) => {
        renderEntry(entry);
        return entry.el;
      }));
  }

  function updateMeter(entry) {
    if (!entry.meter) return;
    const level = entry.level;
    entry.meter.style.width = `${meterWidth(level?.rms_db)}%`;
    entry.meter.classList.toggle('silent', Boolean(level?.silent));
  }

  // ---- live text of the chosen recording ----

  async function select(id) {
    selected = id;
    for (const entry of running.values()) entry.el?.classList.toggle('selected', entry.row.id === id);
    const entry = running.get(id);
    liveTitle.textContent = entry ? `Live transcript: ${recordingName(entry.row)}` : 'Live transcript';
    const state = {
      id, transcript: new TranscriptModel(), insights: new InsightModel(), labels: new Map(),
      pending: [],
    };
    live = state;
    livePanel.hidden = false;
    liveError.clear();
    renderLive();
    const [events, insights, speakers] = await Promise.all([
      invoke('transcript', { id }).catch((e) => { liveError.show(e); return []; }),
      invoke('insights', { id }).catch((e) => { liveError.show(e); return []; }),
      invoke('session_speakers', { id }).catch(() => []),
    ]);
    if (live !== state) return;
    state.transcript.load(events);
    state.insights.load(insights);
    state.labels = speakerLabels(speakers);
    const pending = state.pending;
    state.pending = null;
    for (const event of pending) applyLive(event);
    renderLive();
  }

  function applyLive(event) {
    switch (event.type) {
      case 'transcript':
        live.transcript.apply(event.event);
        break;
      case 'transcript_preview':
        live.transcript.setPreview(event);
        break;
      case 'insight':
        live.insights.apply(event.insight);
        break;
      case 'speakers':
        live.labels = speakerLabels(event.speakers);
        break;
      default:
        return false;
    }
    return true;
  }

  function renderLive() {
    if (!live) return;
    const atEnd =
      liveTranscript.scrollTop + liveTranscript.clientHeight >= liveTranscript.scrollHeight - 24;
    renderTranscript(liveTranscript, live.transcript, live.labels);
    renderInsights(liveInsights, live.insights);
    if (atEnd) liveTranscript.scrollTop = liveTranscript.scrollHeight;
  }

  // ---- engine events ----

  let reloadTimer = null;
  function reloadSoon() {
    if (reloadTimer !== null) return;
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      loadRunning();
      loadSources();
    }, 300);
  }

  function onEngine(event) {
    if (!event || typeof event.session_id !== 'string') return;
    takeReportEvent(event);
    if (event.type === 'report' && finished.has(event.session_id)) renderFinished();
    const entry = running.get(event.session_id);
    if (event.type === 'status') {
      const done = finished.get(event.session_id);
      if (done && !ACTIVE_STATUSES.has(event.status)) {
        done.row.status = event.status;
        done.row.status_detail = event.detail ?? null;
        renderFinished();
        return;
      }
      if (!entry) {
        if (ACTIVE_STATUSES.has(event.status)) reloadSoon();
        return;
      }
      entry.row.status = event.status;
      entry.row.status_detail = event.detail ?? null;
      if (!ACTIVE_STATUSES.has(event.status)) {
        running.delete(event.session_id);
        renderRunning();
        finish(entry);
        if (selected === event.session_id) liveTitle.textContent += ' (ended)';
        reloadSoon();
      } else {
        renderEntry(entry);
      }
      return;
    }
    if (event.type === 'level' && entry) {
      entry.level = event;
      updateMeter(entry);
      return;
    }
    if (event.type === 'waveform' && entry) {
      entry.row.audio_ms = event.audio_ms;
      if (entry.elapsed) entry.elapsed.textContent = clock(event.audio_ms);
      return;
    }
    if (live && live.id === event.session_id) {
      if (live.pending) {
        if (['transcript', 'transcript_preview', 'insight', 'speakers'].includes(event.type)) {
          live.pending.push(event);
        }
      } else if (applyLive(event)) {
        renderLive();
      }
    }
  }

  async function reload() {
    await Promise.all([loadSources(), loadRunning()]);
    if (selected !== null) await select(selected);
  }

  return { reload, onEngine, onBrowserSources };
}
