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
import { failureWords } from '../failure_words.js';
import { goTo } from '../navigation.js';
import { nameField, NAME_LIMIT } from '../name_limit.js';
import { t } from '../i18n.js';
import { readProviders, followProviders, providersMayHaveChanged } from '../providers.js';

export const ACTIVE_STATUSES = new Set(
  ['starting', 'waiting', 'capturing', 'paused', 'reconnecting', 'stopping']);

// The summary modes with their words; a function, so that the words follow the language in force.
export const SUMMARY_MODES = [
  ['live', () => t('Live summary')],
  ['after', () => t('Summary after recording')],
  ['off', () => t('No summary')],
];

const WARNINGS = {
  browser_recorded_by_app: () => t('This browser is also being recorded as a whole application.'),
};


// How long a tab recording's card waits for the extension to report a pause or mute.
export const EXTENSION_CONFIRM_MS = 2000;

// What a card says when the extension did not carry out a control in time.
export const NOT_DONE_BY_BROWSER = {
  paused: {
    true: () => t('The browser has not paused the tab\'s recording.'),
    false: () => t('The browser has not resumed the tab\'s recording.'),
  },
  muted: {
    true: () => t('The browser has not muted the tab.'),
    false: () => t('The browser has not unmuted the tab.'),
  },
};

// Why a running recording is not recording as it should, by the detail of its status.
export const STATUS_DETAILS = {
  no_tab_audio: () => t('The browser sends no audio for this tab'),
  extension_gone: () => t('The browser or its extension went away. Silence is recorded until it is back.'),
  ingest_closed: () => t('The tab\'s audio connection closed. Silence is recorded until the browser sends it again.'),
};

// Why a recording ended, by its row's failure, where the status alone does not say it.
export const END_REASONS = {
  tab_closed: () => t('Stopped because the tab was closed.'),
  no_audio: () => t('No audio was received.'),
};

// The words for a status detail: known ones by the table, other details of a reconnecting
// recording as the core gives them, nothing otherwise.
export function detailText(status, detail) {
  if (typeof detail !== 'string' || detail === '') return '';
  if (STATUS_DETAILS[detail]) return STATUS_DETAILS[detail]();
  if (failureNote(detail)) return '';
  return status === 'reconnecting' ? detail : '';
}

// What a status event's detail says of the requests a recording makes: a failed transcription
// ("asr_unavailable: …") or model round ("model_error: …") with the core's kind of the failure,
// or one that worked again ("asr_ok", "asr_recovered", "model_ok"); null for any other detail.
export function failureNote(detail, kind) {
  if (typeof detail !== 'string') return null;
  for (const [prefix, area] of [['asr_unavailable: ', 'asr'], ['model_error: ', 'model']]) {
    if (detail.startsWith(prefix)) {
      const message = detail.slice(prefix.length);
      return { area, failed: true, kind: typeof kind === 'string' && kind ? kind : null, message };
    }
  }
  if (detail === 'asr_ok' || detail === 'asr_recovered') return { area: 'asr', failed: false };
  if (detail === 'model_ok') return { area: 'model', failed: false };
  return null;
}

// The words a card shows for a failure note: what failed, why and what to do, and the Settings
// panel that mends it ('' when Settings cannot help).
export function failureLine(note) {
  const words = failureWords(note.kind && note.kind !== 'other' ? note.kind : new Error(note.message));
  const what = note.area === 'asr' ? t('Transcription failed.') : t('The live summary failed.');
  const why = words.text || note.message;
  return { text: `${what} ${why} ${words.action}`.trim(), panel: words.panel };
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
      (e) => { img.title = t('No icon: {reason}', { reason: errorText(e) }); img.classList.add('missing'); });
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
  const running = new Map(); // id -> entry: {row, level, card, failures, ...}
  let selected = null; // id of the recording whose live text is shown
  let live = null; // {id, transcript, insights, labels, pending: [] | null}

  const modeSelect = h('select', { id: 'record-mode' },
    SUMMARY_MODES.map(([value, label]) => h('option', { value }, label())));
  const muteBox = h('input', { type: 'checkbox', id: 'record-mute', checked: true });
  const sourcesError = new ErrorLine();
  const sourcesNote = h('p', { class: 'note', hidden: true });
  // While nothing can transcribe: says so and leads to Settings. Recording still works.
  const providerText = h('span', {});
  const providerButton = h('button', { type: 'button' }, t('Open Settings'));
  const providerNotice = h('div', { class: 'provider-notice', role: 'status', hidden: true },
    providerText, ' ', providerButton);
  let providerPanel = 'ai';
  providerButton.addEventListener('click', () => goTo('settings', providerPanel));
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
  const runningEmpty = h('li', { class: 'empty' }, t('Nothing is being recorded.'));
  // Recordings that ended while the page was open, to name or throw away at once.
  const finished = new Map(); // id -> entry
  const finishedList = h('ul', { class: 'running finished' });
  const finishedHead = h('h3', { hidden: true }, t('Finished'));

  const liveTitle = h('h3', {}, t('Live transcript'));
  const liveError = new ErrorLine();
  const liveTranscript = h('div', { class: 'transcript live' });
  const liveInsights = h('div', { class: 'insight-list' });

  const livePanel = h('div', { class: 'live-panel', hidden: true },
    liveTitle, liveError.el,
    h('div', { class: 'live-columns' },
      liveTranscript,
      h('div', {}, h('h4', {}, t('Insights')), liveInsights)));

  fill(root,
    h('div', { class: 'record-grid' },
      h('section', { class: 'panel sources-panel' },
        h('div', { class: 'panel-head' },
          h('h2', {}, t('Sources')),
          h('button', { onclick: () => loadSources() }, t('Refresh'))),
        providerNotice,
        h('div', { class: 'options' },
          h('label', { for: 'record-mode' }, t('Summary')), modeSelect,
          h('label', { class: 'check' }, muteBox, t('Mute the application while recording it'))),
        sourcesError.el, sourcesNote,
        h('h3', {}, t('Applications')), appsError.el, appsList,
        h('h3', {}, t('Microphones')), micsError.el, micsList,
        h('h3', {}, t('Browser tabs')), tabsError.el, tabsNote, tabsList),
      h('section', { class: 'panel running-panel' },
        h('h2', {}, t('Recording now')), runningError.el, runningList,
        finishedHead, finishedList, livePanel)));
  runningList.append(runningEmpty);

  function note(text) {
    sourcesNote.textContent = text;
    sourcesNote.hidden = !text;
  }

  // ---- can anything transcribe? ----

  async function checkProviders() {
    const state = await readProviders();
    const need = state.asr;
    providerNotice.hidden = need.usable;
    providerText.textContent = need.usable ? '' : need.text;
    providerPanel = need.panel || 'ai';
  }
  followProviders(() => checkProviders());

  // ---- sources ----

  function badge(text, cls = '') {
    return h('span', { class: `badge ${cls}` }, text);
  }

  // A source's name: cut with an ellipsis where the row is narrow, whole on hover.
  function sourceName(text) {
    return h('span', { class: 'name', title: text }, text);
  }

  async function loadApps() {
    const apps = await attempt(appsError, () => invoke('list_apps'));
    if (!Array.isArray(apps)) return;
    fill(appsList, apps.length === 0 ? h('li', { class: 'empty' }, t('No applications found.')) :
      apps.map((app) => h('li', {},
        iconFor(app),
        sourceName(app.name ?? app.app_id ?? ''),
        app.is_emitting ? badge(t('playing'), 'ok') : null,
        app.capturing ? badge(app.waiting_for_audio ? t('waiting') : t('recording'), 'rec') : null,
        app.tab_recording ? badge(t('tabs recorded')) : null,
        h('button', { disabled: Boolean(app.capturing), onclick: () => startApp(app, false) },
          t('Record')))));
  }

  async function loadMics() {
    const mics = await attempt(micsError, () => invoke('list_microphones'));
    if (!Array.isArray(mics)) return;
    fill(micsList, mics.length === 0 ? h('li', { class: 'empty' }, t('No microphones found.')) :
      mics.map((mic) => h('li', {},
        sourceName(mic.name ?? mic.id ?? ''),
        mic.is_default ? badge(t('default')) : null,
        mic.capturing ? badge(mic.waiting_for_audio ? t('waiting') : t('recording'), 'rec') : null,
        h('button', {
          disabled: Boolean(mic.capturing),
          onclick: () => start('start_mic_session', { deviceId: mic.id, mode: modeSelect.value }),
        }, t('Record')))));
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
    note(warnings.map((w) => WARNINGS[w.code]?.() ?? String(w.code)).join(' '));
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
      sourcesError.el.append(' ', h('button', { onclick: () => startApp(app, true) }, t('Record anyway')));
    }
  }

  // ---- running recordings ----

  function entryFor(row) {
    return { row, level: null, failures: { asr: null, model: null } };
  }

  async function loadRunning() {
    const rows = await attempt(runningError, () => invoke('list_sessions'));
    if (!Array.isArray(rows)) return;
    const keep = new Set();
    for (const row of rows) {
      if (!ACTIVE_STATUSES.has(row.status)) continue;
      keep.add(row.id);
      const entry = running.get(row.id);
      if (entry) entry.row = row;
      else running.set(row.id, entryFor(row));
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
    for (const row of rows) {
      const entry = finished.get(row.id);
      if (!entry || ACTIVE_STATUSES.has(row.status)) continue;
      entry.row = row;
    }
    renderFinished();
    renderRunning();
    followRunning();
  }

  function control(entry, command, args, after) {
    return async () => {
      entry.error.clear();
      try {
        const answer = await invoke(command, { id: entry.row.id, ...args() });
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

  function cardState(entry) {
    const { row } = entry;
    return row.kind === 'chromium_tab' ? tabState(entry)
      : { paused: row.status === 'paused', muted: Boolean(row.muted) };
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
      entry.note.textContent = NOT_DONE_BY_BROWSER[key][want]();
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
      if (entry.row.kind !== 'chromium_tab' || !entry.el) continue;
      const state = tabState(entry);
      const { waiting } = entry;
      if (waiting && state[waiting.key] === waiting.want) {
        clearTimeout(waiting.timer);
        if (waiting.late) entry.note.textContent = '';
        entry.waiting = null;
      }
      renderEntry(entry);
    }
  }

  // The failed requests of a recording, one line each for transcription and the live summary,
  // with a button to the Settings panel that mends it. A later success clears its line.
  function failureBox(entry) {
    entry.failureBox ??= h('div', { class: 'request-failures' });
    return entry.failureBox;
  }

  function renderFailures(entry) {
    const box = failureBox(entry);
    const lines = [];
    for (const area of ['asr', 'model']) {
      const failure = entry.failures[area];
      if (!failure) continue;
      const line = failureLine(failure);
      lines.push(h('p', { class: 'warning request-failure', role: 'alert', 'data-area': area },
        line.text,
        line.panel ? ' ' : null,
        line.panel ? h('button', {
          type: 'button', class: 'link', onclick: () => goTo('settings', line.panel),
        }, t('Open Settings')) : null));
    }
    const shown = lines.map((line) => line.textContent).join('\n');
    if (shown !== entry.failuresShown) {
      entry.failuresShown = shown;
      fill(box, lines);
    }
  }

  // Takes in a note of a failed or working request; true when the event was one.
  function takeFailureNote(entry, event) {
    const found = failureNote(event.detail, event.failure);
    if (!found) return false;
    entry.failures[found.area] = found.failed ? found : null;
    if (entry.el) renderFailures(entry);
    return true;
  }

  // A running recording's card is made once and then kept up to date in place, so that a name
  // being typed, a focused button or an open menu survives every engine event.
  function buildEntry(entry) {
    entry.meter = h('span', { class: 'meter-fill' });
    entry.elapsed = h('span', { class: 'elapsed' });
    entry.note = h('span', { class: 'note' });
    entry.error = new ErrorLine();
    entry.nameButton = h('button', { class: 'link', onclick: () => select(entry.row.id) });
    entry.statusEl = h('span', { class: 'status' });
    entry.detailEl = h('p', { class: 'warning', role: 'status', hidden: true });
    entry.mode = modeSwitch(entry);
    entry.pauseButton = h('button', {
      onclick: control(entry, 'pause_session', () => ({ paused: !cardState(entry).paused }),
        () => {
          if (entry.row.kind === 'chromium_tab') awaitExtension(entry, 'paused', !cardState(entry).paused);
        }),
    });
    entry.muteButton = h('button', {
      onclick: control(entry, 'set_session_muted', () => ({ muted: !cardState(entry).muted }),
        () => {
          const want = !cardState(entry).muted;
          if (entry.row.kind === 'chromium_tab') awaitExtension(entry, 'muted', want);
          else entry.row.muted = want;
        }),
    });
    entry.el = h('li', { class: 'running-entry', 'data-id': entry.row.id },
      h('div', { class: 'entry-head' },
        entry.nameButton, h('span', { class: 'sep', 'aria-hidden': 'true' }, ' · '), entry.statusEl,
        entry.elapsed,
        h('span', { class: 'meter', title: t('Input level') }, entry.meter)),
      entry.detailEl, failureBox(entry), entry.mode,
      h('div', { class: 'controls' },
        entry.pauseButton, entry.muteButton,
        h('button', {
          onclick: control(entry, 'add_marker', () => ({}),
            () => { entry.note.textContent = t('Marker added'); }),
        }, t('Marker')),
        h('button', { class: 'primary', onclick: control(entry, 'stop_session', () => ({})) }, t('Stop')),
        confirmButton(t('Cancel'), t('Discard recording?'), control(entry, 'cancel_session', () => ({})),
          { class: 'danger' })),
      renameForm(entry),
      entry.note, entry.error.el);
  }

  function renderEntry(entry) {
    if (!entry.el) buildEntry(entry);
    const { row } = entry;
    const tab = row.kind === 'chromium_tab';
    const state = cardState(entry);
    const name = recordingName(row);
    entry.nameButton.textContent = name;
    entry.nameButton.title = name;
    entry.statusEl.className = `status status-${row.status}`;
    entry.statusEl.textContent =
      tab && state.paused && row.status === 'capturing' ? statusLabel('paused') : statusLabel(row.status);
    entry.elapsed.textContent = clock(row.audio_ms);
    const detail = detailText(row.status, row.status_detail);
    entry.detailEl.textContent = detail;
    entry.detailEl.hidden = !detail;
    entry.mode.hidden = row.status === 'stopping';
    showMode(entry);
    entry.pauseButton.textContent = state.paused ? t('Resume') : t('Pause');
    entry.muteButton.hidden = !(row.kind === 'mac_app' || tab);
    entry.muteButton.textContent = state.muted ? t('Unmute') : t('Mute');
    entry.el.classList.toggle('selected', row.id === selected);
    showName(entry);
    renderFailures(entry);
    updateMeter(entry);
  }

  // The summary mode of a running recording, changed in place. The choice stays shown once the
  // engine took it; a refusal puts the mode back and says why beside the switch.
  function modeSwitch(entry) {
    entry.modeError = new ErrorLine();
    const select = h('select', {
      class: 'mode-select', 'aria-label': t('Summary mode'),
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
        select.disabled = false;
        showMode(entry);
      },
    }, SUMMARY_MODES.map(([value, label]) => h('option', { value }, label())));
    entry.modeSelect = select;
    return h('div', { class: 'mode' }, h('span', { class: 'sub' }, t('Summary')), select,
      entry.modeError.el);
  }

  function showMode(entry) {
    const select = entry.modeSelect;
    if (select.disabled || document.activeElement === select) return; // being chosen now
    const shown = entry.row.summary_mode ?? '';
    // A mode the page does not know (an older row) is shown as it is rather than as another one.
    select.querySelector('option.unknown-mode')?.remove();
    if (!SUMMARY_MODES.some(([value]) => value === shown)) {
      select.append(h('option', { value: shown, class: 'unknown-mode' }, shown || t('Unknown')));
    }
    if (select.value !== shown) select.value = shown;
  }

  // The recording's own name; blank clears it. The field is the user's while they edit it: only
  // a name saved or never touched follows the stored one.
  function renameForm(entry) {
    const { input, note: limitNote, sync } = nameField({
      class: 'rename-input', placeholder: t('Name'), value: entry.row.name ?? '',
      'aria-label': t('Recording name'),
      title: t('At most {count} characters', { count: NAME_LIMIT }),
      oninput: () => { entry.nameEdited = true; },
    });
    entry.syncNameLimit = sync;
    entry.nameInput = input;
    entry.nameEdited = false;
    return h('form', {
      class: 'rename',
      onsubmit: async (e) => {
        e.preventDefault();
        entry.error.clear();
        const name = input.value;
        try {
          await invoke('rename_session', { id: entry.row.id, name });
        } catch (err) {
          entry.error.show(err);
          return;
        }
        if (input.value === name) entry.nameEdited = false;
        await (finished.has(entry.row.id) ? refreshFinished() : loadRunning());
      },
    }, input, h('button', { type: 'submit' }, t('Rename')), limitNote);
  }

  function showName(entry) {
    const input = entry.nameInput;
    if (!input || entry.nameEdited || document.activeElement === input) return;
    const stored = entry.row.name ?? '';
    if (input.value !== stored) {
      input.value = stored;
      entry.syncNameLimit?.();
    }
  }

  // ---- finished recordings ----

  function finish(entry) {
    // The name field moves to the finished card: a name being typed keeps its caret and focus.
    const input = entry.nameInput;
    const typing = input && document.activeElement === input
      ? [input.selectionStart, input.selectionEnd] : null;
    finished.set(entry.row.id, entry);
    renderFinished();
    if (typing && document.activeElement !== input) {
      input.focus();
      input.setSelectionRange(typing[0], typing[1]);
    }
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

  // A finished recording's card, made once like a running one's; the running card's parts that
  // still mean something (the name being typed, the failures) move over with it.
  function buildFinished(entry) {
    entry.error ??= new ErrorLine();
    entry.finishedName = h('span', { class: 'name' });
    entry.finishedStatus = h('span', { class: 'status' });
    entry.endReason = h('p', { class: 'warning', hidden: true });
    entry.reportLine = h('p', { class: 'warning', hidden: true });
    const form = entry.nameInput ? entry.nameInput.form : renameForm(entry);
    entry.finishedEl = h('li', { class: 'finished-entry', 'data-id': entry.row.id },
      h('div', { class: 'entry-head' },
        entry.finishedName, h('span', { class: 'sep', 'aria-hidden': 'true' }, ' · '),
        entry.finishedStatus),
      entry.endReason, entry.reportLine, failureBox(entry),
      h('div', { class: 'controls' },
        h('button', { onclick: () => { finished.delete(entry.row.id); renderFinished(); } }, t('Dismiss')),
        confirmButton(t('Delete'), t('Delete for good?'), async () => {
          entry.error.clear();
          try {
            await invoke('delete_session', { id: entry.row.id });
          } catch (e) {
            entry.error.show(e);
            return;
          }
          finished.delete(entry.row.id);
          renderFinished();
        }, { class: 'danger' })),
      form, entry.error.el);
  }

  function renderFinishedEntry(entry) {
    if (!entry.finishedEl) buildFinished(entry);
    const { row } = entry;
    const name = recordingName(row);
    entry.finishedName.textContent = name;
    entry.finishedName.title = name;
    entry.finishedStatus.className = `status status-${row.status}`;
    entry.finishedStatus.textContent = statusLabel(row.status);
    const reason = END_REASONS[row.failure]?.() ?? '';
    entry.endReason.textContent = reason;
    entry.endReason.hidden = !reason;
    const report = reportFailureText(row.id);
    entry.reportLine.textContent = report;
    entry.reportLine.hidden = !report;
    showName(entry);
    renderFailures(entry);
  }

  // Puts `items` into `list` in this order, moving only what is out of place.
  function place(list, items) {
    const wanted = new Set(items);
    for (const child of [...list.children]) if (!wanted.has(child)) child.remove();
    let at = list.firstElementChild;
    for (const item of items) {
      if (item === at) {
        at = at.nextElementSibling;
        continue;
      }
      list.insertBefore(item, at);
    }
  }

  function renderFinished() {
    finishedHead.hidden = finished.size === 0;
    for (const entry of finished.values()) renderFinishedEntry(entry);
    place(finishedList, [...finished.values()].map((entry) => entry.finishedEl));
  }

  function renderRunning() {
    for (const entry of running.values()) renderEntry(entry);
    place(runningList, running.size === 0 ? [runningEmpty]
      : [...running.values()].map((entry) => entry.el));
  }

  function updateMeter(entry) {
    if (!entry.meter) return;
    const level = entry.level;
    entry.meter.style.width = `${meterWidth(level?.rms_db)}%`;
    entry.meter.classList.toggle('silent', Boolean(level?.silent));
  }

  // ---- live text of the chosen recording ----

  // The live panels show a running recording: the chosen one while it runs, else the first
  // running, else nothing.
  function followRunning() {
    if (selected !== null && running.has(selected)) return;
    if (running.size > 0) select(running.keys().next().value);
    else clearLive();
  }

  function clearLive() {
    selected = null;
    live = null;
    livePanel.hidden = true;
    liveTitle.textContent = t('Live transcript');
    liveError.clear();
    fill(liveTranscript);
    fill(liveInsights);
  }

  async function select(id) {
    selected = id;
    for (const entry of running.values()) entry.el?.classList.toggle('selected', entry.row.id === id);
    const entry = running.get(id);
    liveTitle.textContent = entry ? t('Live transcript: {name}', { name: recordingName(entry.row) })
      : t('Live transcript');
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
      // A note of a failed or working request changes the failure lines, not the status.
      if (done && takeFailureNote(done, event)) return;
      if (entry && takeFailureNote(entry, event)) return;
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
        followRunning();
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
    await Promise.all([loadSources(), loadRunning(), checkProviders()]);
    if (selected !== null) await select(selected);
  }

  // Settings may have changed while the view was away: this view and the status line read again.
  function onShow() {
    providersMayHaveChanged();
  }

  return { reload, onEngine, onBrowserSources, onShow };
}
